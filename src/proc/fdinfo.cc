// A descriptor's fdinfo file: its open flags, position, mount ID and inode
// number. The file is read line by line; each line is parsed on its own.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "guard/guard.h"
#include "proc/proc.h"

namespace vexa {

namespace {

constexpr int line_size = 4096;

}  // namespace

int parse_fdinfo_line(char* line, fd_info* info) {
  char** f;
  int n = split_fields(line, nullptr, nullptr, 0, &f);
  if (n < 2 || !*f[0] || !*f[1]) return 0;
  char* end;
  if (strcmp(f[0], "mnt_id:") == 0) {
    long id = strtol(f[1], &end, 10);
    if (*end || id < 0 || id > INT32_MAX) return 0;
    info->mnt_id = static_cast<int32_t>(id);
    return fdinfo_mnt_id;
  }
  bool is_flags = strcmp(f[0], "flags:") == 0;
  bool is_ino = strcmp(f[0], "ino:") == 0;
  if (!is_flags && !is_ino && strcmp(f[0], "pos:") != 0) return 0;
  // flags: is octal with a leading 0, pos: decimal; ino: is always decimal.
  unsigned long long v = strtoull(f[1], &end, is_ino ? 10 : 0);
  if (*end || v == ULLONG_MAX) return 0;
  if (is_ino) {
    info->ino = v;
    return fdinfo_ino;
  }
  if (is_flags) {
    if (v > ULONG_MAX) return 0;
    info->flags = static_cast<unsigned long>(v);
    return fdinfo_flags;
  }
  info->pos = v;
  return fdinfo_pos;
}

int read_fdinfo(const char* path, fd_info* info) {
  if (!path || !*path) return 0;
  return read_fdinfo_at(AT_FDCWD, path, info);
}

int read_fdinfo_at(int dir_fd, const char* name, fd_info* info) {
  if (!name || !info || !*name) return 0;
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int mask = 0;
  char line[line_size];
  char read_buf[line_size];
  // Lines as fgets into line would give them: through the newline, or
  // line_size - 1 bytes of a longer line.
  int have = 0, used = 0;
  bool at_end = false;
  while (mask != fdinfo_all) {
    int len = 0;
    bool failed = false;
    while (len < line_size - 1) {
      if (used == have) {
        if (at_end) break;
        ssize_t n = read(fd, read_buf, sizeof read_buf);
        if (n < 0) failed = true;
        if (n <= 0) {
          at_end = true;
          break;
        }
        have = static_cast<int>(n);
        used = 0;
      }
      char c = read_buf[used++];
      line[len++] = c;
      if (c == '\n') break;
    }
    if (failed || len == 0) break;
    line[len] = '\0';
    mask |= parse_fdinfo_line(line, info);
  }
  close(fd);
  return mask;
}

}  // namespace vexa
