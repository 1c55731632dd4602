#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"
#include "run/run.h"

namespace {

using vexa::opt;

// A scratch directory with a file and a symbolic link to it.
struct Scratch {
  std::string dir, file, link;
};

Scratch make_scratch() {
  std::string tmpl_text = e2e::scratch_template("guard_child_XXXXXX");
  char* tmpl = tmpl_text.data();
  EXPECT_NE(nullptr, mkdtemp(tmpl));
  Scratch s{tmpl, std::string(tmpl) + "/file", std::string(tmpl) + "/link"};
  int fd = open(s.file.c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(0, symlink("file", s.link.c_str()));
  return s;
}

void remove_scratch(const Scratch& s) {
  unlink(s.link.c_str());
  unlink(s.file.c_str());
  rmdir(s.dir.c_str());
}

class GuardChild : public testing::Test {
 protected:
  void SetUp() override {
    vexa::reset_run();
    vexa::reset_guard();
  }
  void TearDown() override {
    vexa::reset_guard();
    vexa::reset_run();
  }
};

bool process_gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

TEST_F(GuardChild, OneChildServesSeveralCalls) {
  Scratch s = make_scratch();
  struct stat want, st;
  ASSERT_EQ(0, stat(s.file.c_str(), &want));

  ASSERT_EQ(0, vexa::guarded_stat(s.link.c_str(), &st));
  EXPECT_EQ(want.st_ino, st.st_ino);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  pid_t child = vexa::guard_child_pid();
  ASSERT_GT(child, 1);
  EXPECT_NE(getpid(), child);

  ASSERT_EQ(0, vexa::guarded_lstat(s.link.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  char buf[4096];
  ASSERT_EQ(4, vexa::doinchild(vexa::call_readlink, s.link.c_str(), buf, sizeof buf));
  EXPECT_EQ("file", std::string(buf, 4));

  // Failures travel back with the child's error number.
  errno = 0;
  EXPECT_EQ(-1, vexa::guarded_stat((s.dir + "/missing").c_str(), &st));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, vexa::doinchild(vexa::call_readlink, s.file.c_str(), buf, sizeof buf));
  EXPECT_EQ(EINVAL, errno);

  EXPECT_EQ(child, vexa::guard_child_pid());
  vexa::stop_child();
  EXPECT_EQ(0, vexa::guard_child_pid());
  EXPECT_TRUE(process_gone(child));
  remove_scratch(s);
}

TEST_F(GuardChild, OverlongPathIsRefusedAndTheChildLivesOn) {
  struct stat st;
  ASSERT_EQ(0, vexa::guarded_stat("/", &st));
  pid_t first = vexa::guard_child_pid();
  ASSERT_GT(first, 1);

  // 4096 bytes plus the NUL is the longest request the child takes: the
  // kernel answers it (the name is too long for it). A longer path never
  // reaches the child and fails the same way, with or without -O.
  std::string longest = "/" + std::string(4095, 'a');
  for (bool direct : {false, true}) {
    opt.no_overhead = direct;
    for (size_t extra : {0u, 1u, 100000u}) {
      SCOPED_TRACE(testing::Message() << "-O " << direct << ", extra " << extra);
      std::string path = longest + std::string(extra, 'b');
      errno = 0;
      EXPECT_EQ(-1, vexa::guarded_stat(path.c_str(), &st));
      EXPECT_EQ(ENAMETOOLONG, errno);
      errno = 0;
      EXPECT_EQ(-1, vexa::guarded_lstat(path.c_str(), &st));
      EXPECT_EQ(ENAMETOOLONG, errno);
      char buf[64];
      errno = 0;
      EXPECT_EQ(-1, vexa::doinchild(vexa::call_readlink, path.c_str(), buf, sizeof buf));
      EXPECT_EQ(ENAMETOOLONG, errno);
      EXPECT_EQ(first, vexa::guard_child_pid());
    }
  }
  EXPECT_FALSE(process_gone(first));
}

TEST_F(GuardChild, ChildKilledBetweenCallsGivesEchildThenRecovers) {
  struct stat st;
  ASSERT_EQ(0, vexa::guarded_stat("/", &st));
  pid_t child = vexa::guard_child_pid();
  ASSERT_EQ(0, kill(child, SIGKILL));
  // Wait until it is dead, leaving it for stop_child to reap.
  siginfo_t info;
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT));
  // The request goes to a closed pipe: a failure, not the end of the run.
  errno = 0;
  EXPECT_EQ(-1, vexa::guarded_stat("/", &st));
  EXPECT_EQ(ECHILD, errno);
  EXPECT_EQ(0, vexa::guard_child_pid());
  EXPECT_TRUE(process_gone(child));
  EXPECT_EQ(0, vexa::guarded_stat("/", &st));
}

// As an ordinary user the child reports the permission error the kernel
// gives that user.
TEST_F(GuardChild, UnprivilegedCallerSeesItsOwnErrors) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an ordinary user";
  Scratch s = make_scratch();  // a 0700 directory owned by root
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    struct stat st;
    errno = 0;
    if (vexa::guarded_stat(s.file.c_str(), &st) != -1 || errno != EACCES) _exit(11);
    if (vexa::guarded_stat("/", &st) != 0) _exit(12);
    vexa::exit_program(0);
  }
  int status;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  remove_scratch(s);
}

