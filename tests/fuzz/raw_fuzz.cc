// Reads arbitrary bytes as the raw IPv4 and the raw IPv6 socket tables and
// composes the socket name of every record whose inode appears in the input
// as a number.
#include <initializer_list>

#include "fuzz/fuzz_input.h"
#include "net/net.h"
#include "output/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  fuzz_input::prepare_records();
  const char* path = fuzz_input::path_of(data, size);
  vexa::read_raw(path);
  vexa::read_raw6(path);
  fuzz_input::for_each_number(data, size, [](uint64_t inode) {
    for (const vexa::rawsin* r : {vexa::find_raw(inode), vexa::find_raw6(inode)}) {
      if (!r) continue;
      vexa::compose_raw_name(r, fuzz_input::new_file(), -1, fuzz_input::records.name);
    }
  });
  return 0;
}
