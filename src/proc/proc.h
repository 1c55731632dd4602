// Process scanning: the /proc text tools, the walk over processes and tasks,
// per-process file collection, file classification, the lock table and the
// process selection tests.
#pragma once

#include "net/net.h"

namespace vexa {

}  // namespace vexa
