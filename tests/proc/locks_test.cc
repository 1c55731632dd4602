#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "proc/proc.h"

namespace vexa {
namespace {

std::string fixture(const char* name) { return std::string(VEXA_FIXTURES) + "/locks/" + name; }

TEST(FilesLocks, FixtureLinesGiveTheirCharacters) {
  read_locks(fixture("mixed").c_str());
  const uint64_t d = makedev(8, 1);
  struct Case {
    int32_t pid;
    uint64_t dev;
    uint64_t inode;
    char want;
  };
  // flock and open-file-description locks go by descriptor where fdinfo
  // files list locks, so no PID finds them then.
  const bool by_fd = locks_by_descriptor();
  const Case cases[] = {
      {100, d, 500, 'W'},                                // whole file
      {101, d, 501, 'w'},                                // bytes 0 to 99
      {102, makedev(0xfd, 2), 502, by_fd ? '\0' : 'R'},  // flock; hexadecimal major
      {103, d, 503, 'r'},                                // from byte 10 on
      {104, d, 503, 0},                                  // a waiter adds nothing
      {105, d, 505, 0},                                  // neither read nor write
      {106, d, 0, 0},                                    // too few fields
      {107, makedev(0, 1), 507, 0},                      // major not hexadecimal
      {108, d, 508, 0},                                  // empty minor
      {109, d, 509, 0},                                  // end neither EOF nor a number
      {110, d, 510, 'W'},                                // listed twice
      {111, d, 511, 'W'},                                // read then write: the later wins
      {-1, d, 513, by_fd ? '\0' : 'W'},                  // open file description lock
      {114, d, 16, 'W'},                                 // inode with automatic base
      {100, d, 501, 0},                                  // another process's file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pid " << c.pid << " inode " << c.inode);
    EXPECT_EQ(c.want, find_lock(c.pid, c.dev, c.inode));
  }
}

TEST(FilesLocks, EveryPrefixOfTheFixtureReads) {
  std::ifstream in(fixture("mixed"));
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::string path_text = e2e::scratch_template("vexa-locks-XXXXXX");
  char* path = path_text.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (size_t n = 0; n <= text.size(); n++) {
    std::ofstream(path, std::ios::trunc) << text.substr(0, n);
    read_locks(path);
  }
  EXPECT_EQ('W', find_lock(114, makedev(8, 1), 16));
  unlink(path);
}

TEST(FilesLocks, MissingListLeavesTableEmpty) {
  read_locks(fixture("mixed").c_str());
  ASSERT_EQ('W', find_lock(100, makedev(8, 1), 500));
  read_locks("/nonexistent/vexa/locks");
  EXPECT_EQ(0, find_lock(100, makedev(8, 1), 500));
}

// Locks this process takes with fcntl show up in the kernel's list under
// its own PID.
TEST(FilesLocks, RealFcntlLocks) {
  struct Case {
    short type;
    off_t start;
    off_t len;
    char want;
  };
  const Case cases[] = {
      {F_WRLCK, 0, 0, 'W'},
      {F_WRLCK, 0, 100, 'w'},
      {F_RDLCK, 0, 0, 'R'},
      {F_RDLCK, 10, 5, 'r'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string path_text = e2e::scratch_template("vexa-lock-XXXXXX");
    char* path = path_text.data();
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = c.type;
    fl.l_whence = SEEK_SET;
    fl.l_start = c.start;
    fl.l_len = c.len;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
    struct stat st;
    ASSERT_EQ(0, fstat(fd, &st));
    read_locks("/proc/locks");
    EXPECT_EQ(c.want, find_lock(getpid(), st.st_dev, st.st_ino));
    close(fd);
    unlink(path);
    read_locks("/proc/locks");
    EXPECT_EQ(0, find_lock(getpid(), st.st_dev, st.st_ino));
  }
}

}  // namespace
}  // namespace vexa
