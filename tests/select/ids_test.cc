/*
 * Feeds option values to the functions that select by process ID, group ID, user, command name,
 * regular expression, descriptor and protocol state, then checks the return code, the exact text
 * on standard error and the tables left in the global selection. Entries add up from call to call,
 * so the table-driven SelectIds tests reset the selections before each case, and a case with
 * several values depends on their order. The NetStates tests work on the TcpSt and UdpSt name
 * tables directly. Calls there that end the process, or that would fill UdpSt, run in a child so
 * that the other tests still find UdpSt empty.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"

using namespace vexa;

namespace {

// Runs f with standard error captured; returns what was written.
template <class F>
std::string captured(F f) {
  // Anything buffered earlier goes out to the real standard error first, so it cannot turn up in
  // the captured text.
  fflush(stderr);
  FILE* capture = tmpfile();
  // Keeps a second descriptor for the real standard error, because the dup2 that follows closes
  // descriptor 2 before pointing it at the temporary file.
  int saved = dup(2);
  dup2(fileno(capture), 2);
  f();
  // Must come before descriptor 2 is restored; text still buffered after that would go to the real
  // standard error and be missing from the result.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // Descriptor 2 and the stream share one file offset, which stands at the end after f has
  // written, so reading has to go back to the start.
  rewind(capture);
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), capture)) > 0) out.append(buf, n);
  // Closing the stream also deletes the file, as tmpfile promises.
  fclose(capture);
  return out;
}

// The selections live in a global, so they are cleared on both sides of a test: before it to drop
// what earlier code left, after it so that nothing entered here reaches a later test.
struct Fresh : testing::Test {
  void SetUp() override {
    reset_run();
    reset_id_selections();
  }
  void TearDown() override { reset_id_selections(); }
};

// The entries of an ID table as {id, exclude} pairs, in table order.
std::vector<std::pair<int, int>> ids(const id_table& t) {
  std::vector<std::pair<int, int>> v;
  for (int i = 0; i < t.count; ++i) v.push_back({t.entries[i].id, t.entries[i].exclude});
  return v;
}

// Gives the index of a state name in TcpSt, skipping empty slots, or -1 when the name is not
// there. The comparison is case-sensitive, unlike the -s values under test, and the States test
// uses the result as an array index unchecked, so its tables must spell names exactly as TcpSt
// does.
int tcp_slot(const char* name) {
  for (int i = 0; i < TcpSt.count; ++i)
    if (TcpSt.slots[i] && strcmp(TcpSt.slots[i], name) == 0) return i;
  return -1;
}

}  // namespace

using SelectIds = Fresh;

// Runs -g and -p values through enter_id, which serves both with one grammar. An empty element
// reads as ID 0 and a trailing comma adds nothing: in ",^,3," the first element enters 0, the lone
// ^ then asks to exclude 0 and is refused, and 3 is still entered, giving result 1 with two
// inclusions.
TEST_F(SelectIds, ProcessAndGroupIds) {
  struct Case {
    int kind;                         // 0 -g, 1 -p
    std::vector<const char*> values;  // entered one after another
    std::vector<int> results;
    // The expected table in order of entry. A repeated ID is stored once, and when an ID is both
    // included and excluded the first form stays, so "1,^1" leaves {1, 0}.
    std::vector<std::pair<int, int>> want;
    int inclusions, exclusions;
    const char* err;
  };
  // The numeric limit is the largest 32-bit int: 2147483647 is stored, 2147483648 is refused as
  // illegal. A control character in a refused value is printed in caret form, so byte 1 appears as
  // ^A.
  const Case cases[] = {
      {1, {"1,^1"}, {1}, {{1, 0}}, 1, 0, "vexa: PID 1 has been included and excluded.\n"},
      {0, {"5", "^5"}, {0, 1}, {{5, 0}}, 1, 0, "vexa: PGID 5 has been included and excluded.\n"},
      {1, {"1,1"}, {0}, {{1, 0}}, 1, 0, ""},
      {1, {"1,,2"}, {0}, {{1, 0}, {0, 0}, {2, 0}}, 3, 0, ""},
      {1, {",^,3,"}, {1}, {{0, 0}, {3, 0}}, 2, 0, "vexa: PID 0 has been included and excluded.\n"},
      {1, {"^7,^8"}, {0}, {{7, 1}, {8, 1}}, 0, 2, ""},
      // An illegal character abandons the whole value.
      {1, {"4", "5,6,12x"}, {0, 1}, {{4, 0}}, 1, 0, "vexa: illegal process ID: 5,6,12x\n"},
      {0, {"-3"}, {1}, {}, 0, 0, "vexa: illegal process group ID: -3\n"},
      {1, {"1^2"}, {1}, {}, 0, 0, "vexa: illegal process ID: 1^2\n"},
      {1, {"2147483647"}, {0}, {{2147483647, 0}}, 1, 0, ""},
      {1, {"2147483648"}, {1}, {}, 0, 0, "vexa: illegal process ID: 2147483648\n"},
      {1, {"1\x01"}, {1}, {}, 0, 0, "vexa: illegal process ID: 1^A\n"},
      {1, {nullptr}, {1}, {}, 0, 0, "vexa: no process ID specified\n"},
      {0, {nullptr}, {1}, {}, 0, 0, "vexa: no process group ID specified\n"},
  };
  for (const Case& c : cases) {
    // The null test matters because appending a null pointer to a std::string is undefined, and
    // two cases pass null as their value.
    SCOPED_TRACE(std::to_string(c.kind) + " " + (c.values.back() ? c.values.back() : "(none)"));
    reset_id_selections();
    std::vector<int> results;
    // All values of a case share one capture, so the expected text is whatever the whole sequence
    // printed.
    std::string err = captured([&] {
      for (const char* v : c.values)
        results.push_back(enter_id(c.kind ? id_kind::pid : id_kind::pgid, v));
    });
    const id_table& t = c.kind ? selection.pid_selections : selection.pgid_selections;
    EXPECT_EQ(c.results, results);
    EXPECT_EQ(c.want, ids(t));
    EXPECT_EQ(c.inclusions, t.inclusions);
    EXPECT_EQ(c.exclusions, t.exclusions);
    EXPECT_EQ(c.err, err);
    // The table of the other kind must stay empty, which catches an ID filed under the wrong
    // option.
    EXPECT_EQ(0, (c.kind ? selection.pgid_selections : selection.pid_selections).count);
  }
}

TEST_F(SelectIds, TableGrowsPastItsSteps) {
  std::string value;
  // Builds "1,2,...,25,"; the final comma must not count as a 26th element.
  for (int i = 1; i <= 25; ++i) value += std::to_string(i) + ",";
  EXPECT_EQ(0, enter_id(id_kind::pid, value.c_str()));
  // Stops the test on a wrong count, because entries[24] is read below and would lie outside a
  // shorter table.
  ASSERT_EQ(25, selection.pid_selections.count);
  // Room is added in blocks, so 25 entries sit in space for 30. The refused value that follows has
  // six good numbers before its y, and 25 + 6 = 31 would no longer fit in 30.
  EXPECT_EQ(30, selection.pid_selections.allocated);
  EXPECT_EQ(25, selection.pid_selections.entries[24].id);
  // A failed value after growth leaves the entered ones intact.
  EXPECT_EQ("vexa: illegal process ID: 26,27,28,29,30,31,y\n",
            captured([] { EXPECT_EQ(1, enter_id(id_kind::pid, "26,27,28,29,30,31,y")); }));
  EXPECT_EQ(25, selection.pid_selections.count);
  EXPECT_EQ(25, selection.pid_selections.inclusions);
  // The next accepted ID lands at index 25, directly after the kept entries, so the refused value
  // has left no gap behind.
  EXPECT_EQ(0, enter_id(id_kind::pid, "26"));
  EXPECT_EQ(26, selection.pid_selections.entries[25].id);
}

TEST_F(SelectIds, Users) {
  // The login name for UID 0 is looked up instead of assumed. getpwuid returns storage that a
  // later lookup may overwrite, so the cases copy the name into strings before select_uids runs.
  struct passwd* root = getpwuid(0);
  ASSERT_NE(nullptr, root);
  // These two stand on either side of the length limit: 32 characters pass it and fail only at the
  // lookup, 33 are refused for their length.
  std::string login32(32, 'a'), login33(33, 'a');
  struct Case {
    std::string value;
    int result;
    // The login is kept only for an entry given by name. With "0," followed by the login of UID 0,
    // the number comes first, so the single entry has no login.
    std::vector<std::pair<unsigned, std::string>> want;  // uid, login or ""
    std::string err;
  };
  // Unlike a process ID list, a user list goes on after a bad element: the 33-character name
  // fails, yet the 7 behind it is entered and the result is 1. The number 4294967295 is the
  // largest that fits 32 bits; one more is reported as a UID that cannot be found.
  const Case cases[] = {
      {"0", 0, {{0u, ""}}, ""},
      {root->pw_name, 0, {{0u, root->pw_name}}, ""},
      {std::string("0,") + root->pw_name, 0, {{0u, ""}}, ""},
      {"^0,0", 1, {{0u, ""}}, "vexa: UID 0 has been included and excluded.\n"},
      {",5", 0, {{0u, ""}, {5u, ""}}, ""},
      {login32, 1, {}, "vexa: can't get UID for " + login32 + "\n"},
      {login33 + ",7", 1, {{7u, ""}}, "vexa: -u login name > 32 characters: " + login33 + "\n"},
      {"no-such-user-here,8", 1, {{8u, ""}}, "vexa: can't get UID for no-such-user-here\n"},
      {"4294967295", 0, {{4294967295u, ""}}, ""},
      {"4294967296", 1, {}, "vexa: can't get UID for 4294967296\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    reset_id_selections();
    // Starts at a value no case expects, so a result that was never assigned cannot pass for
    // success.
    int result = -1;
    std::string err = captured([&] { result = select_uids(c.value.c_str()); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.err, err);
    std::vector<std::pair<unsigned, std::string>> got;
    // A null login is turned into "" here, because the expected pairs hold std::string, which
    // cannot be built from a null pointer.
    for (int i = 0; i < selection.uid_selections.count; ++i)
      got.push_back(
          {selection.uid_selections.entries[i].uid, selection.uid_selections.entries[i].login
                                                        ? selection.uid_selections.entries[i].login
                                                        : ""});
    EXPECT_EQ(c.want, got);
  }
  EXPECT_EQ("vexa: no UIDs specified\n", captured([] { EXPECT_EQ(1, select_uids(nullptr)); }));
}

// The whole value is one name: the comma in "^sys,x" does not split it, and only the leading ^ is
// taken off, leaving five characters. Each call adds one entry at the head of the list and raises
// one of the two counters passed in.
TEST_F(SelectIds, CommandNames) {
  EXPECT_EQ(
      0, select_name("-c", "sh", &selection.command_names.head, &selection.command_names.inclusions,
                     &selection.command_names.exclusions));
  EXPECT_EQ(0,
            select_name("-c", "^sys,x", &selection.command_names.head,
                        &selection.command_names.inclusions, &selection.command_names.exclusions));
  ASSERT_NE(nullptr, selection.command_names.head);
  const name_selection* newest = selection.command_names.head;
  EXPECT_STREQ("sys,x", newest->text);
  EXPECT_EQ(5, newest->len);
  EXPECT_EQ(1, newest->exclude);
  // Checked with ASSERT because the next line reads through this pointer.
  ASSERT_NE(nullptr, newest->next);
  EXPECT_STREQ("sh", newest->next->text);
  EXPECT_EQ(1, selection.command_names.inclusions);
  EXPECT_EQ(1, selection.command_names.exclusions);
  // The cast gives the braced list one element type; nullptr beside string literals would not
  // deduce. A missing value and one starting with - or + are refused alike, with the same message.
  for (const char* bad : {static_cast<const char*>(nullptr), "-x", "+y"}) {
    EXPECT_EQ("vexa: missing -c option value\n", captured([&] {
                EXPECT_EQ(1, select_name("-c", bad, &selection.command_names.head,
                                         &selection.command_names.inclusions,
                                         &selection.command_names.exclusions));
              }));
  }
  // Still the two entries from the start of the test, so none of the refused values raised a
  // counter.
  EXPECT_EQ(2, selection.command_names.inclusions + selection.command_names.exclusions);
}

// The expression ends at the first slash after the opening one and the rest is read as modifiers.
// In "/a/b/" the b is therefore accepted as a modifier and the second slash is the character
// reported.
TEST_F(SelectIds, CommandRegexes) {
  struct Case {
    const char* value;
    int result;
    const char* err;
    const char* matches;  // a command the expression finds, or none
    const char* misses;   // one it does not find, or none
  };
  // Each kind of complaint is printed once per value. In "/ab/xbbx" the first b conflicts with x,
  // the second b and the second x are repeats, which gives three messages; "/ab/iii" repeats i
  // twice but prints one.
  const Case cases[] = {
      {"/^ab/i", 0, "", "ABC", "cab"},
      {"/a+b/", 0, "", "xaab", "a+b"},  // extended: + repeats
      {"/a+b/b", 0, "", "a+b", "aab"},  // basic: + is literal
      {"/a+b/x", 0, "", "aab", "a+"},
      {"/ab/bx", 1, "vexa: b and x regexp modifiers conflict: /ab/bx\n", nullptr, nullptr},
      {"/ab/xbbx", 1,
       "vexa: b and x regexp modifiers conflict: /ab/xbbx\n"
       "vexa: b regexp modifier already used: /ab/xbbx\n"
       "vexa: x regexp modifier already used: /ab/xbbx\n",
       nullptr, nullptr},
      {"/ab/ii", 1, "vexa: i regexp modifier already used: /ab/ii\n", nullptr, nullptr},
      {"/ab/iii", 1, "vexa: i regexp modifier already used: /ab/iii\n", nullptr, nullptr},
      {"/ab", 1, "vexa: regexp doesn't end with '/': /ab\n", nullptr, nullptr},
      {"/a/b/", 1, "vexa: invalid regexp modifier: /\n", nullptr, nullptr},
      {"/a/q", 1, "vexa: invalid regexp modifier: q\n", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    reset_id_selections();
    int result = -1;
    std::string err = captured([&] { result = select_command_regex(c.value); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.result ? 0 : 1, selection.command_regexes.count);
    // Leaves out the refused cases, which have no command to try, and also a wrong count, since
    // entries[0] may then not exist.
    if (!c.matches || selection.command_regexes.count != 1) continue;
    const command_regex& e = selection.command_regexes.entries[0];
    EXPECT_EQ(0, e.located);
    // regexec returns 0 for a match. Trying one command that fits and one that does not shows that
    // the modifiers reached the compiler: "a+b" fits under b, where + is an ordinary character,
    // and fails without it.
    EXPECT_EQ(0, regexec(&e.compiled, c.matches, 0, nullptr, 0));
    EXPECT_NE(0, regexec(&e.compiled, c.misses, 0, nullptr, 0));
  }
  // A compilation error names the expression and the library's reason.
  std::string err = captured([] { EXPECT_EQ(1, select_command_regex("/a(/")); });
  // Only the start of the message is compared, because the reason after it comes from the regex
  // library and its wording can differ between systems.
  EXPECT_EQ(0u, err.find("vexa: regexp error: /a(/: ")) << err;
  EXPECT_EQ(0, selection.command_regexes.count);
  // Entries beyond the first step of 32 keep their compiled expressions.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(0, select_command_regex(("/^c" + std::to_string(i) + "$/").c_str()));
  EXPECT_EQ(40, selection.command_regexes.count);
  // Forty entries need a second block of 32, hence 64.
  EXPECT_EQ(64, selection.command_regexes.allocated);
  EXPECT_STREQ("^c3$", selection.command_regexes.entries[3].pattern);
  // Entry 3 was compiled before the table grew, so using it now shows that the compiled form is
  // still usable afterwards. The stored pattern has lost its slashes.
  EXPECT_EQ(0, regexec(&selection.command_regexes.entries[3].compiled, "c3", 0, nullptr, 0));
}

TEST_F(SelectIds, DescriptorLists) {
  struct Element {
    const char* name;  // none for a number or range
    // A named entry carries low 1 and high 0, a range that holds no number, so it cannot be taken
    // for a numeric descriptor.
    int low, high;
  };
  struct Case {
    std::vector<const char*> values;
    std::vector<int> results;
    std::vector<Element> want;  // newest first
    // A list is wholly include or wholly exclude. The first accepted element settles which, later
    // elements of the other kind are refused one by one, and a value with nothing accepted leaves
    // none.
    fd_list_kind mode;
    const char* err;
  };
  // Duplicates and empty elements are dropped without a message, as in "txt,txt,,7,". A bad
  // element does not stop the rest, so "1-x,a-2,1-2-3,4" still enters 4. A range needs low below
  // high, which refuses "2-2", and an oversized end is cut to 2147483647.
  const Case cases[] = {
      {{"0-2,cwd"}, {0}, {{"cwd", 1, 0}, {nullptr, 0, 2}}, fd_list_kind::include, ""},
      {{"5", "5"}, {0, 0}, {{nullptr, 5, 5}}, fd_list_kind::include, ""},
      {{"txt,txt,,7,"}, {0}, {{nullptr, 7, 7}, {"txt", 1, 0}}, fd_list_kind::include, ""},
      {{"4", "^3"},
       {0, 1},
       {{nullptr, 4, 4}},
       fd_list_kind::include,
       "vexa: exclude in an include -d list: ^3\n"},
      {{"^mem", "1-3,rtd"},
       {0, 1},
       {{"mem", 1, 0}},
       fd_list_kind::exclude,
       "vexa: include in an exclude -d list: 1-3\n"
       "vexa: include in an exclude -d list: rtd\n"},
      {{"^1,^2-9"}, {0}, {{nullptr, 2, 9}, {nullptr, 1, 1}}, fd_list_kind::exclude, ""},
      {{"2-2"}, {1}, {}, fd_list_kind::none, "vexa: -d FD range's low >= its high: 2-2\n"},
      {{"3-"}, {1}, {}, fd_list_kind::none, "vexa: -d FD range's low >= its high: 3-\n"},
      {{"^-3"}, {1}, {}, fd_list_kind::none, "vexa: illegal FD range for -d: -3\n"},
      {{"1-x,a-2,1-2-3,4"},
       {1},
       {{nullptr, 4, 4}},
       fd_list_kind::include,
       "vexa: non-digit in -d FD range: 1-x\n"
       "vexa: non-digit in -d FD range: a-2\n"
       "vexa: non-digit in -d FD range: 1-2-3\n"},
      {{"9-99999999999"}, {0}, {{nullptr, 9, 2147483647}}, fd_list_kind::include, ""},
      {{""}, {1}, {}, fd_list_kind::none, "vexa: no file descriptor specified\n"},
      {{nullptr}, {1}, {}, fd_list_kind::none, "vexa: no file descriptor specified\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.back() ? c.values.back() : "(none)");
    reset_id_selections();
    std::vector<int> results;
    std::string err = captured([&] {
      for (const char* v : c.values) results.push_back(select_fds(v));
    });
    EXPECT_EQ(c.results, results);
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.mode, selection.fd_list_mode);
    size_t i = 0;
    for (const fd_selection* f = selection.fd_selections; f; f = f->next, ++i) {
      // Stops a list longer than expected before c.want is read out of range; the size comparison
      // after the loop catches one that is too short.
      ASSERT_LT(i, c.want.size());
      EXPECT_STREQ(c.want[i].name, f->name);
      EXPECT_EQ(c.want[i].low, f->low);
      EXPECT_EQ(c.want[i].high, f->high);
    }
    EXPECT_EQ(c.want.size(), i);
  }
  // -w silences the refusal but the value still fails.
  reset_id_selections();
  opt.no_warnings = true;
  EXPECT_EQ("", captured([] {
              // This include settles the kind of the list, which is what makes the ^2 after it a
              // refusal.
              EXPECT_EQ(0, select_fds("1"));
              EXPECT_EQ(1, select_fds("^2"));
            }));
}

// Protocol and state names are taken in either case, and duplicates are found the same way:
// "^listen" after "^LISTEN" is refused, with the message quoting the text as typed.
TEST_F(SelectIds, States) {
  struct Case {
    std::vector<const char*> values;
    std::vector<int> results;
    std::vector<const char*> included, excluded;
    const char* err;
  };
  // An empty element between commas and a lone ^ are both reported as NULL names, hence the two
  // equal messages for "tcp:NOPE,^,,SYN_SENT", while SYN_SENT is still included. A trailing comma,
  // as in "TCP:closed,", is no error. Without its colon "tcp" is not recognised as a protocol.
  const Case cases[] = {
      {{"tcp:LISTEN,^ESTABLISHED"}, {0}, {"LISTEN"}, {"ESTABLISHED"}, ""},
      {{"Tcp:listen", "TCP:closed,"}, {0, 0}, {"LISTEN", "CLOSED"}, {}, ""},
      {{"tcp:LISTEN,LISTEN"}, {1}, {"LISTEN"}, {}, "vexa: duplicate TCP inclusion: LISTEN\n"},
      {{"tcp:^LISTEN", "tcp:^listen"},
       {0, 1},
       {},
       {"LISTEN"},
       "vexa: duplicate TCP exclusion: ^listen\n"},
      {{"tcp:"}, {1}, {}, {}, "vexa: no TCP state names in: tcp:\n"},
      {{"tcp:NOPE,^,,SYN_SENT"},
       {1},
       {"SYN_SENT"},
       {},
       "vexa: unknown TCP state name: NOPE\n"
       "vexa: NULL TCP state name in: tcp:NOPE,^,,SYN_SENT\n"
       "vexa: NULL TCP state name in: tcp:NOPE,^,,SYN_SENT\n"},
      {{"UDP:x"}, {1}, {}, {}, "vexa: no UDP state names available: UDP:x\n"},
      {{"tcp"}, {1}, {}, {}, "vexa: unknown -s protocol: \"tcp\"\n"},
      {{"raw:LISTEN"}, {1}, {}, {}, "vexa: unknown -s protocol: \"raw:LISTEN\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.back());
    reset_id_selections();
    std::vector<int> results;
    std::string err = captured([&] {
      for (const char* v : c.values) results.push_back(select_states(v));
    });
    EXPECT_EQ(c.results, results);
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(static_cast<int>(c.included.size()), selection.tcp_states.include_count);
    EXPECT_EQ(static_cast<int>(c.excluded.size()), selection.tcp_states.exclude_count);
    // The flags are indexed by slot number in TcpSt, so that table has to be filled by now; this
    // test does not build it itself.
    for (const char* n : c.included) EXPECT_EQ(1, selection.tcp_states.include[tcp_slot(n)]) << n;
    for (const char* n : c.excluded) EXPECT_EQ(1, selection.tcp_states.exclude[tcp_slot(n)]) << n;
    EXPECT_EQ(0, selection.udp_states.include_count + selection.udp_states.exclude_count);
  }
}

TEST(NetStates, TcpStateNames) {
  build_tcp_states();
  ASSERT_EQ(12, TcpSt.count);
  // Allocated equals count, so the finished table has no spare slots.
  EXPECT_EQ(12, TcpSt.allocated);
  const char* want[] = {"CLOSED",     "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  for (int i = 0; i < 12; ++i) EXPECT_STREQ(want[i], TcpSt.slots[i]) << i;
  char** slots = TcpSt.slots;
  build_tcp_states();
  // The same pointer after a second call shows that the table is built once and not replaced, so
  // indexes and pointers into it stay usable.
  EXPECT_EQ(slots, TcpSt.slots);
  EXPECT_EQ(12, TcpSt.count);
  EXPECT_EQ(nullptr, UdpSt.slots);
  EXPECT_EQ(0, UdpSt.count);
}

// enter_IPstate ends the process with status 1 on a bad entry, so each call runs in a child of its
// own. The expected texts are regular expressions, which is why their parentheses are escaped. The
// child builds the TCP table first, so that slot 10 already holds LISTEN when the last case enters
// OTHER there.
TEST(NetStates, EnterIPstateRefusesBadEntries) {
  struct Case {
    const char* type;
    const char* name;
    int number;
    const char* err;
  };
  const Case cases[] = {
      {nullptr, "X", 0, "no type specified to enter_IPstate\\(\\)"},
      {"SCTP", "X", 0, "unknown type for enter_IPstate: SCTP"},
      {"UDP", "", 3, "bad UDP name \\(\"\"\\), number=3"},
      {"TCP", "OTHER", 10, "duplicate TCP state 10 \\(already LISTEN\\): OTHER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EXIT(
        {
          build_tcp_states();
          enter_IPstate(c.type, c.name, c.number);
        },
        testing::ExitedWithCode(1), c.err);
  }
}

// The count is the highest state number plus one, so entering 40 first gives 41 in room for 64,
// with slots 0 to 39 null. Entering 2 afterwards leaves the count alone. A null name adds no state
// but trims the allocation to the count, 41. The child's exit codes 2 to 5 tell which check
// failed.
TEST(NetStates, UdpTableGrowsAndTrims) {
  // In a child, so that the run's UdpSt stays empty.
  EXPECT_EXIT(
      {
        enter_IPstate("UDP", "B", 40);
        if (UdpSt.count != 41 || UdpSt.allocated != 64) exit(2);
        for (int i = 0; i < 40; ++i)
          if (UdpSt.slots[i]) exit(3);
        enter_IPstate("UDP", "A", 2);
        enter_IPstate("UDP", nullptr, 0);
        if (UdpSt.count != 41 || UdpSt.allocated != 41) exit(4);
        if (strcmp(UdpSt.slots[2], "A") || strcmp(UdpSt.slots[40], "B")) exit(5);
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}
