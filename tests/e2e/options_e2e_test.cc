// The command line end to end: malformed values end with their diagnostic,
// the usage and status 1 and list nothing; the ID, command, descriptor and
// state selections choose exactly the helper processes and files they name.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

const char hint[] = "Use the ``-h'' option to get more help information.\n";

std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

// The process group of a process, from its stat line.
std::string pgid_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  size_t close = line.rfind(')');
  std::vector<std::string> w = e2e::words(line.substr(close + 2));
  return w.size() > 2 ? w[2] : "";
}

std::set<std::string> pids(const std::vector<e2e::row>& rows) {
  std::set<std::string> s;
  for (const e2e::row& r : rows) s.insert(r.at("PID"));
  return s;
}

std::set<std::string> fds(const std::vector<e2e::row>& rows) {
  std::set<std::string> s;
  for (const e2e::row& r : rows) {
    // The number or name without its mode characters (3u -> 3).
    std::string fd = r.at("FD");
    size_t digits = 0;
    while (digits < fd.size() && isdigit(static_cast<unsigned char>(fd[digits]))) ++digits;
    s.insert(digits ? fd.substr(0, digits) : fd.substr(0, 3));
  }
  return s;
}

}  // namespace

TEST(OptionsE2E, MalformedValuesListNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* first;  // the first diagnostic line, or none to skip it
  };
  const Case cases[] = {
      {{"-p", "12x"}, "vexa: illegal process ID: 12x\n"},
      {{"-g", "1,x"}, "vexa: illegal process group ID: 1,x\n"},
      {{"-p", "1,^1"}, "vexa: PID 1 has been included and excluded.\n"},
      {{"-u", "no-such-user-zq"}, "vexa: can't get UID for no-such-user-zq\n"},
      {{"-c", "/a(/"}, nullptr},
      {{"-c", "/ab"}, "vexa: regexp doesn't end with '/': /ab\n"},
      {{"-c", "/ab/bx"}, "vexa: b and x regexp modifiers conflict: /ab/bx\n"},
      {{"-c", "averyveryverylongname"}, nullptr},
      {{"-d", "2-2"}, "vexa: -d FD range's low >= its high: 2-2\n"},
      {{"-d", "4", "-d", "^3"}, "vexa: exclude in an include -d list: ^3\n"},
      {{"-s", "tcp:NOPE"}, "vexa: unknown TCP state name: NOPE\n"},
      {{"-s", "UDP:x"}, "vexa: no UDP state names available: UDP:x\n"},
      {{"-s", "-o"}, "vexa: -o and -s are mutually exclusive\n"},
      {{"-r", "m"}, "vexa: illegal <fmt>: \"\"\n"},
      {{"+c", "16"}, "vexa: +c 16 > what system provides (15)\n"},
      {{"-L3"}, "vexa: no number may follow -L\n"},
      {{"-j"}, "vexa: illegal option character: j\n"},
      {{"-:"}, "vexa: colon is an illegal option character.\n"},
      {{"-x"}, "vexa: -x must accompany +d or +D\n"},
      {{"-F", "-t"}, "vexa: -F and -t are mutually exclusive\n"},
      {{"--json", "-F"}, "vexa: --json and -F are mutually exclusive\n"},
      {{"-t", "--json"}, "vexa: --json and -t are mutually exclusive\n"},
      {{"-Fq"}, "vexa: unknown field: q\n"},
      {{"-T", "z"}, "vexa: unsupported TCP/TPI info selection: z\n"},
      {{"-i", "bogus:1"}, nullptr},
      {{"-e", "relative"}, nullptr},
      {{"-D", "x"}, "vexa: unsupported option: -D\n"},
      {{"-m"}, "vexa: -m not supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    e2e::run_result r = e2e::run_vexa(c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    if (c.first) {
      EXPECT_EQ(0u, r.err.find(c.first)) << r.err;
    }
    EXPECT_NE(std::string::npos, r.err.find("\n usage: [-?ab")) << r.err;
    ASSERT_GE(r.err.size(), strlen(hint));
    EXPECT_EQ(hint, r.err.substr(r.err.size() - strlen(hint)));
  }
}

