// String copies that every subsystem uses to own its texts.
#include <stdlib.h>
#include <string.h>

#include "guard/guard.h"

namespace vexa {

char* dup_string(const char* text, size_t* len) {
  if (text == nullptr) text = "";
  size_t n = strlen(text);
  if (len != nullptr) *len = n;
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace vexa
