// Symbolic-link resolution: every prefix of a path is asked about with the
// guarded readlink, so a dead file server cannot block the walk, and the
// walk is repeated on its own result until nothing changes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "guard/guard.h"

namespace vexa {

namespace {

constexpr size_t max_prefix = 4096;  // bytes of a prefix handed to readlink
constexpr int max_result = 4095;     // characters of a built result
constexpr int max_links = 20;        // iterations that change the path

// The state of one resolution: its first argument (for messages) and the
// owned result of every iteration so far. Readlink runs on the main thread
// only (the option scan, the mount table and the named files are read
// before any worker starts), one resolution at a time.
struct resolution {
  const char* outermost;
  char** stack;
  int count;
  int size;
};
resolution res = {nullptr, nullptr, 0, 0};

// Releases the stack's strings except keep (the argument going back to the
// caller), and the array itself when asked.
void release_stack(const char* keep, bool free_array) {
  for (int i = 0; i < res.count; ++i)
    if (res.stack[i] != keep) free(res.stack[i]);
  res.count = 0;
  if (free_array) {
    free(res.stack);
    res.stack = nullptr;
    res.size = 0;
  }
  res.outermost = nullptr;
}

[[noreturn]] void no_string_space(const char* result) {
  begin_fatal();
  fprintf(stderr, "%s: no Readlink string space for ", progname);
  safe_print_fixed(result, stderr, safe_nl);
  exit_program(1);
}

char* path_too_long() {
  if (!opt.no_warnings) {
    fprintf(stderr, "%s: readlink() path too long: ", progname);
    safe_print(res.outermost, stderr, safe_nl);
  }
  release_stack(nullptr, false);
  return nullptr;
}

// Appends n bytes of text to the result. A text without a leading '/' gets
// one put first after a non-empty result that does not end in '/', and
// after an empty result only when it is a link's text and the argument is
// absolute (a link found in the root directory). False when too long.
bool append(char* result, int* len, const char* text, int n, bool link_text, bool absolute_arg) {
  bool slash = false;
  if (text[0] != '/') slash = *len > 0 ? result[*len - 1] != '/' : link_text && absolute_arg;
  if (*len + (slash ? 1 : 0) + n > max_result) return false;
  if (slash) result[(*len)++] = '/';
  memcpy(result + *len, text, static_cast<size_t>(n));
  *len += n;
  result[*len] = '\0';
  return true;
}

}  // namespace

char* Readlink(char* path) {
  if (opt.avoid_blocking) {
    if (!opt.no_warnings) {
      fprintf(stderr, "%s: avoiding readlink(", progname);
      safe_print(path, stderr, 0);
      fputs("): -b was specified.\n", stderr);
    }
    res.outermost = nullptr;
    return path;
  }
  if (res.outermost == nullptr) res.outermost = path;

  char prefix[max_prefix + 1];
  char link[max_prefix + 1];
  char result[max_result + 2];
  int len = 0;
  result[0] = '\0';
  bool absolute_arg = path[0] == '/';
  size_t path_len = strlen(path);

  // Each component runs up to the next '/', so all but possibly the first
  // begin with their own '/': /a/b is /a and /b, a/b is a and /b, //x is /
  // and /x.
  for (size_t pos = 0; pos < path_len;) {
    size_t end = pos + 1;
    while (end < path_len && path[end] != '/') ++end;
    if (end > max_prefix) return path_too_long();
    memcpy(prefix, path, end);
    prefix[end] = '\0';
    int n = doinchild(call_readlink, prefix, link, static_cast<int>(max_prefix));
    bool ok;
    if (n <= 0) {
      // Not a link, unreadable, or the guard gave up: keep the component.
      ok = append(result, &len, path + pos, static_cast<int>(end - pos), false, absolute_arg);
    } else if (link[0] == '/') {
      ok = n <= max_result;
      if (ok) {
        memcpy(result, link, static_cast<size_t>(n));
        len = n;
        result[len] = '\0';
      }
    } else {
      // A relative link text takes the component's place; . and .. are left
      // for the kernel to interpret on the next iteration.
      ok = append(result, &len, link, n, true, absolute_arg);
    }
    if (!ok) return path_too_long();
    pos = end;
  }

  if (strcmp(result, path) == 0) {
    release_stack(path, false);
    return path;
  }
  char* copy = dup_string(result, nullptr);
  if (copy == nullptr) no_string_space(result);
  if (res.count >= max_links) {
    if (!opt.no_warnings) {
      fprintf(stderr, "%s: too many (> %d) symbolic links in readlink() path: ", progname,
              max_links);
      safe_print(res.outermost, stderr, safe_nl);
    }
    free(copy);
    release_stack(nullptr, true);
    return nullptr;
  }
  grow_table(res.stack, res.size, static_cast<size_t>(res.count) + 1, 1,
             [result](size_t, size_t) { no_string_space(result); });
  res.stack[res.count++] = copy;
  return Readlink(copy);
}

}  // namespace vexa
