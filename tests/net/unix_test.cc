// The UNIX-domain socket table, read from fixture files and from the real
// /proc/net/unix while this process holds sockets of every naming kind.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "fs/fs.h"
#include "guard/guard.h"
#include "net/net.h"
#include "run/run.h"

namespace {

using namespace vexa;

std::string fixture(const char* name) { return std::string(VEXA_FIXTURES) + "/net/" + name; }

uint64_t socket_inode(int fd) {
  struct stat st;
  EXPECT_EQ(0, fstat(fd, &st));
  return st.st_ino;
}

// A socket bound to name: a path, or with a leading '@' an abstract name.
int bound_socket(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_un un = {};
  un.sun_family = AF_UNIX;
  memcpy(un.sun_path, name.data(), name.size());
  if (name[0] == '@') un.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&un), len)) << strerror(errno);
  return fd;
}

TEST(UnixTable, FixtureLines) {
  reset_run();
  read_unix(fixture("unix_table").c_str());
  struct Case {
    uint64_t inode;
    const char* pcb;   // nullptr: the line must not be in the table
    const char* path;  // nullptr: no path
  };
  const Case cases[] = {
      {1001, "0x0000000000000001", "/nonexistent/vexa/app.sock"},  // first wins
      {1002, "0x0000000000000002", nullptr},                       // unbound
      {1003, "0x0000000000000003", "@abstract@name"},
      {1008, "0x0000000000000008", "/nonexistent/a:b c"},          // blank and colon kept
      {1009, "0x0000000000000009", "/nonexistent/vexa/hex.sock"},  // 0x3f1
      {10, nullptr, nullptr},                                      // "10x5": not wholly numeric
      {4294967295u, nullptr, nullptr},                             // all ones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    const uxsin* r = find_unix(c.inode);
    if (!c.pcb) {
      EXPECT_EQ(nullptr, r);
      continue;
    }
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ(c.pcb, r->pcb);
    if (c.path)
      EXPECT_STREQ(c.path, r->path);
    else
      EXPECT_EQ(nullptr, r->path);
    EXPECT_EQ(0, r->node_def);  // no such node exists
  }
}

TEST(UnixTable, ForeignHeaderWarnsAndEmptiesTable) {
  reset_run();
  read_unix(fixture("unix_table").c_str());
  ASSERT_NE(nullptr, find_unix(1002));
  std::string path = fixture("unix_no_path_title");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    opt.no_warnings = quiet;
    testing::internal::CaptureStderr();
    read_unix(path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet ? "" : "vexa: WARNING: unsupported format: " + path + "\n", err);
    EXPECT_EQ(nullptr, find_unix(1001));
    EXPECT_EQ(nullptr, find_unix(1002));  // the earlier read is gone
  }
  reset_run();
  read_unix("/nonexistent/vexa/unix");  // unopenable: empty, silent
  EXPECT_EQ(nullptr, find_unix(1002));
}

TEST(UnixTable, EveryPrefixOfAFixtureReads) {
  reset_run();
  opt.no_warnings = true;
  std::ifstream in(fixture("unix_table"));
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  std::string tmpl_text = e2e::scratch_template("unix_prefix_XXXXXX");
  char* tmpl = tmpl_text.data();
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  for (size_t n = 0; n <= text.size(); n++) {
    ASSERT_EQ(0, ftruncate(fd, 0));
    ASSERT_EQ(static_cast<ssize_t>(n), pwrite(fd, text.data(), n, 0));
    read_unix(tmpl);
  }
  close(fd);
  unlink(tmpl);
  // The whole file again: its records are back.
  read_unix(fixture("unix_table").c_str());
  EXPECT_NE(nullptr, find_unix(1009));
}

// Bound, unbound and abstract sockets of this process, and the node rules:
// a live socket node is recorded, a removed one or a reused name is not.
TEST(UnixTable, RealSockets) {
  reset_run();
  std::string tmpl_text = e2e::scratch_template("unix_real_XXXXXX");
  char* tmpl = tmpl_text.data();
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  std::string live = dir + "/live.sock", gone = dir + "/gone.sock", reused = dir + "/reused.sock";
  std::string abstract = "@vexa-unixnet-" + std::to_string(getpid());
  int fd_live = bound_socket(live);
  int fd_gone = bound_socket(gone);
  int fd_reused = bound_socket(reused);
  int fd_abstract = bound_socket(abstract);
  int fd_unbound = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd_unbound, 0);
  ASSERT_EQ(0, unlink(gone.c_str()));
  ASSERT_EQ(0, unlink(reused.c_str()));
  int plain = open(reused.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(plain, 0);
  close(plain);

  // On a mount that cannot block the nodes are stat'ed directly, on one
  // that can through the guard's child; the results are the same. The
  // mount list says what / is.
  std::string mountinfo = dir + "/mountinfo";
  for (const char* type : {"ext4", "fuse.sshfs"}) {
    SCOPED_TRACE(type);
    std::ofstream(mountinfo) << "21 1 8:1 / / rw - " << type << " /dev/vda rw\n";
    ASSERT_TRUE(read_mount_kinds_from(mountinfo.c_str(), nullptr));
    reset_guard();
    std::string children = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    read_unix("/proc/net/unix");
    // Through a guard child of the mount's lane, which is there afterwards.
    std::string kids;
    std::getline(std::ifstream(children), kids);
    EXPECT_EQ(std::string(type) != "ext4", !kids.empty()) << kids;
    struct stat node;
    ASSERT_EQ(0, stat(live.c_str(), &node));
    const uxsin* r = find_unix(socket_inode(fd_live));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(live, r->path);
    ASSERT_NE(nullptr, r->pcb);
    EXPECT_EQ(0, strncmp(r->pcb, "0x", 2));
    EXPECT_EQ(1, r->node_def);
    EXPECT_EQ(node.st_dev, r->node_dev);
    EXPECT_EQ(node.st_ino, r->node_inode);

    struct Case {
      int fd;
      std::string path;  // empty: no path
    };
    const Case cases[] = {
        {fd_gone, gone}, {fd_reused, reused}, {fd_abstract, abstract}, {fd_unbound, ""}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const uxsin* u = find_unix(socket_inode(c.fd));
      ASSERT_NE(nullptr, u);
      if (c.path.empty())
        EXPECT_EQ(nullptr, u->path);
      else
        EXPECT_STREQ(c.path.c_str(), u->path);
      EXPECT_EQ(0, u->node_def);
    }
  }
  reset_mount_kinds();
  unlink(mountinfo.c_str());
  stop_child();

  // A later read reflects a closed socket.
  uint64_t closed = socket_inode(fd_unbound);
  close(fd_unbound);
  read_unix("/proc/net/unix");
  EXPECT_EQ(nullptr, find_unix(closed));
  EXPECT_NE(nullptr, find_unix(socket_inode(fd_live)));

  for (int fd : {fd_live, fd_gone, fd_reused, fd_abstract}) close(fd);
  unlink(live.c_str());
  unlink(reused.c_str());
  rmdir(dir.c_str());
}

}  // namespace
