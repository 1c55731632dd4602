// The process-level selection tests over the -p, -g, -u, -c and -K tables.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "output/output.h"
#include "proc/proc.h"
#include "run/run.h"
#include "select/select.h"

namespace vexa {
namespace {

// One made-up process with the outcome expected for it. The rows give only the values the
// selection tests look at, so no real process is needed.
struct Probe {
  int32_t pid, pgid;
  uint32_t uid;
  int32_t tid;
  const char* cmd;
  int excluded;  // 1 excluded; else retained with state and sel below
  // Compared only when excluded is 0; the zeros in excluded rows are fillers.
  uint16_t state, sel;
};

struct Case {
  const char* name;
  std::function<void()> enter;  // fills the tables as the options would
  // Given by hand because enter only fills tables. A row can therefore claim sel_name without
  // entering any name.
  uint16_t flags;               // selection.flags as derived from them
  bool all;                     // selection.all
  bool and_mode;                // -a
  std::vector<Probe> probes;
};

// Runs the tests in the order the collector does. A probe's command names
// its container too: "ctr-<ID>" is a docker container with that ID,
// "lxc-<NAME>" an LXC container of that name.
int run_tests(const Probe& p, uint16_t* state, uint16_t* sel) {
  // The first test that excludes the process ends the run. Otherwise the same state and sel pass
  // on to the next test, which adds its own bits: under -a -c /^ab/ -p 7, "abc" with PID 7 ends
  // with sel_pid and sel_cmd together.
  if (test_process_ids(p.pid, p.pgid, p.uid, state, sel, p.tid)) return 1;
  if (test_command(p.cmd, state, sel)) return 1;
  // Both prefixes are four characters long, so adding 4 leaves the ID or name. For any other
  // command both strings are empty and the container record stays zeroed, which stands for a
  // process on the host.
  std::string id = strncmp(p.cmd, "ctr-", 4) == 0 ? p.cmd + 4 : "";
  std::string name = strncmp(p.cmd, "lxc-", 4) == 0 ? p.cmd + 4 : "";
  container_info c = {};
  if (!id.empty()) {
    c.runtime = const_cast<char*>("docker");
    // The record borrows the string's buffer, so id and name must outlive the test_container call.
    c.id = id.data();
  }
  if (!name.empty()) {
    c.runtime = const_cast<char*>("lxc");
    c.name = name.data();
  }
  return test_container(&c, state, sel);
}

TEST(ProcSelectionTests, IdsCommandsAndTasks) {
  constexpr uint16_t sel = proc_selected;
  // In the first row PID 43 is excluded, since nothing but the PID could select it. The second row
  // adds sel_name, and now 43 is kept with state 0 and no bits, because one of its files may still
  // match. Rows with only a ^ exclusion select everything else, hence all is true and the full
  // mask is expected.
  const Case cases[] = {
      {"-p 42",
       [] { enter_id(id_kind::pid, "42"); },
       sel_pid,
       false,
       false,
       {{42, 1, 0, 0, "a", 0, sel, sel_pid}, {43, 1, 0, 0, "a", 1, 0, 0}}},
      {"-p 42 and a name",
       [] { enter_id(id_kind::pid, "42"); },
       sel_pid | sel_name,
       false,
       false,
       {{42, 1, 0, 0, "a", 0, sel, sel_pid}, {43, 1, 0, 0, "a", 0, 0, 0}}},
      {"-p ^42",
       [] { enter_id(id_kind::pid, "^42"); },
       select_all_mask,
       true,
       false,
       {{42, 1, 0, 0, "a", 1, 0, 0}, {43, 1, 0, 0, "a", 0, sel, select_all_mask}}},
      {"-u ^0",
       [] { select_uids("^0"); },
       select_all_mask,
       true,
       false,
       {{1, 1, 0, 0, "a", 1, 0, 0}, {2, 1, 1000, 0, "a", 0, sel, select_all_mask}}},
      {"-u ^0 -p 1",
       [] {
         // An exclusion beats a match: PID 1 is the one asked for, but its UID 0 drops it. The
         // exclusion adds no flag of its own, so only sel_pid is set.
         select_uids("^0");
         enter_id(id_kind::pid, "1");
       },
       sel_pid,
       false,
       false,
       {{1, 1, 0, 0, "a", 1, 0, 0}}},
      {"-a -p 1 -u 0",
       [] {
         // With -a both must match, so PID 1 under UID 1000 and PID 2 under UID 0 are each
         // excluded for the one that fails.
         enter_id(id_kind::pid, "1");
         select_uids("0");
       },
       sel_pid | sel_uid,
       false,
       true,
       {{1, 1, 0, 0, "a", 0, sel, sel_pid | sel_uid},
        {1, 1, 1000, 0, "a", 1, 0, 0},
        {2, 1, 0, 0, "a", 1, 0, 0}}},
      {"-p 1 -u 0",
       [] {
         // Without -a either match is enough, and sel shows which one it was. PID 2 under UID 1000
         // matches neither, yet is kept unselected.
         enter_id(id_kind::pid, "1");
         select_uids("0");
       },
       sel_pid | sel_uid,
       false,
       false,
       {{1, 1, 1000, 0, "a", 0, sel, sel_pid},
        {2, 1, 0, 0, "a", 0, sel, sel_uid},
        {2, 1, 1000, 0, "a", 0, 0, 0}}},
      {"-g 7",
       [] { enter_id(id_kind::pgid, "7"); },
       sel_pgid,
       false,
       false,
       {{1, 7, 0, 0, "a", 0, sel, sel_pgid}, {1, 8, 0, 0, "a", 1, 0, 0}}},
      {"-g ^7",
       [] { enter_id(id_kind::pgid, "^7"); },
       select_all_mask,
       true,
       false,
       {{1, 7, 0, 0, "a", 1, 0, 0}}},
      {"-c sys",
       [] {
         // A plain -c value matches as a prefix: "sys" takes both systemd and syslogd.
         select_name("-c", "sys", &selection.command_names.head,
                     &selection.command_names.inclusions, &selection.command_names.exclusions);
       },
       sel_cmd,
       false,
       false,
       {{1, 1, 0, 0, "systemd", 0, sel, sel_cmd},
        {2, 1, 0, 0, "syslogd", 0, sel, sel_cmd},
        {3, 1, 0, 0, "bash", 1, 0, 0}}},
      {"-c ^sys",
       [] {
         select_name("-c", "^sys", &selection.command_names.head,
                     &selection.command_names.inclusions, &selection.command_names.exclusions);
       },
       select_all_mask,
       true,
       false,
       {{1, 1, 0, 0, "systemd", 1, 0, 0}, {3, 1, 0, 0, "bash", 0, sel, select_all_mask}}},
      {"-c /^ab/ -p 7",
       [] {
         // The expression is anchored, so "xyab" doesn't match, while "xy" is still selected
         // through PID 7.
         select_command_regex("/^ab/");
         enter_id(id_kind::pid, "7");
       },
       sel_cmd | sel_pid,
       false,
       false,
       {{8, 1, 0, 0, "xyab", 0, 0, 0},
        {8, 1, 0, 0, "abc", 0, sel, sel_cmd},
        {7, 1, 0, 0, "xy", 0, sel, sel_pid}}},
      {"-a -c /^ab/ -p 7",
       [] {
         select_command_regex("/^ab/");
         enter_id(id_kind::pid, "7");
       },
       sel_cmd | sel_pid,
       false,
       true,
       {{8, 1, 0, 0, "abc", 1, 0, 0},
        {7, 1, 0, 0, "xy", 1, 0, 0},
        {7, 1, 0, 0, "abc", 0, sel, sel_pid | sel_cmd}}},
      {"-K",
       [] {},
       sel_task,
       false,
       false,
       {{5, 1, 0, 6, "a", 0, sel, sel_task}, {5, 1, 0, 0, "a", 0, 0, 0}}},
      {"-a -K -p 5",
       [] { enter_id(id_kind::pid, "5"); },
       sel_task | sel_pid,
       false,
       true,
       {{5, 1, 0, 5, "a", 0, sel, sel_task | sel_pid},
        {5, 1, 0, 0, "a", 1, 0, 0},
        {6, 1, 0, 7, "a", 1, 0, 0}}},
      // --container is a process selection as -p is, under the same -a
      // rule.
      {"--container=abcd",
       [] { select_containers("abcd"); },
       sel_container,
       false,
       false,
       {{5, 1, 0, 0, "ctr-abcdef", 0, sel, sel_container},
        {6, 1, 0, 0, "ctr-abce", 1, 0, 0},
        {7, 1, 0, 0, "host", 1, 0, 0}}},
      {"--container=abcd -p 7",
       [] {
         // "abcd" is a prefix of the ID abcdef. PID 7 is on the host and is selected by its number
         // alone.
         select_containers("abcd");
         enter_id(id_kind::pid, "7");
       },
       sel_container | sel_pid,
       false,
       false,
       {{5, 1, 0, 0, "ctr-abcdef", 0, sel, sel_container},
        {7, 1, 0, 0, "host", 0, sel, sel_pid},
        {8, 1, 0, 0, "host", 0, 0, 0}}},
      {"-a --container=abcd -p 5",
       [] {
         select_containers("abcd");
         enter_id(id_kind::pid, "5");
       },
       sel_container | sel_pid,
       false,
       true,
       {{5, 1, 0, 0, "ctr-abcdef", 0, sel, sel_pid | sel_container},
        {6, 1, 0, 0, "ctr-abcdef", 1, 0, 0},
        {5, 1, 0, 0, "host", 1, 0, 0}}},
      // A name matches in full at any length; an element that short is no
      // ID prefix.
      {"--container=db",
       [] { select_containers("db"); },
       sel_container,
       false,
       false,
       {{5, 1, 0, 0, "lxc-db", 0, sel, sel_container},
        {6, 1, 0, 0, "lxc-dbx", 1, 0, 0},
        {7, 1, 0, 0, "ctr-dbdbdbdb", 1, 0, 0}}},
      {"--container=abcd and a name",
       [] { select_containers("abcd"); },
       sel_container | sel_name,
       false,
       false,
       {{5, 1, 0, 0, "ctr-abcdef", 0, sel, sel_container}, {7, 1, 0, 0, "host", 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables and options are shared by the whole process, so both resets come before enter;
    // otherwise entries of the previous row would still select.
    reset_id_selections();
    reset_run();
    c.enter();
    // Set after enter, so that the row's values stand whatever the entering functions did to them.
    selection.flags = c.flags;
    selection.all = c.all;
    opt.and_selections = c.and_mode;
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(std::to_string(p.pid) + " " + p.cmd + " uid " + std::to_string(p.uid) + " tid " +
                   std::to_string(p.tid));
      // Starting from nonzero values shows up a test that leaves them unwritten, since rows such
      // as an unmatched PID 43 expect 0 in both.
      uint16_t state = 0xff, bits = 0xff;
      int excluded = run_tests(p, &state, &bits);
      EXPECT_EQ(p.excluded, excluded);
      if (!excluded) {
        EXPECT_EQ(p.state, state);
        EXPECT_EQ(p.sel, bits);
      }
    }
  }
  reset_run();
}

// The located marks record whether a selection entry was ever matched. They build up over all
// processes tested, so a later process that matches nothing must not clear them.
TEST(ProcSelectionTests, LocatedMarksStay) {
  reset_id_selections();
  enter_id(id_kind::pid, "42,43");
  select_uids("7");
  select_command_regex("/^ab/");
  select_name("-c", "sys", &selection.command_names.head, &selection.command_names.inclusions,
              &selection.command_names.exclusions);
  // Three kinds of selection without -a keep a process that fails one of them, so each call below
  // returns 0 even when nothing matches.
  selection.flags = sel_pid | sel_uid | sel_cmd;
  selection.all = false;
  uint16_t state, bits;
  EXPECT_EQ(0, test_process_ids(42, 1, 7, &state, &bits, 0));
  // "abx" fits the expression but doesn't begin with "sys", so the regex entry is marked and the
  // name entry is not.
  EXPECT_EQ(0, test_command("abx", &state, &bits));
  EXPECT_EQ(0, test_process_ids(44, 1, 8, &state, &bits, 0));  // matches nothing
  EXPECT_EQ(0, test_command("zzz", &state, &bits));
  EXPECT_EQ(1, selection.pid_selections.entries[0].located);
  // No process with PID 43 was tested, so the second entry of the same option stays unmarked.
  EXPECT_EQ(0, selection.pid_selections.entries[1].located);
  EXPECT_EQ(1, selection.uid_selections.entries[0].located);
  EXPECT_EQ(1, selection.command_regexes.entries[0].located);
  EXPECT_EQ(0, selection.command_names.head->located);
  reset_selection();
}

}  // namespace
}  // namespace vexa
