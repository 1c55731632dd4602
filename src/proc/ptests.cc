// The process-level selection tests: IDs (-p, -g, -u, -K), command names
// and expressions (-c) and containers (--container). They decide whether a
// process is recorded at all and whether its files inherit its selection
// bits.
#include <regex.h>
#include <string.h>

#include "guard/guard.h"
#include "output/output.h"
#include "proc/proc.h"
#include "select/select.h"

namespace vexa {

namespace {

// Entries of both sorts share one table, so each scan checks the exclude flag as well as the ID.
bool excluded_id(const id_table& t, int32_t id) {
  if (!t.exclusions) return false;
  for (int i = 0; i < t.count; i++)
    if (t.entries[i].exclude && t.entries[i].id == id) return true;
  return false;
}

// Marks the inclusion entry equal to id located; returns whether found.
bool included_id(id_table& t, int32_t id) {
  for (int i = 0; i < t.count; i++)
    if (!t.entries[i].exclude && t.entries[i].id == id) {
      // The table is shared by collection workers testing different processes at once, hence
      // mark_shared rather than a plain store. The search stops at the first match and marks only
      // that entry.
      mark_shared(t.entries[i].located, 1);
      return true;
    }
  return false;
}

bool included_uid(uint32_t uid) {
  for (int i = 0; i < selection.uid_selections.count; i++) {
    uid_selection& e = selection.uid_selections.entries[i];
    if (!e.exclude && e.uid == uid) {
      mark_shared(e.located, 1);
      return true;
    }
  }
  return false;
}

// One ID kind: -1 undecided, 0 retain at once, 1 exclude at once.
int test_kind(uint16_t bit, bool found, uint16_t* state, uint16_t* sel) {
  if (found) {
    *state = proc_selected;
    *sel |= bit;
    // When this kind is the sole selection, the answer is final either way. With -p alone a listed
    // PID gives 0 and another gives 1; with -p and -u together both cases give -1, and the caller
    // goes on to the next kind.
    if (selection.flags == bit) return 0;
  } else if (selection.flags == bit) {
    return 1;
  }
  return -1;
}

}  // namespace

int test_process_ids(int32_t pid, int32_t pgid, uint32_t uid, uint16_t* state, uint16_t* sel,
                     int32_t tid) {
  *state = 0;
  *sel = 0;
  // Exclusions of every ID kind come before selection.all and the inclusions, so an excluded
  // process is dropped even when everything is selected or another ID of it matches.
  if (selection.uid_selections.exclusions) {
    for (int i = 0; i < selection.uid_selections.count; i++)
      if (selection.uid_selections.entries[i].exclude &&
          selection.uid_selections.entries[i].uid == uid)
        return 1;
  }
  if (excluded_id(selection.pgid_selections, pgid) || excluded_id(selection.pid_selections, pid))
    return 1;
  if (selection.all) {
    *state = proc_selected;
    *sel = select_all_mask;
    return 0;
  }
  int r;
  if (selection.pgid_selections.inclusions && (selection.flags & sel_pgid) &&
      (r = test_kind(sel_pgid, included_id(selection.pgid_selections, pgid), state, sel)) >= 0)
    return r;
  if (selection.pid_selections.inclusions && (selection.flags & sel_pid) &&
      (r = test_kind(sel_pid, included_id(selection.pid_selections, pid), state, sel)) >= 0)
    return r;
  if (selection.uid_selections.inclusions && (selection.flags & sel_uid) &&
      (r = test_kind(sel_uid, included_uid(uid), state, sel)) >= 0)
    return r;
  // A process proper normally comes with tid 0 and cannot match here. Under ANDed selections
  // collect_entry passes the PID as tid once one of the process's tasks was accepted, so that the
  // main task can match too.
  if ((selection.flags & sel_task) && tid) {
    *state = proc_selected;
    *sel |= sel_task;
    if (selection.flags == sel_task) return 0;
    if (opt.and_selections && (selection.flags & ~*sel) == 0) return 0;
  }
  // A return of 0 with *sel still 0 means not excluded, rather than selected.
  if (!*sel) return opt.and_selections && (selection.flags & proc_id_bits) ? 1 : 0;
  if (!opt.and_selections) return 0;
  // With ANDed selections every requested ID kind must have matched: for -p and -u, a process
  // matching only the PID has sel_pid alone in *sel and is excluded. Bits outside proc_id_bits,
  // such as sel_cmd, are masked off because other tests set them.
  return *sel == (selection.flags & proc_id_bits) ? 0 : 1;
}

int test_command(const char* cmd, uint16_t* state, uint16_t* sel) {
  if (selection.command_names.head) {
    if (selection.command_names.exclusions) {
      // Only the first len characters are compared, so a text "ssh" of length 3 also matches
      // "sshd". All exclusions are tried before any inclusion, whatever their order in the list.
      for (name_selection* n = selection.command_names.head; n; n = n->next)
        if (n->exclude && strncmp(n->text, cmd, n->len) == 0) return 1;
    }
    if (!(selection.flags & sel_cmd)) return 0;
    for (name_selection* n = selection.command_names.head; n; n = n->next)
      if (!n->exclude && strncmp(n->text, cmd, n->len) == 0) {
        mark_shared(n->located, 1);
        *state |= proc_selected;
        *sel |= sel_cmd;
        return 0;
      }
  } else if (!(selection.flags & sel_cmd)) {
    return 0;
  }
  // Reached with sel_cmd set and no name matched, or no names given: an expression can still
  // select the command.
  for (int i = 0; i < selection.command_regexes.count; i++) {
    command_regex& re = selection.command_regexes.entries[i];
    if (regexec(&re.compiled, cmd, 0, nullptr, 0) == 0) {
      mark_shared(re.located, 1);
      *state |= proc_selected;
      *sel |= sel_cmd;
      return 0;
    }
  }
  // A mismatch excludes only when commands are the sole selection or selections are ANDed;
  // otherwise another kind may still select the process, so *state and *sel are left as they were.
  return (selection.flags == sel_cmd || opt.and_selections) ? 1 : 0;
}

int test_container(const container_info* c, uint16_t* state, uint16_t* sel) {
  if (!(selection.flags & sel_container)) return 0;
  if (match_container(c)) {
    *state |= proc_selected;
    *sel |= sel_container;
    return 0;
  }
  // The same rule as for commands: with -p and --container not ANDed, a process outside the
  // container returns 0 and keeps the bit its PID earned.
  return (selection.flags == sel_container || opt.and_selections) ? 1 : 0;
}

}  // namespace vexa
