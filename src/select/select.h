// Selection criteria: option values turned into selection tables, and the
// tests against named files, network addresses, IDs, commands, descriptors
// and states.
#pragma once

#include "fs/fs.h"

namespace vexa {

}  // namespace vexa
