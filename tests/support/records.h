// The record table a unit test fills, as a collector fills its own, and
// the process and file record the test started last.
#pragma once

#include <cstdint>

#include "output/output.h"

namespace vexa {

inline record_table test_table = {};
inline local_proc* test_proc = nullptr;
inline local_file* test_file = nullptr;

// The PID of the test's process record; -1 without one.
inline int32_t test_pid() { return test_proc ? test_proc->pid : -1; }

// alloc_lproc into the test table; the record becomes test_proc.
inline local_proc* add_proc(int32_t pid, int32_t pgid, int32_t ppid, uint32_t uid, const char* cmd,
                            uint16_t state, uint16_t sel_flags) {
  test_proc = alloc_lproc(test_table, pid, pgid, ppid, uid, cmd, state, sel_flags);
  return test_proc;
}

// alloc_lfile for test_proc; the record becomes test_file.
inline local_file* add_file(const char* name, int num) {
  start_name_buffer(test_table);
  test_file = alloc_lfile(test_table, test_proc, name, num);
  return test_file;
}

// link_lfile of test_file to test_proc; test_file is none once linked.
inline bool link_file() {
  bool linked = link_lfile(test_table, test_proc, test_file);
  if (linked) test_file = nullptr;
  return linked;
}

// Releases the table's records, keeping its storage, spare and name buffer.
inline void release_test_records() {
  for (int i = 0; i < test_table.count; i++) free_lproc_files(&test_table.procs[i]);
  test_table.count = 0;
  test_table.last_file = nullptr;
  test_proc = nullptr;
  test_file = nullptr;
  start_name_buffer(test_table);
}

}  // namespace vexa
