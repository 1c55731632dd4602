// The selection state the command line sets, the descriptor list's test,
// the located marks of linked files and the final listing test the
// printers are given.
#include <string.h>

#include "guard/guard.h"
#include "output/output.h"
#include "select/select.h"

namespace vexa {

selection_state selection;

void reset_selection() {
  reset_id_selections();
  reset_inet_selections();
  selection = selection_state{};
}

fd_match fd_in_selection(const char* name, int num) {
  if (!selection.fd_selections || (!name && num < 0)) return fd_match::none;
  if (name)
    while (*name == ' ') name++;
  for (const fd_selection* s = selection.fd_selections; s; s = s->next) {
    bool hit = name ? (s->name && strcmp(s->name, name) == 0) : (s->low <= num && s->high >= num);
    if (hit)
      return selection.fd_list_mode == fd_list_kind::exclude ? fd_match::excluded
                                                             : fd_match::included;
  }
  return fd_match::none;
}

uint16_t fd_selection_bit(const char* name, int num) {
  if (!selection.fd_selections || (!name && num < 0)) return 0;
  fd_match r = fd_in_selection(name, num);
  fd_list_kind mode = selection.fd_list_mode;
  if ((mode == fd_list_kind::include && r == fd_match::included) ||
      (mode == fd_list_kind::exclude && r != fd_match::excluded))
    return sel_fd;
  return 0;
}

void mark_located(const local_file* f) {
  if (selection.inet_requested && (f->sel_flags & sel_inet))
    mark_shared(selection.inet_located, true);
  if (opt.nfs && (f->sel_flags & sel_nfs)) mark_shared(selection.nfs_located, true);
  if (opt.tasks && (f->sel_flags & sel_task)) mark_shared(selection.task_located, true);
}

listing_rule selection_listing_rule() {
  // With nothing selected every file is listed; ORed selections list a file
  // that any of them chose.
  if (selection.all || !opt.and_selections) return {0};
  return {selection.flags};
}

}  // namespace vexa
