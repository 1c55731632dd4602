// The lock table: /proc/locks read at the start of every pass into 64
// buckets hashed by PID, so that classification can show a file's lock
// character with one short chain walk.
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>

#include "guard/guard.h"
#include "proc/proc.h"

namespace vexa {

namespace {

constexpr int lock_buckets = 64;
constexpr int lock_line_size = 4096;
// The end the kernel writes as "EOF".
constexpr unsigned long lock_eof = 2147483647UL;

llock** lock_table = nullptr;
stream_buffer locks_stream = {};

int lock_bucket(int32_t pid) {
  // Signed arithmetic as in the table's definition: the product wraps and
  // the shift is arithmetic.
  auto product = static_cast<int32_t>(static_cast<uint32_t>(pid) * 31415u);
  return (product >> 3) & (lock_buckets - 1);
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
    for (llock* l = lock_table[i]; l;) {
      llock* next = l->next;
      free(l);
      l = next;
    }
    lock_table[i] = nullptr;
  }
}

// The work on one line of the lock list, such as
// "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF". A process waiting for
// a lock gets a line of its own, "1: -> POSIX ...", which adds nothing.
void enter_lock_line(char* line) {
  char** f = nullptr;
  if (split_fields(line, ":", nullptr, 0, &f) < 10) return;
  if (!strcmp(f[1], "->") || !f[3]) return;
  bool write;
  if (f[3][0] == 'R')
    write = false;
  else if (f[3][0] == 'W')
    write = true;
  else
    return;
  if (!*f[4]) return;
  auto pid = static_cast<int32_t>(atoi(f[4]));
  uint64_t dev = 0, inode = 0;
  if (!hex_device(f[5], f[6], &dev) || !number_u64(f[7], &inode)) return;
  if (!*f[8] || !*f[9]) return;
  unsigned long start = 0, stop = 0;
  if (!ulong_field(f[8], &start)) return;
  if (!strcmp(f[9], "EOF"))
    stop = lock_eof;
  else if (!ulong_field(f[9], &stop))
    return;
  bool whole = start == 0 && stop == lock_eof;
  char type = write ? (whole ? 'W' : 'w') : (whole ? 'R' : 'r');
  int bucket = lock_bucket(pid);
  for (const llock* l = lock_table[bucket]; l; l = l->next)
    if (l->pid == pid && l->dev == dev && l->inode == inode && l->type == type) return;
  auto* l = static_cast<llock*>(malloc(sizeof(llock)));
  if (!l) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, static_cast<uint64_t>(inode));
    fprintf(stderr, "%s: can't allocate llock: PID %d; dev %x; inode %s\n", progname, pid,
            static_cast<unsigned int>(dev), text);
    exit_program(1);
  }
  l->pid = pid;
  l->dev = dev;
  l->inode = inode;
  l->type = type;
  l->next = lock_table[bucket];
  lock_table[bucket] = l;
}

}  // namespace

void read_locks(const char* path) {
  if (!lock_table) {
    lock_table = static_cast<llock**>(calloc(lock_buckets, sizeof(llock*)));
    if (!lock_table)
      no_space("%s: can't allocate %d lock hash bytes\n",
               progname, static_cast<int>(lock_buckets * sizeof(llock*)));
  } else {
    clear_table();
  }
  FILE* stream = open_proc_stream(path, "r", &locks_stream, 0);
  if (!stream) return;
  char line[lock_line_size];
  while (fgets(line, sizeof line, stream)) enter_lock_line(line);
  fclose(stream);
}

char find_lock(int32_t pid, uint64_t dev, uint64_t inode) {
  if (!lock_table) return 0;
  for (const llock* l = lock_table[lock_bucket(pid)]; l; l = l->next)
    if (l->pid == pid && l->dev == dev && l->inode == inode) return l->type;
  return 0;
}

}  // namespace vexa
