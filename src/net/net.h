// Network sockets: the kernel socket tables under /proc/net, read on demand
// into hash tables keyed by socket inode, the description of each socket a
// process holds, and TCP/UDP state names and state selection.
#pragma once

#include "select/select.h"

namespace vexa {

}  // namespace vexa
