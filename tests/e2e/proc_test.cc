// End to end: the process walk and file collection seen through vexa's
// output, for helper processes this test starts.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

size_t fd_count(pid_t pid) {
  size_t n = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n - 2;  // "." and ".."
}

TEST(ProcE2e, DescriptorLimitIsRaisedAndItsExhaustionReported) {
  // With room for only a few descriptors every answer must be either whole
  // (the listener with its address and offset, status 0) or marked as
  // incomplete: a warning naming what could not be opened, and status 1.
  // A soft limit below the hard one is raised and costs nothing.
  const char* prlimit = "/usr/bin/prlimit";
  if (access(prlimit, X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
  // The sanitizer runtime opens descriptors of its own (its leak check at
  // exit, its checks of memory before it reads it) and fails without them.
  if (e2e::address_sanitizer())
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  struct rlimit lim;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_max < 64) GTEST_SKIP() << "hard descriptor limit below 64";
  e2e::helper h({"tcp-listen,addr=127.0.0.1"});
  ASSERT_TRUE(h.ok()) << h.error();
  const e2e::item& listener = h[0];
  std::string hard = lim.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(lim.rlim_max);
  struct Case {
    std::string limits;
    int must_fail;  // 1: too few descriptors for any answer; 0: must be whole; -1: either
  };
  const Case cases[] = {{"4:4", 1}, {"5:5", -1}, {"6:6", -1}, {"7:7", -1}, {"4:" + hard, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    e2e::run_result r =
        e2e::run_program(prlimit, {"--nofile=" + c.limits, e2e::vexa_path(), "-n", "-P", "-a", "-p",
                                   h.pid_text(), "-i", "TCP:" + std::to_string(listener.port())});
    if (r.status == 0) {
      EXPECT_NE(1, c.must_fail) << r.out;
      EXPECT_EQ("", r.err);
      std::map<int, e2e::row> rows = e2e::rows_by_fd(r.out, h.pid());
      ASSERT_EQ(1u, rows.count(listener.fd())) << r.out;
      const e2e::row& row = rows.at(listener.fd());
      EXPECT_EQ("IPv4", row.at("TYPE"));
      EXPECT_EQ("0t0", row.at("SIZE/OFF"));
      EXPECT_EQ("127.0.0.1:" + std::to_string(listener.port()) + " (LISTEN)", row.at("NAME"));
    } else {
      EXPECT_NE(0, c.must_fail) << r.err;
      EXPECT_EQ(1, r.status) << r.err;
      // What could not be opened is a file under /proc or, for a run that
      // needs the guard's child, the pipes to it.
      const std::string no_pipes = "vexa: can't open pipes: Too many open files";
      if (r.err.find(no_pipes) == std::string::npos) {
        EXPECT_NE(std::string::npos, r.err.find("vexa: WARNING: can't open(/proc/")) << r.err;
      }
      for (const std::string& line : e2e::lines(r.err))
        EXPECT_TRUE(line == no_pipes || line.find("): Too many open files") != std::string::npos)
            << line;
    }
  }
}

TEST(ProcE2e, CommandWithBlanksAndParenKeepsLaterFields) {
  e2e::helper h({"comm,name=a b) c"});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result r = e2e::run_vexa({"-p", h.pid_text(), "-F", "pcRg"});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<e2e::field_proc> procs = e2e::parse_fields(r.out);
  ASSERT_EQ(1u, procs.size());
  EXPECT_EQ("a b) c", procs[0].get('c'));
  EXPECT_EQ(std::to_string(getpid()), procs[0].get('R'));
  EXPECT_EQ(std::to_string(getpgid(h.pid())), procs[0].get('g'));
}

TEST(ProcE2e, ColumnsShowEveryDescriptorAndMapping) {
  e2e::tmpdir dir;
  e2e::helper h({"file,mode=rw,create,size=10,path=" + dir.path("f"), "pipe", "eventfd", "epoll",
                 "file,mode=r,path=/dev/null", "dir,path=" + dir.path(),
                 "mmap-deleted,path=" + dir.path("gone")});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result r = e2e::run_vexa({"-p", h.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(r.out), h.pid());
  size_t descriptors = 0;
  std::string types;
  bool del = false;
  for (const e2e::row& row : rows) {
    const std::string& fd = row.at("FD");
    if (!fd.empty() && isdigit(static_cast<unsigned char>(fd[0]))) {
      descriptors++;
      types += row.at("TYPE") + " ";
    }
    if (fd == "DEL") {
      del = true;
      EXPECT_EQ("REG", row.at("TYPE"));
      EXPECT_NE(std::string::npos, row.at("NAME").find("/gone")) << row.at("NAME");
    }
  }
  EXPECT_EQ(fd_count(h.pid()), descriptors);
  for (const char* t : {"REG", "FIFO", "a_inode", "CHR", "DIR"})
    EXPECT_NE(std::string::npos, types.find(t)) << t << " in " << types;
  EXPECT_TRUE(del) << r.out;
}

TEST(ProcE2e, UnprivilegedRunShowsFailedReads) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root that can change its user id";
  e2e::helper h({"pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_options nobody;
  nobody.uid = 65534;
  e2e::run_result r = e2e::run_vexa({"-p", h.pid_text()}, nobody);
  std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(r.out), h.pid());
  ASSERT_EQ(4u, rows.size()) << r.out << r.err;
  std::string proc_dir = "/proc/" + h.pid_text();
  EXPECT_EQ(proc_dir + "/cwd (readlink: Permission denied)", rows[0].at("NAME"));
  EXPECT_EQ("unknown", rows[0].at("TYPE"));
  EXPECT_EQ("NOFD", rows[3].at("FD"));
  EXPECT_EQ(proc_dir + "/fd (opendir: Permission denied)", rows[3].at("NAME"));
  r = e2e::run_vexa({"-w", "-p", h.pid_text()}, nobody);
  EXPECT_TRUE(e2e::rows_of(e2e::parse_columns(r.out), h.pid()).empty()) << r.out;
}

TEST(ProcE2e, ExemptFileSystemIsNotStated) {
  e2e::tmpdir dir;
  e2e::helper h({"file,mode=w,create,path=" + dir.path("f"), "pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  // Every absolute path begins with "/", so everything but the pipe is exempt.
  e2e::run_result r = e2e::run_vexa({"-e", "/", "-p", h.pid_text()});
  std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(r.out), h.pid());
  ASSERT_FALSE(rows.empty()) << r.out << r.err;
  struct Want {
    std::string fd, type;
    bool exempt;
  };
  const Want wants[] = {
      {"cwd", "UNKNcwd", true},
      {"txt", "UNKNtxt", true},
      {std::to_string(h[0].fd()), "UNKNfd", true},  // not stat'ed: no mode
      {std::to_string(h[1].fd(0)) + "r", "FIFO", false},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.fd);
    const e2e::row* found = nullptr;
    for (const e2e::row& row : rows)
      if (row.at("FD") == w.fd) found = &row;
    ASSERT_NE(nullptr, found) << r.out;
    EXPECT_EQ(w.type, found->at("TYPE"));
    const std::string& name = found->at("NAME");
    bool exempt = name.size() > 7 && name.compare(name.size() - 7, 7, " (-e /)") == 0;
    EXPECT_EQ(w.exempt, exempt) << name;
  }
}

TEST(ProcE2e, TcpUdpSkipConflictsWithInternetSelection) {
  e2e::run_result r = e2e::run_vexa({"-X", "-i"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.err.find("vexa: -i is useless when -X is specified.\n")) << r.err;
}

}  // namespace
