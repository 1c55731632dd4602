// The lock table: /proc/locks read at the start of every pass into 64
// buckets hashed by PID, so that classification can show a file's lock
// character with one short chain walk. flock and open-file-description
// locks belong to an open file rather than a process; where the kernel
// lists a descriptor's locks in its fdinfo file, those place them.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "guard/guard.h"
#include "proc/proc.h"

namespace vexa {

namespace {

constexpr int lock_buckets = 64;
constexpr int lock_line_size = 4096;
// The end the kernel writes as "EOF".
constexpr unsigned long lock_eof = 2147483647UL;

// The lock list of the pass. Filled by read_locks on the main thread at the
// start of a pass, before any process is collected; during the pass every
// reader only looks. Nothing here may be changed while processes are
// collected.
struct lock_list {
  llock** by_pid;  // lock_buckets chains by PID
  // The flock and open-file-description locks again, by file.
  llock* by_file[lock_buckets];
  int description_locks;
  // Whether fdinfo files list the locks of their descriptor: -1 not yet
  // known, then 0 or 1 for the run.
  int fdinfo_locks;
  stream_buffer stream;
};
lock_list locks = {nullptr, {}, 0, -1, {}};

int lock_bucket(int32_t pid) {
  // Signed arithmetic as in the table's definition: the product wraps and
  // the shift is arithmetic.
  auto product = static_cast<int32_t>(static_cast<uint32_t>(pid) * 31415u);
  return (product >> 3) & (lock_buckets - 1);
}

int file_bucket(uint64_t dev, uint64_t inode) {
  return static_cast<int>(((inode * 31415u) ^ dev) >> 3) & (lock_buckets - 1);
}

bool ulong_field(const char* text, unsigned long* value) {
  if (!*text) return false;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 0);
  if (*end || v == ULONG_MAX) return false;
  *value = v;
  return true;
}

void clear_table() {
  for (int i = 0; i < lock_buckets; i++) {
    for (llock* l = locks.by_pid[i]; l;) {
      llock* next = l->next;
      free(l);
      l = next;
    }
    locks.by_pid[i] = nullptr;
    locks.by_file[i] = nullptr;
  }
  locks.description_locks = 0;
}

// What one lock line says.
struct lock_line {
  int32_t pid;
  uint64_t dev;
  uint64_t inode;
  char type;
  // An flock or open-file-description lock: held by an open file, not by a
  // process, so only the descriptors of that open file show it.
  bool per_description;
};

// Reads one line of the lock list, such as
// "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (the text after
// "lock:" in an fdinfo file has the same form). A process waiting for a
// lock gets a line of its own, "1: -> POSIX ...", which tells nothing.
bool parse_lock_line(char* line, lock_line* out) {
  char** f = nullptr;
  if (split_fields(line, ":", nullptr, 0, &f) < 10) return false;
  if (!strcmp(f[1], "->") || !f[3]) return false;
  bool write;
  if (f[3][0] == 'R')
    write = false;
  else if (f[3][0] == 'W')
    write = true;
  else
    return false;
  if (!*f[4]) return false;
  out->pid = static_cast<int32_t>(atoi(f[4]));
  if (!hex_device(f[5], f[6], &out->dev) || !number_u64(f[7], &out->inode)) return false;
  if (!*f[8] || !*f[9]) return false;
  unsigned long start = 0, stop = 0;
  if (!ulong_field(f[8], &start)) return false;
  if (!strcmp(f[9], "EOF"))
    stop = lock_eof;
  else if (!ulong_field(f[9], &stop))
    return false;
  bool whole = start == 0 && stop == lock_eof;
  out->type = write ? (whole ? 'W' : 'w') : (whole ? 'R' : 'r');
  out->per_description = !strcmp(f[1], "FLOCK") || !strcmp(f[1], "OFDLCK");
  return true;
}

void enter_lock_line(char* line) {
  lock_line k;
  if (!parse_lock_line(line, &k)) return;
  if (k.per_description) ++locks.description_locks;
  int bucket = lock_bucket(k.pid);
  for (const llock* l = locks.by_pid[bucket]; l; l = l->next)
    if (l->pid == k.pid && l->dev == k.dev && l->inode == k.inode && l->type == k.type &&
        l->per_description == k.per_description)
      return;
  auto* l = static_cast<llock*>(malloc(sizeof(llock)));
  if (!l) {
    begin_fatal();
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(k.inode));
    fprintf(stderr, "%s: can't allocate llock: PID %d; dev %x; inode %s\n", progname, k.pid,
            static_cast<unsigned int>(k.dev), text);
    exit_program(1);
  }
  l->pid = k.pid;
  l->dev = k.dev;
  l->inode = k.inode;
  l->type = k.type;
  l->per_description = k.per_description;
  l->next = locks.by_pid[bucket];
  locks.by_pid[bucket] = l;
  if (k.per_description) {
    // Indexed by file too, so that only a file that has such a lock costs
    // a read of its descriptor's fdinfo.
    int fb = file_bucket(k.dev, k.inode);
    l->file_next = locks.by_file[fb];
    locks.by_file[fb] = l;
  }
}

