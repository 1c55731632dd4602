// The selection state the command line sets, and what the printers are
// given of it.
#include "guard/guard.h"
#include "output/output.h"
#include "select/select.h"

namespace vexa {

listing_rule selection_listing_rule() {
  // With nothing selected every file is listed; ORed selections list a file
  // that any of them chose.
  if (select_all || !opt.and_selections) return {0};
  return {select_flags};
}

}  // namespace vexa
