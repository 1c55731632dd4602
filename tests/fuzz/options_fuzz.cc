// Feeds command lines to the option scanner in-process. The input is split
// at NUL bytes into words after the program name. Usage output goes to
// /dev/null and the end of the run jumps back here, so that every input
// starts from a fresh state.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "run/scan_capture.h"

namespace {

// Inputs that would reach outside the process: +d/+D walk directory trees,
// -e/+e resolve paths through the guard's child process, and -i @host asks
// the resolver. They are left out here; their own tests cover them. After a
// numeric value the scan can go on inside a later word with the prefix of an
// earlier one, so any 'e', and any 'd' or 'D' after a '+', may become such
// an option.
bool reaches_outside(const uint8_t* data, size_t size) {
  bool plus = false;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '@' || c == 'e') return true;
    if (c == '+') plus = true;
    if (plus && (c == 'd' || c == 'D')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The program's diagnostics go to a stream of their own; the fuzzer's and
  // the sanitizers' reports still reach descriptor 2.
  static bool quiet = [] {
    if (FILE* null = fopen("/dev/null", "w")) stderr = null;
    return true;
  }();
  (void)quiet;
  if (size > 4096 || reaches_outside(data, size)) return 0;
  // Settings may point into the words until the next input resets them.
  static std::vector<std::string> words;
  words.assign(1, "vexa");
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (size) words.push_back(word);
  if (words.size() > 64) return 0;

  scan_test::reset_scan_state();
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int index = -1;
  int status = scan_test::detail::run(static_cast<int>(words.size()), argv.data(), &index);
  // A scan that returns names a word in range and has no errors pending.
  if (status < 0 && (index < 1 || index > static_cast<int>(words.size()))) __builtin_trap();
  if (status > 1) __builtin_trap();
  scan_test::reset_scan_state();
  return 0;
}
