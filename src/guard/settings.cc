#include "guard/guard.h"

namespace vexa {

settings opt;
const char* progname = "vexa";

}  // namespace vexa
