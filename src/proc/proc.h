// Process scanning: the /proc text tools, the walk over processes and tasks,
// per-process file collection, file classification, the lock table and the
// process selection tests.
#pragma once

#include <cstdint>

#include "net/net.h"

namespace vexa {

// locks.cc

// One lock of the kernel's lock list.
struct llock {
  int32_t pid;
  uint64_t dev;
  uint64_t inode;
  char type;             // 'r', 'R', 'w' or 'W'
  llock* next;
};

// Rebuilds the lock table from the lock list at the path; an unreadable
// list leaves the table empty. Ends the run when memory is exhausted.
void read_locks(const char* path);

// Returns the lock character of the PID's lock on (dev, inode), or 0.
char find_lock(int32_t pid, uint64_t dev, uint64_t inode);

}  // namespace vexa