// The character of the last lock line of the fdinfo file (text such as
// "lock:\t1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF") that an flock
// or an open-file-description lock on (dev, inode) gives, or 0.
char lock_of_fdinfo(const char* path, uint64_t dev, uint64_t inode) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    note_open_failure(path, errno);
    return 0;
  }
  char text[lock_line_size];
  size_t have = 0;
  ssize_t n;
  while (have < sizeof text - 1 && (n = read(fd, text + have, sizeof text - 1 - have)) > 0)
    have += static_cast<size_t>(n);
  close(fd);
  text[have] = '\0';
  char type = 0;
  for (char* line = text; line && *line;) {
    char* end = strchr(line, '\n');
    if (end) *end++ = '\0';
    lock_line k;
    if (!strncmp(line, "lock:", 5) && parse_lock_line(line + 5, &k) && k.per_description &&
        k.dev == dev && k.inode == inode)
      type = k.type;
    line = end;
  }
  return type;
}

// Whether this kernel lists a descriptor's locks in its fdinfo file: an
// flock on a pipe of our own must show there.
bool probe_fdinfo_locks() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  bool shown = false;
  if (flock(p[0], LOCK_SH | LOCK_NB) == 0) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", static_cast<int>(getpid()), p[0]);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[1024];
      ssize_t n = read(fd, text, sizeof text - 1);
      if (n > 0) {
        text[n] = '\0';
        shown = strstr(text, "\nlock:") != nullptr;
      }
      close(fd);
    }
  }
  close(p[0]);
  close(p[1]);
  return shown;
}

// The fdinfo path of a descriptor path ".../fd/N" into buf; false when the
// path has no such form or is too long.
bool fdinfo_path_of(const char* fd_path, char* buf, size_t size) {
  const char* at = nullptr;
  for (const char* p = strstr(fd_path, "/fd/"); p; p = strstr(p + 1, "/fd/")) at = p;
  if (!at) return false;
  int n = snprintf(buf, size, "%.*s/fdinfo/%s", static_cast<int>(at - fd_path), fd_path, at + 4);
  return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

void read_locks(const char* path) {
  if (!locks.by_pid) {
    locks.by_pid = static_cast<llock**>(calloc(lock_buckets, sizeof(llock*)));
    if (!locks.by_pid)
      no_space("%s: can't allocate %d lock hash bytes\n", progname,
               static_cast<int>(lock_buckets * sizeof(llock*)));
  } else {
    clear_table();
  }
  FILE* stream = open_proc_stream(path, "r", &locks.stream, false);
  if (!stream) return;
  char line[lock_line_size];
  while (fgets(line, sizeof line, stream)) enter_lock_line(line);
  fclose(stream);
  if (locks.description_locks && locks.fdinfo_locks < 0)
    locks.fdinfo_locks = probe_fdinfo_locks() ? 1 : 0;
}

bool locks_by_descriptor() { return locks.description_locks && locks.fdinfo_locks == 1; }

char find_lock(int32_t pid, uint64_t dev, uint64_t inode, const char* fd_path) {
  if (!locks.by_pid) return 0;
  // Where fdinfo files list locks, an flock or open-file-description lock
  // is shown on exactly the descriptors of the open file holding it, in
  // whatever process; POSIX locks keep the process-and-file rule.
  bool by_descriptor = locks_by_descriptor();
  if (by_descriptor && fd_path) {
    for (const llock* l = locks.by_file[file_bucket(dev, inode)]; l; l = l->file_next) {
      if (l->dev != dev || l->inode != inode) continue;
      char buf[lock_line_size];
      if (!fdinfo_path_of(fd_path, buf, sizeof buf)) break;
      char type = lock_of_fdinfo(buf, dev, inode);
      if (type) return type;
      break;
    }
  }
  for (const llock* l = locks.by_pid[lock_bucket(pid)]; l; l = l->next)
    if (l->pid == pid && l->dev == dev && l->inode == inode &&
        !(by_descriptor && l->per_description))
      return l->type;
  return 0;
}

}  // namespace vexa
