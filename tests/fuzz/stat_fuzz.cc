// Parses arbitrary bytes as a process's stat line, expecting the ID the
// input begins with: once as text and once read back from a file.
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "proc/proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  int32_t id = 0;
  for (size_t i = 0; i < size && i < 9 && data[i] >= '0' && data[i] <= '9'; i++)
    id = id * 10 + (data[i] - '0');
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* cmd = nullptr;
  int32_t ppid = 0, pgid = 0;
  int rc = vexa::parse_proc_stat(text.data(), id, &cmd, &ppid, &pgid);
  if (rc < -1 || rc > 1) abort();
  if (rc >= 0 && strlen(cmd) > size) abort();
  rc = vexa::read_proc_stat(fuzz_input::path_of(data, size), id, &cmd, &ppid, &pgid);
  if (rc < -1 || rc > 1) abort();
  if (rc >= 0 && strlen(cmd) > size) abort();
  return 0;
}