// Writes its process ID into the file named by the path, then sleeps far
// past any time-out used here.
int sleeping_adapter(const char* path, char*, int) {
  int fd = open(path, O_WRONLY | O_TRUNC);
  if (fd >= 0) {
    std::string pid = std::to_string(getpid());
    if (write(fd, pid.data(), pid.size()) < 0) _exit(2);
    close(fd);
  }
  sleep(120);
  return 0;
}

pid_t read_pid(const std::string& path) {
  char buf[32] = {};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? static_cast<pid_t>(atoi(buf)) : 0;
}

double seconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

TEST_F(GuardChild, TimeOutReturnsEtimedoutAndRemovesChild) {
  Scratch s = make_scratch();
  struct Case {
    bool no_overhead;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.no_overhead ? "-O" : "child");
    opt.timeout = 2;
    opt.no_overhead = c.no_overhead;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char buf[8];
    errno = 0;
    EXPECT_EQ(-1, vexa::doinchild(sleeping_adapter, s.file.c_str(), buf, sizeof buf));
    EXPECT_EQ(ETIMEDOUT, errno);
    // Well short of the adapter's sleep: the time-out plus stop_child's
    // first wait, with room for a slow machine.
    EXPECT_LT(seconds_since(start), 60.0);
    EXPECT_EQ(0, vexa::guard_child_pid());

    pid_t ran_in = read_pid(s.file);
    if (c.no_overhead) {
      EXPECT_EQ(getpid(), ran_in);
    } else {
      // The general lane's stuck child is interrupted at once and reaped
      // when the pass's children are stopped.
      ASSERT_GT(ran_in, 1);
      EXPECT_NE(getpid(), ran_in);
      vexa::stop_child();
      EXPECT_TRUE(process_gone(ran_in));
    }
    // No alarm left pending and SIGALRM back at its default action.
    EXPECT_EQ(0u, alarm(0));
    struct sigaction sa;
    sigaction(SIGALRM, nullptr, &sa);
    EXPECT_EQ(SIG_DFL, sa.sa_handler);
  }
  // The guard still works afterwards.
  vexa::reset_run();
  struct stat st;
  EXPECT_EQ(0, vexa::guarded_stat("/", &st));
  remove_scratch(s);
}

TEST_F(GuardChild, NoOverheadCallsDirectly) {
  opt.no_overhead = true;
  struct stat want, st;
  ASSERT_EQ(0, stat("/", &want));
  ASSERT_EQ(0, vexa::guarded_stat("/", &st));
  EXPECT_EQ(want.st_ino, st.st_ino);
  errno = 0;
  EXPECT_EQ(-1, vexa::guarded_lstat("/no/such/path", &st));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, vexa::guard_child_pid());
}

TEST_F(GuardChild, AvoidBlockingRefusesStatAndLstat) {
  struct Case {
    bool lstat;
    bool quiet;
    const char* want_err;
  };
  const Case cases[] = {
      {false, false, "vexa: avoiding stat(/etc): -b was specified.\n"},
      {true, false, "vexa: avoiding stat(/etc): -b was specified.\n"},
      {false, true, ""},
      {true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lstat ? "lstat" : "stat") + (c.quiet ? " -w" : ""));
    vexa::reset_run();
    opt.avoid_blocking = true;
    opt.no_warnings = c.quiet;
    struct stat st, untouched;
    memset(&st, 0xab, sizeof st);
    memset(&untouched, 0xab, sizeof untouched);
    errno = 0;
    testing::internal::CaptureStderr();
    int r = c.lstat ? vexa::guarded_lstat("/etc", &st) : vexa::guarded_stat("/etc", &st);
    EXPECT_EQ(c.want_err, testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, r);
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(0, memcmp(&st, &untouched, sizeof st));
    EXPECT_EQ(0, vexa::guard_child_pid());
  }
}

// Sleeps 4 seconds, past a 2-second time-out, after writing its PID as
// sleeping_adapter does.
int napping_adapter(const char* path, char*, int) {
  int fd = open(path, O_WRONLY | O_TRUNC);
  if (fd >= 0) {
    std::string pid = std::to_string(getpid());
    if (write(fd, pid.data(), pid.size()) < 0) _exit(2);
    close(fd);
  }
  sleep(4);
  return 0;
}

