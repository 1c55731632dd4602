// Reads arbitrary bytes as the mount list (the part before the first NUL
// byte; what follows, when there is a NUL, is a mount supplement). Each
// input is read twice: with the mount points stat'ed through the guard, and
// with -b, which refuses the stats and falls back on the supplement.
#include "fs/fs.h"
#include "fuzz/fuzz_input.h"
#include "guard/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto* nul = size ? static_cast<const uint8_t*>(memchr(data, 0, size)) : nullptr;
  size_t first = nul ? static_cast<size_t>(nul - data) : size;
  const char* list = fuzz_input::path_of(data, first, 0);
  const char* supplement = nul ? fuzz_input::path_of(nul + 1, size - first - 1, 1) : nullptr;

  fuzz_input::default_settings();
  vexa::read_mounts_from(list);
  vexa::reset_mounts();

  fuzz_input::default_settings();
  vexa::opt.avoid_blocking = true;
  vexa::opt.mount_supp_path = supplement;
  vexa::read_mounts_from(list);
  vexa::reset_mounts();
  vexa::reset_supplement();
  vexa::opt = vexa::settings{};
  return 0;
}
