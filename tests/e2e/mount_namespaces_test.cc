// Mount namespaces end to end: helpers in mount namespaces of their own
// (made by the helper itself, with a private tmpfs, gone when it ends),
// listed from the test's namespace. Their files are stat'ed as the process
// sees them, and a name through a process's root selects that process's
// file.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

std::set<pid_t> pids_listed(const e2e::run_result& r) {
  std::set<pid_t> pids;
  for (const e2e::row& row : e2e::parse_columns(r.out)) pids.insert(std::stoi(row.at("PID")));
  return pids;
}

// Skips a test that makes namespaces when it does not run as root.
#define REQUIRE_ROOT()                                                   \
  do {                                                                   \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces"; \
  } while (0)

// A contained process maps a file of its private tmpfs, at a path where the
// host has another file or none: the listing shows the process's own file.
TEST(MountNamespacesE2E, MappedFileOfAForeignMountNamespace) {
  REQUIRE_ROOT();
  for (bool host_file : {true, false}) {
    SCOPED_TRACE(host_file ? "the host has a file at the path" : "the host has none");
    e2e::tmpdir dir;
    std::string path = dir.path("mapped");
    if (host_file) dir.write("mapped", "host");
    e2e::helper h({"mountns,path=" + dir.path(), "mmap,size=12288,path=" + path});
    ASSERT_TRUE(h.ok()) << h.error();
    if (!h[0].ok) GTEST_SKIP() << "no mount namespace: " << h[0].error;
    struct stat own;
    ASSERT_EQ(0, stat(("/proc/" + h.pid_text() + "/root" + path).c_str(), &own));
    e2e::run_result r = e2e::run_vexa({"-n", "-P", "-p", h.pid_text()});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    bool found = false;
    for (const e2e::row& row : e2e::rows_of(e2e::parse_columns(r.out), h.pid())) {
      if (row.at("FD") != "mem" || row.at("NAME").rfind(path, 0) != 0) continue;
      found = true;
      EXPECT_EQ(path, row.at("NAME"));  // no (path ...) or (stat: ...) note
      EXPECT_EQ(std::to_string(major(own.st_dev)) + "," + std::to_string(minor(own.st_dev)),
                row.at("DEVICE"));
      EXPECT_EQ("12288", row.at("SIZE/OFF"));
      EXPECT_EQ(h[1].get("inode"), row.at("NODE"));
    }
    EXPECT_TRUE(found) << r.out;
  }
}

// A file named through a contained process's root or current directory
// selects the holders of that file, not of the host's file at that path;
// the host's path still selects the host's holder.
TEST(MountNamespacesE2E, NamedFileThroughAProcessRoot) {
  REQUIRE_ROOT();
  e2e::tmpdir dir;
  std::string path = dir.write("held", "host");
  e2e::helper host({"file,mode=r,path=" + path});
  ASSERT_TRUE(host.ok()) << host.error();
  e2e::helper boxed({"mountns,path=" + dir.path(), "file,mode=rw,create,path=" + path,
                     "chdir,path=" + dir.path()});
  ASSERT_TRUE(boxed.ok()) << boxed.error();
  if (!boxed[0].ok) GTEST_SKIP() << "no mount namespace: " << boxed[0].error;
  std::string proc = "/proc/" + boxed.pid_text();
  struct Case {
    std::string name;
    std::set<pid_t> want;
    int fd;  // the descriptor listed for the contained helper
  };
  const Case cases[] = {
      {proc + "/root" + path, {boxed.pid()}, boxed[1].fd()},
      {proc + "/cwd/held", {boxed.pid()}, boxed[1].fd()},
      {proc + "/root" + dir.path() + "//held", {boxed.pid()}, boxed[1].fd()},
      {path, {host.pid()}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::run_result r = e2e::run_vexa({"-n", "-P", c.name});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.want, pids_listed(r)) << r.out;
    if (c.fd >= 0) {
      EXPECT_EQ(1u, e2e::rows_by_fd(r.out, boxed.pid()).count(c.fd)) << r.out;
    }
  }
}

// As an ordinary user, a root process in namespaces of its own reads as any
// root process does: the same rows, and no warning about the namespaces.
TEST(NamespacesE2E, OrdinaryUserSeesTodaysOutput) {
  REQUIRE_ROOT();
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root that can change its user id";
  e2e::tmpdir dir;
  e2e::helper plain({"tcp-listen,addr=127.0.0.1", "file,mode=r,path=/dev/null"});
  e2e::helper boxed({"netns", "mountns,path=" + dir.path(), "tcp-listen,addr=127.0.0.1",
                     "file,mode=r,path=/dev/null"});
  ASSERT_TRUE(plain.ok() && boxed.ok()) << plain.error() << boxed.error();
  if (!boxed[0].ok || !boxed[1].ok) GTEST_SKIP() << "no namespaces here";
  e2e::run_options nobody;
  nobody.uid = 65534;
  auto listing = [&](const e2e::helper& h) {
    e2e::run_result r = e2e::run_vexa({"-n", "-P", "-p", h.pid_text()}, nobody);
    EXPECT_EQ("", e2e::without_machine_notes(r.err));
    std::vector<std::string> cells;
    for (const e2e::row& row : e2e::rows_of(e2e::parse_columns(r.out), h.pid())) {
      std::string name = row.at("NAME");
      size_t at = name.find(h.pid_text());
      if (at != std::string::npos) name.replace(at, h.pid_text().size(), "PID");
      cells.push_back(row.at("FD") + " " + row.at("TYPE") + " " + name);
    }
    return cells;
  };
  std::vector<std::string> want = listing(plain);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(want, listing(boxed));
}

}  // namespace