// A -c expression is compiled once the options have been read: -h and a
// usage error answer without waiting for it, and one that takes longer than
// -S to compile is refused. +m after a name that cannot be examined fails
// as the name does without it; -b's refused stat names its path escaped.
TEST(OptionsE2E, LateRegexpsMountSupplementAndAvoidedStat) {
  const std::string slow = "/.{1,1000}{1,1000}/";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a text stderr holds
    int within;       // seconds the run may take
  };
  const Case cases[] = {
      {{"-h", "-c", slow}, 0, "", 5},
      {{"-j", "-c", slow}, 1, "vexa: illegal option character: j\n", 5},
      {{"-S", "2", "-c", slow},
       1,
       "vexa: -c regexp not compiled within 2 seconds (-S): " + slow + "\n",
       30},
      {{"+m", "--", "/nonexistent", "//"}, 1, "vexa: status error on /nonexistent: ", 30},
      {{"-b", "/nonexistent\x1b[2J"},
       1,
       "vexa: avoiding stat(/nonexistent^[[2J): -b was specified.\n",
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    e2e::run_options o;
    o.timeout_seconds = c.within;
    e2e::run_result r = e2e::run_program(e2e::vexa_path(), c.args, o);
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
  }
}

TEST(OptionsE2E, HelpVersionAndFieldListStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* contains;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Defaults in parentheses;"},
      {{"-?"}, 0, "  -?|-h list help"},
      {{"-v"}, 0, "vexa version information:\n    revision: "},
      {{"-F?"}, 0, "vexa:\tID    field description\n"},
      {{"-j", "-F?"}, 1, "\t 0    (zero) use NUL field terminator instead of NL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    e2e::run_result r = e2e::run_vexa(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.contains)) << r.err;
  }
}

// Two helpers with their own command names.
class OptionsSelect : public testing::Test {
 protected:
  e2e::tmpdir dir;
  // Unique among the helpers of tests running at the same time: the '_'
  // ends the PID, so no other PID's names begin with these.
  std::string id = std::to_string(getpid()) + "_";
  std::string alpha = "oA" + id + "a";
  std::string beta = "oB" + id + "22";
  e2e::helper a{{"comm,name=" + alpha, "file,mode=r,create,path=" + dir.path("a"),
                 "file,mode=w,create,path=" + dir.path("b"), "pipe"}};
  e2e::helper b{{"comm,name=" + beta, "tcp-listen,addr=127.0.0.1"}};

  // The rows of a run that must succeed.
  std::vector<e2e::row> listed(const std::vector<std::string>& args, int status = 0) {
    e2e::run_result r = e2e::run_vexa(args);
    EXPECT_EQ(status, r.status) << join(args) << "\n" << r.err;
    return e2e::parse_columns(r.out);
  }
};

TEST_F(OptionsSelect, ProcessesByIdCommandAndUser) {
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  const std::string pa = a.pid_text(), pb = b.pid_text();
  // The helpers run as this test's user.
  const std::string my_uid = std::to_string(geteuid());
  const passwd* my_pw = getpwuid(geteuid());
  const std::string my_login = my_pw ? my_pw->pw_name : my_uid;
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> want;  // PIDs listed
  };
  const Case cases[] = {
      {{"-p", pa}, {pa}},
      {{"-p", pa + "," + pb}, {pa, pb}},
      {{"-p", pa, "-p", pb}, {pa, pb}},
      {{"-c", alpha}, {pa}},
      {{"-c", "oA" + id}, {pa}},  // a prefix selects
      {{"-c", "/^o[AB]" + id + "/"}, {pa, pb}},
      {{"-c", "/^OB" + id + "2+$/i"}, {pb}},
      {{"-c", "/^o[AB]" + id + "/x"}, {pa, pb}},
      // OR across kinds, AND with -a.
      {{"-p", pa, "-c", beta}, {pa, pb}},
      {{"-a", "-p", pb, "-c", beta}, {pb}},
      // Exclusions remove what another selection would list.
      {{"-p", pa + "," + pb, "-c", "^" + alpha}, {pb}},
      {{"-c", "/^o[AB]" + id + "/", "-p", "^" + pa}, {pb}},
      {{"-a", "-p", pa, "-u", my_uid}, {pa}},
      {{"-a", "-p", pa, "-u", my_login}, {pa}},
      {{"-a", "-p", pa, "-g", pgid_of(a.pid())}, {pa}},
      {{"-a", "-p", pa + "," + pb, "-d", "3"}, {pa, pb}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    std::vector<e2e::row> rows = listed(c.args);
    EXPECT_EQ(c.want, pids(rows));
  }
  // In basic syntax '+' is an ordinary character: nothing matches.
  std::vector<e2e::row> none = listed({"-c", "/^oB" + id + "2+$/b"}, 1);
  EXPECT_TRUE(none.empty());
  // -a with selections that no single process meets lists nothing.
  EXPECT_TRUE(listed({"-a", "-p", pa, "-c", beta}, 1).empty());
}

