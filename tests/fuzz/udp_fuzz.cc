// Reads arbitrary bytes as the IPv4 UDP table, twice into the same table (the
// second read meets every inode again), then releases the table.
#include "fuzz/fuzz_input.h"
#include "net/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  const char* path = fuzz_input::path_of(data, size);
  vexa::read_tcp_udp(path, 1, true);
  vexa::read_tcp_udp(path, 1, false);
  vexa::reset_net_tables();
  return 0;
}
