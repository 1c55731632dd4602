// Reads arbitrary bytes as the kernel's lock list, twice (the second read
// empties the table the first one filled), and looks each number of the
// input up as a PID's lock.
#include "fuzz/fuzz_input.h"
#include "proc/proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  const char* path = fuzz_input::path_of(data, size);
  vexa::read_locks(path);
  vexa::read_locks(path);
  fuzz_input::for_each_number(data, size, [](uint64_t n) {
    char c = vexa::find_lock(static_cast<int32_t>(n), n, n);
    if (c && c != 'r' && c != 'R' && c != 'w' && c != 'W') abort();
  });
  return 0;
}
