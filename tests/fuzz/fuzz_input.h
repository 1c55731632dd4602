// Hands a fuzz input to a reader that takes a path: the bytes go into a
// memory file, and the reader opens it through its /proc/self/fd path.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "guard/guard.h"
#include "output/output.h"

namespace fuzz_input {

// A memory file reused for every input; several slots serve readers that
// take more than one path.
struct memory_file {
  int fd = -1;
  char path[64] = {};
};

inline memory_file slots[2];

// Returns the path of slot's file, now holding exactly the bytes. Aborts
// when the file cannot be made: a target that cannot feed its reader must
// not pass silently.
inline const char* path_of(const uint8_t* data, size_t size, int slot = 0) {
  memory_file& m = slots[slot];
  if (m.fd < 0) {
    m.fd = memfd_create("vexa-fuzz", 0);
    if (m.fd < 0) {
      perror("memfd_create");
      abort();
    }
    snprintf(m.path, sizeof m.path, "/proc/self/fd/%d", m.fd);
  }
  if (ftruncate(m.fd, 0) != 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(m.fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  return m.path;
}

// Settings every target starts from: defaults, with the guard's time-out
// short so that a path naming a slow file system costs little.
inline void default_settings() {
  vexa::opt = vexa::settings{};
  vexa::opt.timeout = 2;
}

// The record table the targets fill, as a collector's.
inline vexa::record_table records = {};

// The table's name buffer and a spare file record, as the program sets them
// up before it composes socket names. Returns the file record.
inline vexa::local_file* prepare_records() {
  vexa::start_name_buffer(records);
  return vexa::alloc_lfile(records, nullptr, nullptr, -1);
}

// Starts a fresh file record (of no process) in the table.
inline vexa::local_file* new_file() { return vexa::alloc_lfile(records, nullptr, nullptr, -1); }

// Calls fn with every number the input holds as a token of its own
// (between blanks, tabs, newlines and colons; decimal, octal or 0x hex),
// at most 32 of them: the inodes a table reader may have recorded.
template <class F>
void for_each_number(const uint8_t* data, size_t size, F fn) {
  int calls = 0;
  size_t i = 0;
  while (i < size && calls < 32) {
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == ':'))
      i++;
    size_t start = i;
    while (i < size && data[i] != ' ' && data[i] != '\t' && data[i] != '\n' && data[i] != ':') i++;
    size_t len = i - start;
    if (len == 0 || len > 24) continue;
    char token[32];
    memcpy(token, data + start, len);
    token[len] = '\0';
    if (token[0] < '0' || token[0] > '9') continue;
    char* end;
    unsigned long long v = strtoull(token, &end, 0);
    if (*end) continue;
    fn(static_cast<uint64_t>(v));
    calls++;
  }
}

}  // namespace fuzz_input
