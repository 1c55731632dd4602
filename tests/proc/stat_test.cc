// Readers of per-process files: the stat line and fdinfo.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "fs/fs.h"
#include "proc/proc.h"

namespace vexa {
namespace {

std::string fixture(const char* name) { return std::string(VEXA_FIXTURES) + "/proc/" + name; }

TEST(ProcReadProcStat, Fixtures) {
  // cmd, ppid and pgid matter only in rows whose want is 0; for the others the loop compares
  // nothing but the return value.
  struct Case {
    const char* file;
    int32_t id;
    int want;
    const char* cmd;
    int32_t ppid, pgid;
  };
  // Each row asks for process 4711. The result is 0 for a line that names it, 1 for stat_zombie,
  // and -1 for another process's line, a short or empty one and an absent file. The command "a b)
  // c" holds a closing parenthesis of its own, so the name can't be taken to end at the first one.
  const Case cases[] = {
      {"stat_plain", 4711, 0, "bash", 1, 4711},     {"stat_blanks", 4711, 0, "a b) c", 42, 43},
      {"stat_parens", 4711, 0, "a(b)", 7, 8},       {"stat_newline", 4711, 0, "a\nb", 5, 6},
      {"stat_zombie", 4711, 1, "defunct", 1, 4711}, {"stat_no_parens", 4711, 0, "bash", 3, 4},
      {"stat_open_paren", 4711, 0, "bash", 3, 4},   {"stat_close_paren", 4711, 0, "bash", 3, 4},
      {"stat_other_id", 4711, -1, nullptr, 0, 0},   {"stat_short", 4711, -1, nullptr, 0, 0},
      {"stat_empty", 4711, -1, nullptr, 0, 0},      {"absent", 4711, -1, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const char* cmd = nullptr;
    int32_t ppid = 0, pgid = 0;
    EXPECT_EQ(c.want, read_proc_stat(fixture(c.file).c_str(), c.id, &cmd, &ppid, &pgid));
    if (c.want == 0) {
      ASSERT_NE(nullptr, cmd);
      EXPECT_STREQ(c.cmd, cmd);
      EXPECT_EQ(c.ppid, ppid);
      EXPECT_EQ(c.pgid, pgid);
    }
  }
}

TEST(ProcReadProcStat, RealCommandWithBlanksAndParen) {
  // The child writes one byte after it has set its name and group, and the parent's read blocks
  // until then. Otherwise the parent could see a stat line with the old name or group.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_NAME, "a b) c", 0, 0, 0);
    // Makes the child the leader of its own group, so that its pgid equals its PID, as checked
    // below, and differs from the parent's.
    setpgid(0, 0);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  std::string path = "/proc/" + std::to_string(child) + "/stat";
  const char* cmd = nullptr;
  int32_t ppid = 0, pgid = 0;
  EXPECT_EQ(0, read_proc_stat(path.c_str(), child, &cmd, &ppid, &pgid));
  EXPECT_STREQ("a b) c", cmd);
  EXPECT_EQ(getpid(), ppid);
  EXPECT_EQ(child, pgid);
  // The kill comes after the checks: a killed child stays a zombie until waitpid, and a zombie's
  // line is expected to return 1, not 0.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

// Every prefix of each fixture reads without a crash; a cut stat line is
// refused or still names the right process.
TEST(ProcReadProcStat, EveryPrefixOfEachFixture) {
  e2e::tmpdir dir;
  std::string cut = dir.path("cut");
  for (const char* name : {"stat_plain", "stat_blanks", "stat_parens", "stat_newline",
                           "fdinfo_plain", "fdinfo_bad_pos"}) {
    FILE* in = fopen(fixture(name).c_str(), "r");
    ASSERT_NE(nullptr, in) << name;
    std::string text;
    // c is an int, so that EOF stays distinct from a 0xFF byte.
    for (int c; (c = fgetc(in)) != EOF;) text += static_cast<char>(c);
    fclose(in);
    for (size_t n = 0; n <= text.size(); n++) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(n));
      FILE* out = fopen(cut.c_str(), "w");
      fwrite(text.data(), 1, n, out);
      fclose(out);
      const char* cmd = nullptr;
      int32_t ppid = 0, pgid = 0;
      int r = read_proc_stat(cut.c_str(), 4711, &cmd, &ppid, &pgid);
      EXPECT_GE(r, -1);
      EXPECT_LE(r, 1);
      fd_info info = {};
      EXPECT_LE(read_fdinfo(cut.c_str(), &info), fdinfo_all);
    }
  }
}

TEST(ProcReadFdinfo, Fixtures) {
  struct Case {
    const char* file;
    int mask;
    unsigned long flags;
    uint64_t pos;
    int32_t mnt_id;
    uint64_t ino;
  };
  // The mask has a bit for each field that was read, and a field without its bit is expected to
  // stay 0. Without pos, mnt_id is still read, while the bad and overflowing rows yield flags
  // alone.
  const Case cases[] = {
      {"fdinfo_plain", fdinfo_all, 02100002, 5, 25, 123},
      {"fdinfo_no_pos", fdinfo_flags | fdinfo_mnt_id, 0100000, 0, 25, 0},
      {"fdinfo_bad_pos", fdinfo_flags, 0x10, 0, 0, 0},
      {"fdinfo_overflow", fdinfo_flags, 2, 0, 0, 0},
      {"absent", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fd_info info = {};
    EXPECT_EQ(c.mask, read_fdinfo(fixture(c.file).c_str(), &info));
    EXPECT_EQ(c.flags, info.flags);
    EXPECT_EQ(c.pos, info.pos);
    EXPECT_EQ(c.mnt_id, info.mnt_id);
    EXPECT_EQ(c.ino, info.ino);
  }
  // An empty or null path and a null result pointer all give mask 0, the same as an absent file.
  fd_info info = {};
  EXPECT_EQ(0, read_fdinfo("", &info));
  EXPECT_EQ(0, read_fdinfo(nullptr, &info));
  EXPECT_EQ(0, read_fdinfo(fixture("fdinfo_plain").c_str(), nullptr));
}

}  // namespace
}  // namespace vexa
