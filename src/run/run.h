// Run control: start-up, the command line and its settings, the run cycle,
// the final report and exit status, help and version output.
#pragma once

#include "proc/proc.h"

namespace vexa {

}  // namespace vexa
