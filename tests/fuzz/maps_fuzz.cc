// Reads arbitrary bytes as a process's memory-map list: a scratch process
// directory holds cwd, root and exe links, an empty fd directory and a
// "maps" link to the input, and the process's files are collected from it
// as the walk over /proc does.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "fuzz/fuzz_input.h"
#include "output/output.h"
#include "proc/proc.h"

namespace {

std::string process_dir;

void remove_process_dir() {
  for (const char* name : {"cwd", "root", "exe", "maps"}) unlink((process_dir + name).c_str());
  rmdir((process_dir + "fd").c_str());
  rmdir(process_dir.c_str());
}

// Makes the scratch directory on first use; its path ends in a slash.
void make_process_dir(const char* maps_path) {
  if (!process_dir.empty()) return;
  char tmpl[] = "/tmp/vexa-fuzz-maps-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  process_dir = std::string(tmpl) + "/";
  if (symlink("/", (process_dir + "cwd").c_str()) || symlink("/", (process_dir + "root").c_str()) ||
      symlink("/bin/sh", (process_dir + "exe").c_str()) ||
      symlink(maps_path, (process_dir + "maps").c_str()) ||
      mkdir((process_dir + "fd").c_str(), 0700))
    abort();
  atexit(remove_process_dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  fuzz_input::prepare_records();
  make_process_dir(fuzz_input::path_of(data, size));
  vexa::record_table& t = fuzz_input::records;
  vexa::collect_process_files(t, process_dir.c_str(), static_cast<int>(process_dir.size()), "fuzz",
                              0, 4711, 1, 4711, 0);
  for (int i = 0; i < t.count; i++) vexa::free_lproc_files(&t.procs[i]);
  t.count = 0;
  return 0;
}