// Calls on two mounts' lanes that both hang wait out one time-out together,
// each in a child of its own; the general lane is untouched.
TEST_F(GuardChild, LanesTimeOutTogether) {
  Scratch s = make_scratch();
  std::string other = s.dir + "/other";
  close(open(other.c_str(), O_CREAT | O_WRONLY, 0600));
  opt.timeout = 3;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int errors[2] = {0, 0};
  auto call = [](int64_t lane, const std::string& path, int* err) {
    char buf[8];
    if (vexa::doinchild_on(lane, sleeping_adapter, path.c_str(), buf, sizeof buf) == -1)
      *err = errno;
  };
  std::thread a(call, 7, s.file, &errors[0]);
  std::thread b(call, 8, other, &errors[1]);
  a.join();
  b.join();
  double took = seconds_since(start);
  EXPECT_EQ(ETIMEDOUT, errors[0]);
  EXPECT_EQ(ETIMEDOUT, errors[1]);
  // One after the other would take two time-outs (6 seconds).
  EXPECT_LT(took, 5.5);
  pid_t first = read_pid(s.file), second = read_pid(other);
  EXPECT_GT(first, 1);
  EXPECT_GT(second, 1);
  EXPECT_NE(first, second);
  EXPECT_EQ(0, vexa::guard_child_pid());
  EXPECT_TRUE(vexa::lane_timed_out(7));
  EXPECT_TRUE(vexa::lane_timed_out(8));
  EXPECT_FALSE(vexa::lane_timed_out(vexa::general_lane));
  struct stat st;
  EXPECT_EQ(0, vexa::guarded_stat("/", &st));
  vexa::reset_guard();
  EXPECT_TRUE(process_gone(first));
  EXPECT_TRUE(process_gone(second));
  unlink(other.c_str());
  remove_scratch(s);
}

// A lane that timed out fails at once, without a new child, until its
// stuck call comes back; the pass's end then finds it answered and opens
// the lane again.
TEST_F(GuardChild, TimedOutLaneIsRememberedUntilItsCallComesBack) {
  Scratch s = make_scratch();
  opt.timeout = 2;
  char buf[8];
  errno = 0;
  EXPECT_EQ(-1, vexa::doinchild_on(5, napping_adapter, s.file.c_str(), buf, sizeof buf));
  EXPECT_EQ(ETIMEDOUT, errno);
  pid_t stuck = read_pid(s.file);
  ASSERT_GT(stuck, 1);
  ASSERT_EQ(0, truncate(s.file.c_str(), 0));
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    errno = 0;
    EXPECT_EQ(-1, vexa::doinchild_on(5, napping_adapter, s.file.c_str(), buf, sizeof buf));
    EXPECT_EQ(ETIMEDOUT, errno);
    // Between passes the stuck child stays, its call still out.
    vexa::stop_child();
    EXPECT_FALSE(process_gone(stuck));
  }
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(0, read_pid(s.file)) << "the adapter ran again";
  EXPECT_TRUE(vexa::lane_timed_out(5));
  // Once the nap is over the call has come back: the lane opens again.
  sleep(3);
  vexa::stop_child();
  EXPECT_FALSE(vexa::lane_timed_out(5));
  EXPECT_TRUE(process_gone(stuck));
  struct stat st;
  EXPECT_EQ(0, vexa::guarded_stat_on(5, "/", &st));
  remove_scratch(s);
}

TEST_F(GuardChild, ResponseOverLimitEndsRun) {
  char buf[4097];
  EXPECT_EXIT(vexa::doinchild(vexa::call_readlink, "/", buf, 4097), testing::ExitedWithCode(1),
              "vexa: doinchild error; response buffer too large: 4097\n");
}

// A process forks the program's stand-in, which makes a guarded call and
// ends through exit_program. The first process is a subreaper: had the
// helper child been left behind, it would be handed to it on the stand-in's
// exit and show up in its waitpid.
TEST_F(GuardChild, ExitProgramLeavesNoChild) {
  pid_t outer = fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(10);
    int p[2];
    if (pipe(p) != 0) _exit(11);
    pid_t inner = fork();
    if (inner < 0) _exit(12);
    if (inner == 0) {
      close(p[0]);
      struct stat st;
      if (vexa::guarded_stat("/", &st) != 0) _exit(13);
      pid_t helper = vexa::guard_child_pid();
      if (write(p[1], &helper, sizeof helper) != sizeof helper) _exit(14);
      vexa::exit_program(7);
    }
    close(p[1]);
    pid_t helper = 0;
    if (read(p[0], &helper, sizeof helper) != sizeof helper || helper <= 1) _exit(15);
    int status;
    if (waitpid(inner, &status, 0) != inner) _exit(16);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) _exit(17);
    // Already reaped by the stand-in: not ours to wait for.
    if (waitpid(helper, &status, 0) != -1 || errno != ECHILD) _exit(18);
    _exit(0);
  }
  int status;
  ASSERT_EQ(outer, waitpid(outer, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(GuardStrings, DupString) {
  struct Case {
    const char* text;
    const char* want;
    size_t len;
  };
  const Case cases[] = {
      {nullptr, "", 0},
      {"", "", 0},
      {"abc", "abc", 3},
      {"a b\tc\n", "a b\tc\n", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    size_t len = 99;
    char* copy = vexa::dup_string(c.text, &len);
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(c.text, copy);
    EXPECT_STREQ(c.want, copy);
    EXPECT_EQ(c.len, len);
    free(copy);
    copy = vexa::dup_string(c.text);
    EXPECT_STREQ(c.want, copy);
    free(copy);
  }
}

}  // namespace
