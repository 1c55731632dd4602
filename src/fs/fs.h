// File systems: the mount table and the mount supplement file.
#pragma once

#include "output/output.h"

namespace vexa {

}  // namespace vexa
