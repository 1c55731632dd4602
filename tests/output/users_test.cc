#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"

namespace {

using vexa::opt;

// A UID without a password entry, for the numeric cases.
uint32_t unknown_uid() {
  for (uint32_t uid = 4000000000u; uid < 4000000100u; ++uid)
    if (getpwuid(uid) == nullptr) return uid;
  return 0;
}

class UidCache : public testing::Test {
 protected:
  void SetUp() override {
    vexa::reset_run();
    vexa::reset_users();
  }
  void TearDown() override { vexa::reset_run(); }
};

TEST_F(UidCache, NamesNumbersAndWarnings) {
  const uint32_t unknown = unknown_uid();
  ASSERT_NE(0u, unknown);
  const std::string unknown_text = std::to_string(unknown);
  struct Case {
    uint32_t uid;
    bool numeric, quiet, terse;
    std::string want;
    int err;
    std::string warning;
  };
  const Case cases[] = {
      {0, false, false, false, "root", 0, ""},
      {unknown, false, false, false, unknown_text, 1,
       "vexa: no pwd entry for UID " + unknown_text + "\n"},
      {unknown, false, true, false, unknown_text, 1, ""},
      {unknown, false, false, true, unknown_text, 1, ""},
      {0, true, false, false, "       0", 1, ""},
      {unknown, true, false, false, unknown_text, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    vexa::reset_run();
    opt.numeric_uid = c.numeric;
    opt.no_warnings = c.quiet;
    opt.terse = c.terse;
    // A second lookup gives the same answer: found names from the cache,
    // failures from the database again, but the warning only once per UID.
    for (int round = 0; round < 2; ++round) {
      int err = -1;
      testing::internal::CaptureStderr();
      EXPECT_EQ(c.want, vexa::uid_to_login(c.uid, &err));
      EXPECT_EQ(round == 0 ? c.warning : "", testing::internal::GetCapturedStderr());
      EXPECT_EQ(c.err, err);
    }
  }
  // A UID that has no entry is right-aligned in 8 columns.
  uint32_t small = 0;
  for (uint32_t uid = 54321; uid < 54400 && !small; ++uid)
    if (getpwuid(uid) == nullptr) small = uid;
  ASSERT_NE(0u, small);
  opt.no_warnings = true;
  EXPECT_EQ("   " + std::to_string(small), vexa::uid_to_login(small, nullptr));
  // A cached name is the same stored text each time.
  vexa::reset_run();
  EXPECT_EQ(vexa::uid_to_login(0, nullptr), vexa::uid_to_login(0, nullptr));
}

// Runs fn in a child process with its own mount namespace, in which
// /etc/passwd is the file at passwd. Returns the child's exit status, or -1
// when the namespace cannot be made here.
int with_own_passwd(const std::string& passwd, int (*fn)(const char*)) {
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      _exit(99);
    _exit(fn(passwd.c_str()));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 98;
  return WEXITSTATUS(status) == 99 ? -1 : WEXITSTATUS(status);
}

bool write_file(const char* path, const std::string& text, time_t mtime) {
  int fd = open(path, O_WRONLY | O_TRUNC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  return ok && utimensat(AT_FDCWD, path, times, 0) == 0;
}

int recheck_scenario(const char* passwd) {
  const std::string long_name(40, 'q');
  if (!write_file(passwd,
                  "vexaone:x:4242:4242::/:/bin/sh\n" + long_name + ":x:4243:4243::/:/bin/sh\n",
                  1000000000))
    return 1;
  vexa::recheck_passwd();
  if (std::string("vexaone") != vexa::uid_to_login(4242, nullptr)) return 2;
  // The re-check is spent on the first look-up: step 6 shows the cache
  // kept without another.
  if (long_name.substr(0, 32) != vexa::uid_to_login(4243, nullptr)) return 4;

  if (!write_file(passwd, "vexatwo:x:4242:4242::/:/bin/sh\n", 1000000100)) return 5;
  // Without a recheck the cache keeps the old name.
  if (std::string("vexaone") != vexa::uid_to_login(4242, nullptr)) return 6;
  vexa::recheck_passwd();
  if (std::string("vexatwo") != vexa::uid_to_login(4242, nullptr)) return 7;
  return 0;
}

int unreadable_scenario(const char*) {
  // Hide the password file behind an empty directory.
  if (mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0) return 1;
  vexa::recheck_passwd();
  vexa::uid_to_login(0, nullptr);
  return 2;
}

TEST_F(UidCache, RecheckFollowsPasswordFileChanges) {
  std::string path_text = e2e::scratch_template("uid_cache_passwd_XXXXXX");
  char* path = path_text.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  int status = with_own_passwd(path, recheck_scenario);
  unlink(path);
  if (status < 0) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(0, status);
}

TEST_F(UidCache, UnreadablePasswordFileEndsRun) {
  std::string path_text = e2e::scratch_template("uid_cache_passwd_XXXXXX");
  char* path = path_text.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  testing::internal::CaptureStderr();
  int status = with_own_passwd(path, unreadable_scenario);
  std::string err = testing::internal::GetCapturedStderr();
  unlink(path);
  if (status < 0) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(1, status);
  EXPECT_EQ("vexa: can't stat(/etc/passwd): No such file or directory\n", err);
}

}  // namespace
