// Temporary weak definitions of operations whose real definitions have not
// been written yet, so that the program links while it is being built up.
// A real (strong) definition elsewhere replaces each one; this file goes
// away once every operation exists.
//
// Beware: the program is linked from a static library, so a weak definition
// here can satisfy a reference before the member holding the strong one is
// ever pulled in. Remove each stub as soon as its real definition lands.
#include "run/run.h"

namespace vexa {

}  // namespace vexa
