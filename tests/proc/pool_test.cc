// The number of collection workers: VEXA_WORKERS when it is a positive
// number, else the CPUs the process may run on, at most 16.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/proc.h"

namespace vexa {
namespace {

// Counts the CPUs in this process's affinity mask, not those installed, so a run pinned to two
// CPUs gives 2. If the mask can't be read the answer is 1.
int cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(WorkerPool, WorkerCountFromTheEnvironmentOrTheCpus) {
  const char* saved = getenv("VEXA_WORKERS");
  // Copied because setenv and unsetenv below may invalidate the pointer getenv returned.
  std::string kept = saved ? saved : "";
  int by_cpus = std::min(cpus_allowed(), 16);
  struct Case {
    const char* value;  // none: unset
    int want;
  };
  // The cap of 16 applies to the CPU count only: "40" is taken as 40, while "100000" is cut to
  // max_workers. Text that isn't wholly a number, such as "4x" or " 4", falls back to the CPUs.
  const Case cases[] = {
      {nullptr, by_cpus}, {"1", 1},        {"3", 3},      {"40", 40},      {"100000", max_workers},
      {"0", by_cpus},     {"-2", by_cpus}, {"", by_cpus}, {"4x", by_cpus}, {" 4", by_cpus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("VEXA_WORKERS", c.value, 1);
    else
      unsetenv("VEXA_WORKERS");
    EXPECT_EQ(c.want, configured_workers());
  }
  if (saved)
    setenv("VEXA_WORKERS", kept.c_str(), 1);
  else
    unsetenv("VEXA_WORKERS");
}

std::atomic<int> ran[8];

TEST(WorkerPool, EveryWorkerRunsOncePerPassAndThePoolIsKept) {
  for (int pass = 1; pass <= 3; pass++) {
    // Going from 8 to 3 checks that workers 3 to 7 of the larger pass stay idle.
    for (int n : {8, 3}) {
      SCOPED_TRACE(n);
      for (std::atomic<int>& r : ran) r = 0;
      ASSERT_EQ(n, run_on_workers(n, [](int w) { ran[w]++; }));
      for (int w = 0; w < 8; w++) EXPECT_EQ(w < n ? 1 : 0, ran[w].load()) << w;
    }
  }
}

}  // namespace
}  // namespace vexa
