// Temporary weak definitions of operations whose real definitions have not
// been written yet, so that the program links while it is being built up.
// A real (strong) definition elsewhere replaces each one; this file goes
// away once every operation exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/run.h"

namespace vexa {

// Guard (exit path, strings).
[[gnu::weak]] void exit_program(int status) {
  fflush(stdout);
  exit(status);
}
[[gnu::weak]] void stop_child() {}
[[gnu::weak]] char* dup_string(const char* text, size_t* len) {
  size_t n = text ? strlen(text) : 0;
  if (len) *len = n;
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) return nullptr;
  if (n) memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// Safe text printing and user names.
[[gnu::weak]] void safe_print(const char* text, FILE* out, int flags) {
  if (flags & safe_quote) fputc('"', out);
  if (text) fputs(text, out);
  if (flags & safe_quote) fputc('"', out);
  if (flags & safe_nl) fputc('\n', out);
}
[[gnu::weak]] int safe_width(const char* text, int) {
  return text ? static_cast<int>(strlen(text)) : 0;
}
[[gnu::weak]] void print_fixed(const char* text, int width, FILE* out, int) {
  fprintf(out, "%-*.*s", width, width, text ? text : "");
}
[[gnu::weak]] const char* uid_to_login(uint32_t uid, int* err) {
  static char buf[16];
  snprintf(buf, sizeof(buf), "%*lu", 8, static_cast<unsigned long>(uid));
  if (err) *err = 1;
  return buf;
}

// Selection state that other owners define (none selected until they do).
[[gnu::weak]] fd_selection* fd_selections = nullptr;
[[gnu::weak]] int fd_list_mode = -1;
[[gnu::weak]] bool nfs_located = false;
[[gnu::weak]] bool task_located = false;
[[gnu::weak]] bool inet_requested = false;
[[gnu::weak]] int inet_version = 0;
[[gnu::weak]] bool inet_located = false;

}  // namespace vexa
