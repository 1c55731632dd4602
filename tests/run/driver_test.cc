// The driver as a whole: start-up with closed or inherited descriptors, the
// exit status and the not-located report, the repeat loop's markers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "output/output.h"
#include "run/run.h"

namespace {

// Runs vexa through a shell that first applies redir and then execs vexa
// with args, so that "$$" in args is vexa's own PID.
e2e::run_result shell_vexa(const std::string& redir, const std::string& args,
                           const e2e::run_options& o = {}) {
  std::string cmd = "exec " + redir + " '" + e2e::vexa_path() + "' " + args;
  return e2e::run_program("/bin/sh", {"-c", cmd}, o);
}

TEST(DriverStartUp, ClosedStandardDescriptorsGetDevNull) {
  e2e::run_result r = shell_vexa("0<&- 2>&-", "-a -p $$ -d 0-2");
  ASSERT_EQ(0, r.status) << r.out;
  std::vector<e2e::row> rows = e2e::parse_columns(r.out);
  ASSERT_EQ(3u, rows.size()) << r.out;
  EXPECT_EQ("0u", rows[0].at("FD"));
  EXPECT_EQ("/dev/null", rows[0].at("NAME"));
  EXPECT_EQ("1w", rows[1].at("FD"));
  EXPECT_EQ("2u", rows[2].at("FD"));
  EXPECT_EQ("/dev/null", rows[2].at("NAME"));

  // With standard output closed too, the run still succeeds.
  e2e::run_options closed;
  closed.close_stdout = true;
  closed.close_stdin = true;
  closed.close_stderr = true;
  EXPECT_EQ(0, e2e::run_vexa({"-p", "1"}, closed).status);
}

TEST(DriverStartUp, InheritedDescriptorsAreClosed) {
  e2e::run_options o;
  o.extra_fds = 400;
  o.extra_fd_base = 3;
  e2e::run_result r = shell_vexa("", "-a -p $$ -d 3-1000", o);
  // vexa's own directory stream on /proc is there, the inherited ones not.
  EXPECT_NE(std::string::npos, r.out.find(" /proc\n")) << r.out;
  for (const e2e::row& row : e2e::parse_columns(r.out))
    EXPECT_NE("/dev/null", row.at("NAME")) << row.at("FD");
}

TEST(DriverExit, StatusAndNotLocatedReport) {
  e2e::helper h({"pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* err;
    int status;
  };
  const std::string gone = "999999999";
  const Case cases[] = {
      {{"-p", h.pid_text()}, "COMMAND", "", 0},
      {{"-p", gone}, "", "", 1},
      {{"-V", "-p", gone}, "vexa: process ID not located: 999999999\n", "", 1},
      {{"-V", "-p", h.pid_text() + "," + gone}, "vexa: process ID not located: 999999999\n", "", 1},
      {{"-V", "-p", "^" + h.pid_text(), "-g", gone},
       "vexa: process group ID not located: 999999999\n",
       "",
       1},
      {{"-V", "-c", "no_such_cmd_x", "-p", h.pid_text()},
       "vexa: command not located: no_such_cmd_x\n",
       "",
       1},
      {{"-V", "-c", "/^zz_none$/", "-p", h.pid_text()},
       "vexa: no command found for regex: ^zz_none$\n",
       "",
       1},
      {{"-V", "-u", "4000001", "-p", h.pid_text()}, "vexa: user ID not located: 4000001\n", "", 1},
      {{"-V", "-N", "-a", "-p", h.pid_text()}, "vexa: no NFS files located\n", "", 1},
      {{"-a"}, "", "vexa: no select options to AND via -a\n", 1},
      {{"+r", "1", "-p", gone}, "", "", 1},
      // +r0 is a single pass; it listed something, so the status is 0.
      {{"+r0", "-p", h.pid_text()}, "COMMAND", "", 0},
      {{"+r0", "-p", gone}, "", "", 1},
      {{"-t", "-p", h.pid_text()}, "", "", 0},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    e2e::run_result r = e2e::run_vexa(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    if (*c.out) {
      EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    } else if (c.args[0] != "-t") {
      EXPECT_EQ("", r.out);
    }
    if (*c.err) {
      EXPECT_EQ(0u, r.err.find(c.err)) << r.err;
    }
  }
  EXPECT_EQ(h.pid_text() + "\n", e2e::run_vexa({"-t", "-p", h.pid_text()}).out);
}

// Starts a process that ends by itself after about a second.
pid_t start_short_lived() {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(DriverRepeat, MarkersUntilNothingIsListed) {
  struct Case {
    std::vector<std::string> extra;
    std::string marker;
  };
  const Case cases[] = {
      {{"+r1"}, "=======\n"},
      {{"+r1m<%Y>"}, "<"},
      {{"-F", "pf", "+r1"}, "m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    pid_t pid = start_short_lived();
    ASSERT_GT(pid, 0);
    std::vector<std::string> args = c.extra;
    args.push_back("-p");
    args.push_back(std::to_string(pid));
    e2e::run_options o;
    o.timeout_seconds = 20;
    e2e::run_result r = e2e::run_vexa(args, o);
    int st;
    waitpid(pid, &st, 0);
    // At least one pass listed the process, so the status is 0.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.marker)) << r.out;
  }
}

TEST(DriverFormats, MarkerAndNumberFormats) {
  char buf[64];
  size_t n = vexa::format_marker(buf, sizeof(buf), "%%x%%");
  EXPECT_EQ(3u, n);
  EXPECT_STREQ("%x%", buf);
  EXPECT_EQ(0u, vexa::format_marker(buf, sizeof(buf), ""));
  vexa::build_formats();
  vexa::format_number(buf, sizeof(buf), vexa::formats.offset, 18446744073709551615ULL);
  EXPECT_STREQ("0t18446744073709551615", buf);
  vexa::format_number(buf, sizeof(buf), vexa::formats.offset_hex, 0x1234ULL);
  EXPECT_STREQ("0x1234", buf);
  vexa::format_number(buf, sizeof(buf), vexa::formats.size_width, 6, 42ULL);
  EXPECT_STREQ("    42", buf);
}

}  // namespace
