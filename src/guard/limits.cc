// The descriptor limit: raised as far as the hard limit allows at start-up,
// and every open that fails because the descriptor table (the process's or
// the system's) is full reported as such, so that a file that could not be
// opened is never taken for a process that has gone.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "guard/guard.h"

namespace vexa {

bool descriptors_ran_out = false;

void raise_descriptor_limit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

bool out_of_descriptors(int err) {
  if (err != EMFILE && err != ENFILE) return false;
  mark_shared(descriptors_ran_out, true);
  return true;
}

bool note_open_failure(const char* path, int err) {
  // An open that memory refused: a collection worker gives its process up
  // (fatal_escape), to collect it again on fewer threads, rather than list
  // it without what the open would have shown.
  if (err == ENOMEM && fatal_escape) fatal_escape();
  if (!out_of_descriptors(err)) return false;
  if (!opt.no_warnings && !opt.terse)
    fprintf(diag(), "%s: WARNING: can't open(%s): %s\n", progname, path, strerror(err));
  errno = err;
  return true;
}

}  // namespace vexa
