// String copies that every subsystem uses to own its texts, the
// out-of-memory exit and the storage under every growable table.
#include <stdarg.h>
#include <stdio.h>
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

void no_space(const char* format, ...) {
  begin_fatal();
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  exit_program(1);
}

void no_space_for(const char* text, const char* format, ...) {
  begin_fatal();
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  safe_print_fixed(text, stderr, safe_nl);
  exit_program(1);
}

bool resize_storage(void** table, size_t elem_size, size_t capacity) {
  void* grown = realloc(*table, elem_size * capacity);
  if (!grown) return false;
  *table = grown;
  return true;
}

}  // namespace vexa
