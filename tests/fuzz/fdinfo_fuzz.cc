// Reads arbitrary bytes as a descriptor's fdinfo file.
#include "fuzz/fuzz_input.h"
#include "proc/proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  vexa::fd_info info = {};
  int mask = vexa::read_fdinfo(fuzz_input::path_of(data, size), &info);
  if (mask & ~vexa::fdinfo_all) abort();
  return 0;
}
