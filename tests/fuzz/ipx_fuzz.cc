// Reads arbitrary bytes as the IPX socket table and composes the socket
// name of every record whose inode appears in the input as a number.
#include "fuzz/fuzz_input.h"
#include "net/net.h"
#include "output/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  fuzz_input::prepare_records();
  vexa::read_ipx(fuzz_input::path_of(data, size));
  fuzz_input::for_each_number(data, size, [](uint64_t inode) {
    if (const auto* r = vexa::find_ipx(inode)) {
      vexa::compose_ipx_name(r, fuzz_input::new_file(), -1, fuzz_input::records.name);
    }
  });
  return 0;
}
