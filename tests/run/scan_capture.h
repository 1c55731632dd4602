// Runs the option scanner in-process on a fresh state and captures what it
// writes to standard error and how it would have ended.
#pragma once

#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"

namespace scan_test {

struct scan_result {
  int status;       // exit status through show_usage, or -1 when it returned
  int index;        // first name argument when it returned
  std::string err;  // everything written to standard error
};

// Clears every setting and table the scanner fills.
inline void reset_scan_state() {
  vexa::reset_run();
}

namespace detail {
// Kept outside the frame that calls setjmp, so that nothing there needs a
// destructor when show_usage jumps back.
inline jmp_buf jump;
inline int run(int argc, char** argv, int* index) {
  vexa::usage_exit_jump = &jump;
  int status = -1;
  int j = setjmp(jump);
  if (j == 0)
    *index = vexa::scan_options(argc, argv);
  else
    status = j - 1;
  vexa::usage_exit_jump = nullptr;
  return status;
}
}  // namespace detail

// Scans {"vexa", args...}; the state stays as the scan left it.
inline scan_result scan(const std::vector<std::string>& args) {
  reset_scan_state();
  // Settings may point into the words, so they live until the next scan.
  static std::vector<std::string> words;
  words = {"vexa"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  fflush(stderr);
  FILE* capture = tmpfile();
  int saved = dup(2);
  dup2(fileno(capture), 2);
  int index = -1;
  int status = detail::run(static_cast<int>(words.size()), argv.data(), &index);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);

  std::string err;
  rewind(capture);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), capture)) > 0) err.append(buf, n);
  fclose(capture);
  return {status, index, err};
}

}  // namespace scan_test
