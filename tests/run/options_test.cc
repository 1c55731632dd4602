/*
 * Feeds whole command lines to the option scanner and checks both how the scan ends and what it
 * leaves behind. scan clears the state, runs vexa::scan_options with standard error captured, and
 * gives status -1 when the scanner returned, or the exit status when it left through show_usage.
 * The settings land in the globals opt, selection and field_output, which the next scan clears, so
 * they have to be checked before it. One table holds accepted lines, each with a check of those
 * globals; another holds refused lines with their exact diagnostics.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/scan_capture.h"

using scan_test::scan;
using scan_test::scan_result;
using namespace vexa;

namespace {

// The last line of a usage error; the refused lines compare it with the end of what was printed.
const char hint[] = "Use the ``-h'' option to get more help information.\n";

// Index of a TCP state name in TcpSt.
int tcp_slot(const char* name) {
  // Slots may be null, so the pointer is tested before strcmp. The comparison is case-sensitive,
  // and -1 means that no slot has the name.
  for (int i = 0; i < TcpSt.count; ++i)
    if (TcpSt.slots[i] && strcmp(TcpSt.slots[i], name) == 0) return i;
  return -1;
}

}  // namespace

TEST(OptionsScan, OptionString) {
  // The string is read after a scan without arguments. It has no j in it, which is why -j can
  // serve as the illegal letter in the refused lines.
  scan({});
  EXPECT_STREQ("?abc:D:d:e:f:F:g:hi:KlL:m:nNo:Op:Pr:Rs:S:tT:u:UvVwx:X", option_string);
}

// Accepted command lines: the scan returns the index of the first name, and
// the settings are as the options say.
TEST(OptionsScan, AcceptedLines) {
  // index counts in the scanner's argv, where 0 is "vexa": {"-S1"} gives 2, one past the last
  // word, so there is no name, while {"name", "-p", "1"} stops at 1. check reads the globals, so
  // it has to run after its own row's scan and before the next.
  struct Case {
    std::vector<std::string> args;
    int index;
    const char* err;  // standard error exactly
    std::function<void()> check;
  };
  const Case cases[] = {
      {{"-S1"}, 2, "vexa: WARNING: -S time (1) changed to 2\n", [] { EXPECT_EQ(2, opt.timeout); }},
      // The container options: an ID list after "=" or as the next word,
      // and the column; both ask for the process extras.
      {{"--container=60991cdd,web1", "--container", "abcd", "x"},
       4,
       "",
       [] {
         // Both forms add to one list in command-line order. The text after "=" is split at the
         // comma into two entries, the next word abcd makes the third, and x is left as the first
         // name, word 4. A failed ASSERT here leaves only this lambda, so the later rows still
         // run.
         ASSERT_EQ(3, selection.container_selections.count);
         EXPECT_STREQ("60991cdd", selection.container_selections.entries[0].text);
         EXPECT_STREQ("web1", selection.container_selections.entries[1].text);
         EXPECT_STREQ("abcd", selection.container_selections.entries[2].text);
         EXPECT_TRUE(opt.process_extras);
         EXPECT_FALSE(opt.show_container);
       }},
      {{"--show-container", "-p1"},
       3,
       "",
       [] {
         EXPECT_TRUE(opt.show_container);
         EXPECT_TRUE(opt.process_extras);
         EXPECT_EQ(0, selection.container_selections.count);
       }},
      {{"-p1"}, 2, "", [] { EXPECT_FALSE(opt.process_extras); }},
      // -w does not silence the -S warning.
      {{"-w", "-S0"},
       3,
       "vexa: WARNING: -S time (0) changed to 2\n",
       [] { EXPECT_EQ(2, opt.timeout); }},
      // A next word without digits is a name, and the time-out the default.
      {{"-S30", "-S", "x"}, 3, "", [] { EXPECT_EQ(15, opt.timeout); }},
      {{"-S", "--", "x"}, 3, "", [] { EXPECT_EQ(15, opt.timeout); }},
      {{"-r5m%T"},
       2,
       "",
       [] {
         // Digits directly after -r are the interval and m starts the marker format, so 5m%T
         // splits into 5 and %T.
         EXPECT_EQ(5, opt.repeat_interval);
         ASSERT_NE(nullptr, opt.marker_format);
         EXPECT_STREQ("%T", opt.marker_format);
         // %T prints eight characters, such as 12:34:56, so 25 bytes hold the marker and its
         // terminating NUL.
         EXPECT_GE(opt.marker_size, 3 * 8 + 1);
         EXPECT_FALSE(opt.until_no_files);
       }},
      {{"-r", "5"},
       3,
       "",
       [] {
         EXPECT_EQ(5, opt.repeat_interval);
         EXPECT_EQ(nullptr, opt.marker_format);
       }},
      {{"+r"},
       2,
       "",
       [] {
         // Without a number the interval is 15. The + prefix also sets until_no_files, which the -
         // form above leaves off.
         EXPECT_EQ(15, opt.repeat_interval);
         EXPECT_TRUE(opt.until_no_files);
       }},
      {{"-r0"}, 2, "", [] { EXPECT_EQ(0, opt.repeat_interval); }},
      {{"-o3"},
       2,
       "",
       [] {
         // Digits after -o set only their number. Listing the offset takes a bare -o, as in the
         // next row, where x is no number, stays a name and leaves the digits at 8.
         EXPECT_EQ(3, opt.offset_digits);
         EXPECT_FALSE(opt.list_offset);
       }},
      {{"-o", "x"},
       2,
       "",
       [] {
         EXPECT_EQ(8, opt.offset_digits);
         EXPECT_TRUE(opt.list_offset);
       }},
      // After the digits the scan goes on with the rest of the word.
      {{"-o3s"},
       2,
       "",
       [] {
         EXPECT_EQ(3, opt.offset_digits);
         EXPECT_TRUE(opt.list_size);
       }},
      {{"-s", "TCP:LISTEN"},
       3,
       "",
       [] {
         // A next word of the form protocol:state makes -s a TCP state selection instead of a
         // request for sizes. The word is consumed, hence index 3.
         EXPECT_FALSE(opt.list_size);
         ASSERT_NE(nullptr, selection.tcp_states.include);
         EXPECT_EQ(1, selection.tcp_states.include[tcp_slot("LISTEN")]);
         EXPECT_EQ(1, selection.tcp_states.include_count);
       }},
      {{"-s"}, 2, "", [] { EXPECT_TRUE(opt.list_size); }},
      {{"-sTCP:LISTEN", "-o"},
       3,
       "",
       [] {
         // Since -s carries a state here, list_size stays off and -o doesn't clash with it; a
         // plain -s together with -o is refused.
         EXPECT_TRUE(opt.list_offset);
         EXPECT_FALSE(opt.list_size);
       }},
      {{"-F", "pcn"},
       3,
       "",
       [] {
         // m is selected although "pcn" doesn't name it. Fields end in a newline here; the 0 in
         // the next row changes that.
         EXPECT_TRUE(opt.fields);
         for (char id : std::string("pcnm")) EXPECT_TRUE(field_selected(id)) << id;
         for (char id : std::string("fatG0")) EXPECT_FALSE(field_selected(id)) << id;
         EXPECT_EQ('\n', field_output.terminator);
       }},
      {{"-F0"},
       2,
       "",
       [] {
         // 0 sets the terminator to NUL and names no field, so a default set applies: f and G are
         // in it, r is not.
         EXPECT_EQ('\0', field_output.terminator);
         EXPECT_TRUE(field_selected('f'));
         EXPECT_TRUE(field_selected('G'));
         EXPECT_FALSE(field_selected('r'));
         EXPECT_TRUE(opt.flags_hex);
       }},
      {{"-F", "-p", "1"},
       4,
       "",
       [] {
         // -F can take its letters from the next word, but -p is not eaten as a field list: the
         // scan goes on and reads 1 as a process ID.
         EXPECT_TRUE(field_selected('n'));
         EXPECT_EQ('\n', field_output.terminator);
         EXPECT_EQ(1, selection.pid_selections.count);
       }},
      // A field's setting can be turned off again by a later option.
      {{"-FT", "-T"}, 3, "", [] { EXPECT_EQ(0, opt.tcp_info); }},
      {{"-T"}, 2, "", [] { EXPECT_EQ(0, opt.tcp_info); }},
      {{"+T"}, 2, "", [] { EXPECT_EQ(settings::tcp_info_state, opt.tcp_info); }},
      {{"-Tqs"},
       2,
       "",
       [] { EXPECT_EQ(settings::tcp_info_queues | settings::tcp_info_state, opt.tcp_info); }},
      {{"-Tq"}, 2, "", [] { EXPECT_EQ(settings::tcp_info_queues, opt.tcp_info); }},
      {{"-X", "-X"}, 3, "", [] { EXPECT_FALSE(opt.skip_tcp_udp); }},
      {{"-XX", "-X"}, 3, "", [] { EXPECT_TRUE(opt.skip_tcp_udp); }},
      {{"--", "-p"}, 2, "", [] { EXPECT_EQ(0, selection.pid_selections.count); }},
      {{"++", "-p"}, 2, "", [] { EXPECT_EQ(0, selection.pid_selections.count); }},
      {{"--", "--help"}, 2, "", [] { EXPECT_FALSE(opt.help); }},
      {{"-", "-p"}, 1, "", [] { EXPECT_EQ(0, selection.pid_selections.count); }},
      {{"name", "-p", "1"}, 1, "", [] { EXPECT_EQ(0, selection.pid_selections.count); }},
      {{"+c", "15"}, 3, "", [] { EXPECT_EQ(15, opt.cmd_width); }},
      {{"+c0"}, 2, "", [] { EXPECT_EQ(0, opt.cmd_width); }},
      {{"+L3"},
       2,
       "",
       [] {
         // A threshold above 0 also sets sel_nlink, so it selects as well as lists; +L0 and a bare
         // +L only turn the listing on.
         EXPECT_TRUE(opt.list_nlink);
         EXPECT_EQ(3, opt.nlink_threshold);
         EXPECT_TRUE(selection.flags & sel_nlink);
       }},
      {{"+L0"},
       2,
       "",
       [] {
         EXPECT_TRUE(opt.list_nlink);
         EXPECT_EQ(0, opt.nlink_threshold);
         EXPECT_FALSE(selection.flags & sel_nlink);
       }},
      {{"+L", "-L"},
       3,
       "",
       [] {
         EXPECT_FALSE(opt.list_nlink);
         EXPECT_FALSE(selection.flags & sel_nlink);
       }},
      // A later +L or -L replaces the threshold, and the selection by it.
      {{"+L3", "-L"},
       3,
       "",
       [] {
         EXPECT_FALSE(opt.list_nlink);
         EXPECT_FALSE(selection.flags & sel_nlink);
       }},
      {{"+L3", "+L"},
       3,
       "",
       [] {
         EXPECT_TRUE(opt.list_nlink);
         EXPECT_EQ(0, opt.nlink_threshold);
         EXPECT_FALSE(selection.flags & sel_nlink);
       }},
      {{"+L3", "+L0"}, 3, "", [] { EXPECT_FALSE(selection.flags & sel_nlink); }},
      {{"-g"},
       2,
       "",
       [] {
         EXPECT_TRUE(opt.show_pgid);
         EXPECT_EQ(0, selection.pgid_selections.count);
       }},
      {{"-g", "-p", "7"},
       4,
       "",
       [] {
         // The word after the bare -g is an option, so no group is selected and 7 goes to -p.
         EXPECT_TRUE(opt.show_pgid);
         EXPECT_EQ(0, selection.pgid_selections.count);
         ASSERT_EQ(1, selection.pid_selections.count);
         EXPECT_EQ(7, selection.pid_selections.entries[0].id);
       }},
      {{"-g3,^4"}, 2, "", [] { EXPECT_EQ(2, selection.pgid_selections.count); }},
      {{"-i"},
       2,
       "",
       [] {
         EXPECT_TRUE(selection.inet_requested);
         EXPECT_EQ(0, selection.inet_version);
       }},
      {{"-K"},
       2,
       "",
       [] {
         EXPECT_TRUE(opt.tasks);
         EXPECT_TRUE(selection.flags & sel_task);
       }},
      {{"+m"}, 2, "", [] { EXPECT_TRUE(opt.mount_supp_create); }},
      {{"+m", "/tmp/supp"},
       3,
       "",
       [] {
         EXPECT_FALSE(opt.mount_supp_create);
         EXPECT_STREQ("/tmp/supp", opt.mount_supp_path);
       }},
      {{"+m", "-n"},
       3,
       "",
       [] {
         // -n is an option and not a path, so this counts as +m without a value, and -n itself
         // still takes effect.
         EXPECT_TRUE(opt.mount_supp_create);
         EXPECT_FALSE(opt.host_names);
       }},
      {{"-nP", "+n"},
       3,
       "",
       [] {
         // -nP turns both name settings off and +n turns only the first back on: the last mention
         // of a letter decides.
         EXPECT_TRUE(opt.host_names);
         EXPECT_FALSE(opt.port_names);
       }},
      {{"-O", "-w", "-t"},
       4,
       "",
       [] {
         EXPECT_TRUE(opt.no_overhead);
         EXPECT_TRUE(opt.no_warnings);
         EXPECT_TRUE(opt.terse);
       }},
      {{"-t", "+w"}, 3, "", [] { EXPECT_FALSE(opt.no_warnings); }},
      {{"-abKlNRUV"},
       2,
       "",
       [] {
         // Eight letters in one word turn on eight settings. K is followed by l here, and l is
         // still read as a letter of its own.
         EXPECT_TRUE(opt.and_selections && opt.avoid_blocking && opt.tasks && opt.numeric_uid &&
                     opt.nfs && opt.show_ppid && opt.unix_only && opt.verbose);
       }},
      // A prefix stays in force for every letter of its word.
      {{"+aP"},
       2,
       "",
       [] {
         EXPECT_TRUE(opt.and_selections);
         EXPECT_TRUE(opt.port_names);
       }},
      {{"+f"}, 2, "", [] { EXPECT_EQ(name_scope::file_systems, opt.name_mode); }},
      // -f before a name: the name is not taken as file-structure letters.
      {{"-f", "/tmp"}, 2, "", [] { EXPECT_EQ(name_scope::files, opt.name_mode); }},
      {{"+f", "g"},
       3,
       "",
       [] {
         // A letter after +f changes the name mode from file_systems to either, and g asks for the
         // flags as letters, not in hex.
         EXPECT_EQ(name_scope::either, opt.name_mode);
         EXPECT_TRUE(opt.show_file_flags);
         EXPECT_FALSE(opt.flags_hex);
         EXPECT_TRUE(opt.file_flags_letters);
       }},
      {{"+fG", "-fg"},
       3,
       "",
       [] {
         // The later -fg undoes both the flag display and the hex form that +fG asked for.
         EXPECT_FALSE(opt.show_file_flags);
         EXPECT_FALSE(opt.flags_hex);
       }},
      {{"-c", "ab,c"},
       3,
       "",
       [] {
         // A comma doesn't split a command name: the whole of ab,c is one inclusion.
         ASSERT_NE(nullptr, selection.command_names.head);
         EXPECT_STREQ("ab,c", selection.command_names.head->text);
         EXPECT_EQ(1, selection.command_names.inclusions);
       }},
      {{"-c/^ab/i"}, 2, "", [] { EXPECT_EQ(1, selection.command_regexes.count); }},
      {{"-c^/x/"},
       2,
       "",
       [] {
         // With ^ in front, the slashes no longer mark a regex as they do in -c/^ab/i; the text
         // becomes a plain name to exclude.
         EXPECT_EQ(0, selection.command_regexes.count);
         EXPECT_EQ(1, selection.command_names.exclusions);
       }},
      {{"-d0-2,cwd"}, 2, "", [] { EXPECT_EQ(fd_list_kind::include, selection.fd_list_mode); }},
      // --json is a whole word; it asks the collectors for the extras.
      {{"-n", "--json", "f"},
       3,
       "",
       [] {
         // --json takes no value, so f is left as a name and not read as field letters. The -n
         // before it stays in force.
         EXPECT_TRUE(opt.json);
         EXPECT_TRUE(opt.process_extras);
         EXPECT_FALSE(opt.fields);
         EXPECT_FALSE(opt.host_names);
       }},
      {{"--", "--json"},
       2,
       "",
       [] {
         EXPECT_FALSE(opt.json);
         EXPECT_FALSE(opt.process_extras);
       }},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    scan_result r = scan(c.args);
    EXPECT_EQ(-1, r.status);
    EXPECT_EQ(c.index, r.index);
    EXPECT_EQ(c.err, r.err);
    // Skipped when the scan was refused: the jump out of the scanner can leave the settings half
    // done, and checking them would only add noise.
    if (r.status == -1) c.check();
  }
}

// Refused command lines: every diagnostic comes first, then the usage and
// the hint once, and the status is 1.
TEST(OptionsScan, RefusedLines) {
  struct Case {
    std::vector<std::string> args;
    const char* diagnostics;  // standard error before the usage, exactly
  };
  // The scan goes on after an error, so -p x -j -L3 gives three messages in command-line order,
  // and -xfz reports z before the missing +d or +D. The command name with blanks has 9 letters and
  // 8 separators, 17 characters in all; the length counts these, not the longer escaped form in
  // the message. The row with -w and +d prints no diagnostic, yet the line is still refused with
  // the usage and status 1.
  const Case cases[] = {
      {{"-j"}, "vexa: illegal option character: j\n"},
      {{"-:"}, "vexa: colon is an illegal option character.\n"},
      {{"-aj:b"},
       "vexa: illegal option character: j\n"
       "vexa: colon is an illegal option character.\n"},
      {{"-s", "-o"}, "vexa: -o and -s are mutually exclusive\n"},
      {{"-c^sh", "-csh"}, "vexa: -c^sh and -csh conflict.\n"},
      {{"-s", "tcp:LISTEN,^listen"}, "vexa: can't include and exclude TCP state: LISTEN\n"},
      {{"+c", "16"}, "vexa: +c 16 > what system provides (15)\n"},
      {{"+c", "x"}, "vexa: +c not followed by width number\n"},
      {{"+c"}, "vexa: +c not followed by width number\n"},
      {{"-L3"}, "vexa: no number may follow -L\n"},
      {{"-D", "x"}, "vexa: unsupported option: -D\n"},
      {{"-m"}, "vexa: -m not supported\n"},
      {{"-F", "pq9"}, "vexa: unknown field: q\nvexa: unknown field: 9\n"},
      {{"-F", "-t"}, "vexa: -F and -t are mutually exclusive\n"},
      {{"--json", "-F"}, "vexa: --json and -F are mutually exclusive\n"},
      {{"-Fpcn", "--json"}, "vexa: --json and -F are mutually exclusive\n"},
      {{"-t", "--json"}, "vexa: --json and -t are mutually exclusive\n"},
      {{"--json", "-F", "-t"},
       "vexa: -F and -t are mutually exclusive\n"
       "vexa: --json and -F are mutually exclusive\n"
       "vexa: --json and -t are mutually exclusive\n"},
      {{"-F", "-r1m%n"}, "vexa: %n illegal in -r m<fmt> when -F has been specified: \"%n\"\n"},
      {{"-r", "m"}, "vexa: illegal <fmt>: \"\"\n"},
      {{"-Tqx"}, "vexa: unsupported TCP/TPI info selection: x\n"},
      {{"-x"}, "vexa: -x must accompany +d or +D\n"},
      // A +d or +D without a directory is the walk's own refusal.
      {{"+D"}, "vexa: +d not followed by a directory path\n"},
      {{"-x", "+d", "--"},
       "vexa: +d not followed by a directory path\n"
       "vexa: -x must accompany +d or +D\n"},
      {{"-w", "+d"}, ""},
      {{"-xfz"},
       "vexa: unknown cross-over option: z\n"
       "vexa: -x must accompany +d or +D\n"},
      {{"+fgx"}, "vexa: unknown file struct option: x\n"},
      {{"-c", "abcdefghijklmnop"},
       "vexa: \"-c abcdefghijklmnop\" length (16) > what system provides "
       "(15)\n"},
      {{"-c", "a b\tc d e f g h i"},
       "vexa: \"-c a\\x20b\\tc\\x20d\\x20e\\x20f\\x20g\\x20h\\x20i\" length "
       "(17) > what system provides (15)\n"},
      {{"-c"}, "vexa: missing -c option value\n"},
      {{"-c", "-p"}, "vexa: missing -c option value\n"},
      {{"-p"}, "vexa: no process ID specified\n"},
      {{"--container"}, "vexa: no container ID or name specified\n"},
      {{"--container="}, "vexa: no container ID or name specified\n"},
      {{"--container=abcd,,ef01"}, "vexa: an empty container ID or name in: abcd,,ef01\n"},
      {{"--container=,"}, "vexa: an empty container ID or name in: ,\n"},
      {{"--containers=abcd"}, "vexa: illegal option character: -\n"},
      {{"-p", "1", "-g", "x"}, "vexa: illegal process group ID: x\n"},
      {{"-u"}, "vexa: no UIDs specified\n"},
      {{"-d"}, "vexa: no file descriptor specified\n"},
      {{"-s", "sctp:x"}, "vexa: unknown -s protocol: \"sctp:x\"\n"},
      // Every error is reported, not only the first.
      {{"-p", "x", "-j", "-L3"},
       "vexa: illegal process ID: x\n"
       "vexa: illegal option character: j\n"
       "vexa: no number may follow -L\n"},
      // -S1 is only a warning, but the scan still fails for -j.
      {{"-S1j"},
       "vexa: WARNING: -S time (1) changed to 2\n"
       "vexa: illegal option character: j\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    scan_result r = scan(c.args);
    EXPECT_EQ(1, r.status);
    std::string want = c.diagnostics;
    // Has to come before the substr calls: substr throws when its start lies past the end, as it
    // would if less than want was printed.
    ASSERT_GE(r.err.size(), want.size()) << r.err;
    EXPECT_EQ(want, r.err.substr(0, want.size()));
    std::string rest = r.err.substr(want.size());
    // The usage starts with "vexa " and a diagnostic with "vexa:", so a hit at 0 shows that no
    // unlisted message stands between want and the usage.
    EXPECT_EQ(0u, rest.find("vexa ")) << rest;
    // Searches the whole output and restarts one character past each hit, so a usage printed twice
    // would count 2 and fail.
    EXPECT_EQ(1u, [&] {
      size_t n = 0;
      for (size_t p = 0; (p = r.err.find(" usage: ", p)) != std::string::npos; ++p) ++n;
      return n;
    }());
    // The hint has to be the very end of the output; nothing may follow it.
    EXPECT_EQ(hint, rest.substr(rest.size() - strlen(hint)));
  }
}

// The scanner can be run again and again in one process.
TEST(OptionsScan, RepeatedScansStartFresh) {
  // Fills the process, command, descriptor and TCP state selections and gives -X. Its own result
  // is not looked at; what matters is that none of it shows after the next scan.
  scan({"-p", "1", "-c", "sh", "-d", "3", "-s", "tcp:LISTEN", "-X"});
  scan_result r = scan({"-p", "2"});
  EXPECT_EQ(-1, r.status);
  // Were the first scan's ID still there, the count would be 2.
  ASSERT_EQ(1, selection.pid_selections.count);
  EXPECT_EQ(2, selection.pid_selections.entries[0].id);
  EXPECT_EQ(nullptr, selection.command_names.head);
  EXPECT_EQ(nullptr, selection.fd_selections);
  EXPECT_EQ(0, selection.tcp_states.include_count);
  EXPECT_FALSE(opt.skip_tcp_udp);
}
