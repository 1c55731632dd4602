// Reads arbitrary bytes as the UNIX-domain socket table and looks up every
// number the input holds as an inode.
#include "fuzz/fuzz_input.h"
#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  vexa::read_unix(fuzz_input::path_of(data, size));
  fuzz_input::for_each_number(data, size, [](uint64_t inode) {
    if (const vexa::uxsin* r = vexa::find_unix(inode)) {
      if (r->inode != inode) abort();
    }
  });
  return 0;
}