TEST_F(OptionsSelect, DescriptorsAndColumns) {
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  const std::string pa = a.pid_text();
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> want;  // descriptors listed (numbers or names)
  };
  const Case cases[] = {
      {{"-a", "-p", pa, "-d", "3"}, {"3"}},
      {{"-a", "-p", pa, "-d", "3-5"}, {"3", "4", "5"}},
      {{"-a", "-p", pa, "-d", "cwd,4"}, {"cwd", "4"}},
      {{"-a", "-p", pa, "-d", "^0-2,^cwd,^rtd,^txt,^mem,^5"}, {"3", "4", "6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    EXPECT_EQ(c.want, fds(listed(c.args)));
  }
  // -R shows the parent (this test), -g the group, -l the UID as a number.
  std::vector<e2e::row> rows = listed({"-a", "-p", pa, "-R", "-g", "-l", "-d", "3"});
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(std::to_string(getpid()), rows[0]["PPID"]);
  EXPECT_EQ(pgid_of(a.pid()), rows[0]["PGID"]);
  EXPECT_EQ(std::to_string(geteuid()), rows[0]["USER"]);
}

TEST_F(OptionsSelect, StatesAndOptionsAfterDashDash) {
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  const std::string pb = b.pid_text();
  std::vector<e2e::row> rows = listed({"-a", "-p", pb, "-i", "-s", "TCP:LISTEN"});
  ASSERT_EQ(1u, rows.size());
  EXPECT_NE(std::string::npos, rows[0]["NAME"].find("(LISTEN)")) << rows[0]["NAME"];
  EXPECT_EQ("SIZE/OFF", [&] {
    e2e::run_result r = e2e::run_vexa({"-a", "-p", pb, "-i", "-s", "TCP:LISTEN"});
    std::vector<std::string> w = e2e::words(e2e::lines(r.out).at(0));
    return w.size() > 6 ? w[6] : "";
  }());
  EXPECT_TRUE(listed({"-a", "-p", pb, "-i", "-s", "TCP:^LISTEN"}, 1).empty());
}

TEST_F(OptionsSelect, NotLocatedReports) {
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  const std::string pa = a.pid_text(), pb = b.pid_text();
  struct Case {
    std::vector<std::string> args;
    const char* report;  // the -V line on standard output
  };
  const Case cases[] = {
      {{"-p", pa + ",2147483646"}, "vexa: process ID not located: 2147483646\n"},
      {{"-g", "2147483646"}, "vexa: process group ID not located: 2147483646\n"},
      {{"-p", pa, "-u", "3999999999"}, "vexa: user ID not located: 3999999999\n"},
      {{"-p", pa, "-c", "nosuchzq"}, "vexa: command not located: nosuchzq\n"},
      {{"-p", pa, "-c", "/^nosuchzq/"}, "vexa: no command found for regex: "},
      {{"-a", "-p", pb, "-i", "-s", "TCP:CLOSING"}, "vexa: TCP state not located: CLOSING\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    e2e::run_result quiet = e2e::run_vexa(c.args);
    EXPECT_EQ(1, quiet.status) << quiet.err;
    EXPECT_EQ(std::string::npos, quiet.out.find("not located"));
    std::vector<std::string> verbose = c.args;
    verbose.insert(verbose.begin(), "-V");
    e2e::run_result r = e2e::run_vexa(verbose);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.report)) << r.out;
    EXPECT_EQ(std::string::npos, r.err.find(c.report));
  }
  // Everything found: status 0 and no report even with -V.
  e2e::run_result r = e2e::run_vexa({"-V", "-p", pa, "-c", alpha});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("not located"));
}

TEST_F(OptionsSelect, UsersByNameAndNumberUnprivileged) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root to change user";
  struct passwd* pw = getpwuid(65534);
  if (!pw) GTEST_SKIP() << "no user 65534";
  e2e::helper n({"user,uid=65534", "pipe"});
  ASSERT_TRUE(n.ok()) << n.error();
  const std::string pn = n.pid_text();
  struct Case {
    std::vector<std::string> args;
    int status;
    bool listed;
  };
  const Case cases[] = {
      {{"-a", "-p", pn, "-u", "65534"}, 0, true},
      {{"-a", "-p", pn, "-u", pw->pw_name}, 0, true},
      {{"-a", "-p", pn, "-u", "^65534"}, 1, false},
      // Both are located (UID 0 by other processes), yet none meets both.
      {{"-a", "-p", pn, "-u", "0"}, 0, false},
  };
  e2e::run_options as_nobody;
  as_nobody.uid = 65534;
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    for (const e2e::run_options& o : {e2e::run_options{}, as_nobody}) {
      e2e::run_result r = e2e::run_vexa(c.args, o);
      EXPECT_EQ(c.status, r.status) << r.err;
      EXPECT_EQ(c.listed, !e2e::rows_of(e2e::parse_columns(r.out), n.pid()).empty()) << r.out;
    }
  }
}
