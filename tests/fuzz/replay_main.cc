// Replays a fuzz corpus through a target's entry point, so that every saved
// input is checked in ordinary builds without libFuzzer.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: can't open %s\n", path.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) {
    DIR* dir = opendir(argv[i]);
    if (!dir) {
      failures += replay_file(argv[i]);
      ++count;
      continue;
    }
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      failures += replay_file(std::string(argv[i]) + "/" + e->d_name);
      ++count;
    }
    closedir(dir);
  }
  printf("replayed %d inputs\n", count);
  return failures ? 1 : 0;
}
