// Reads arbitrary bytes as a mount supplement file and looks up "/" and
// the path of each of its first lines.
#include <string>

#include "fs/fs.h"
#include "fuzz/fuzz_input.h"
#include "guard/guard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_input::default_settings();
  vexa::opt.mount_supp_path = fuzz_input::path_of(data, size);
  uint64_t device = 0;
  vexa::find_supplement_device("/", &device);
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int line = 0; line < 8 && start < text.size(); line++) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string path = text.substr(
        start, text.find(' ', start) < end ? text.find(' ', start) - start : end - start);
    vexa::find_supplement_device(path.c_str(), &device);
    start = end + 1;
  }
  vexa::reset_supplement();
  vexa::opt.mount_supp_path = nullptr;
  return 0;
}
