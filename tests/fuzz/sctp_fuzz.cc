// Reads arbitrary bytes as the SCTP associations and endpoints files (the
// input split at its first NUL byte; without one both get the whole input)
// and composes the socket name of every record whose inode appears in the
// input as a number.
#include "fuzz/fuzz_input.h"
#include "net/net.h"
#include "output/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  fuzz_input::prepare_records();
  const auto* nul = size ? static_cast<const uint8_t*>(memchr(data, 0, size)) : nullptr;
  size_t first = nul ? static_cast<size_t>(nul - data) : size;
  const char* assocs = fuzz_input::path_of(data, first, 0);
  const char* eps =
      nul ? fuzz_input::path_of(nul + 1, size - first - 1, 1) : fuzz_input::path_of(data, size, 1);
  vexa::read_sctp(assocs, eps);
  fuzz_input::for_each_number(data, size, [](uint64_t inode) {
    if (const vexa::sctpsin* r = vexa::find_sctp(inode)) {
      vexa::compose_sctp_name(r, fuzz_input::new_file(), -1, fuzz_input::records.name);
    }
  });
  return 0;
}
