// Selections under which the collection drops descriptors early (only
// sockets wanted: -i, -U; only named files) must list exactly the rows that
// the same records get when nothing is dropped early.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// Rows of one process, each with its blanks squeezed out by the parser.
std::vector<e2e::row> rows_for(const std::vector<std::string>& args, pid_t pid) {
  e2e::run_result r = e2e::run_vexa(args);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
  return e2e::rows_of(e2e::parse_columns(r.out), pid);
}

std::vector<e2e::row> only(const std::vector<e2e::row>& rows, bool (*keep)(const e2e::row&)) {
  std::vector<e2e::row> kept;
  for (const e2e::row& r : rows)
    if (keep(r)) kept.push_back(r);
  return kept;
}

bool inet(const e2e::row& r) {
  const std::string& t = r.at("TYPE");
  return t == "IPv4" || t == "IPv6";
}
bool unix_socket(const e2e::row& r) { return r.at("TYPE") == "unix"; }
bool socket_row(const e2e::row& r) { return inet(r) || unix_socket(r); }
bool tcp(const e2e::row& r) { return inet(r) && r.at("NODE") == "TCP"; }

// A process holding every kind of descriptor, sockets of both families
// among them.
std::vector<std::string> mixed_items(const e2e::tmpdir& dir) {
  std::vector<std::string> items = {
      "file,mode=rw,create,size=100,seek=7,path=" + dir.path("held"),
      "file,mode=r,path=" + dir.path("held"),
      "file,mode=w,create,path=" + dir.path("other"),
      "dir,path=" + dir.path(""),
      "pipe",
      "fifo,path=" + dir.path("fifo"),
      "eventfd",
      "epoll",
      "timerfd",
      "unix-pair",
      "unix-pair,type=dgram",
      "unix,listen,path=" + dir.path("sock"),
      "unix-abstract,listen,name=vexa-shortcut-" + std::to_string(getpid()),
      "unix-unbound",
      "unix-conn,path=" + dir.path("conn"),
      "tcp-listen,addr=127.0.0.1",
      "tcp-pair,addr=127.0.0.1,send=3",
      "udp,addr=127.0.0.1",
      "udp-connect,addr=127.0.0.1",
      "mmap,path=" + dir.path("mapped"),
      "chdir,path=" + dir.path(""),
      "dups,count=2",
  };
  if (e2e::have_ipv6()) {
    items.push_back("tcp-listen,addr=::1");
    items.push_back("tcp-pair,addr=::1");
    items.push_back("udp,addr=::1");
  }
  return items;
}

TEST(BenchShortcutE2E, SocketSelectionsListWhatTheWholeListingShows) {
  e2e::tmpdir dir;
  e2e::helper h(mixed_items(dir));
  ASSERT_TRUE(h.ok()) << h.error();
  const std::string pid = h.pid_text();
  std::vector<e2e::row> whole = rows_for({"-n", "-P", "-p", pid}, h.pid());
  ASSERT_FALSE(only(whole, inet).empty());
  ASSERT_FALSE(only(whole, unix_socket).empty());

  struct Case {
    std::vector<std::string> args;
    bool (*keep)(const e2e::row&);
  };
  const Case cases[] = {
      {{"-n", "-P", "-i"}, inet},
      {{"-n", "-P", "-iTCP"}, tcp},
      {{"-n", "-P", "-U"}, unix_socket},
      {{"-n", "-P", "-i", "-U"}, socket_row},
      {{"-n", "-P", "-a", "-i", "-p", pid}, inet},
      {{"-n", "-P", "-a", "-U", "-p", pid}, unix_socket},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(only(whole, c.keep), rows_for(c.args, h.pid()));
  }
}

// A named file, directory, socket path or file system lists the same rows
// alone (descriptors are stat'ed first and most dropped) as under -a with
// -p, where every descriptor takes the whole road.
TEST(BenchShortcutE2E, NamedFilesListWhatTheWholeRoadShows) {
  e2e::tmpdir dir;
  e2e::helper h(mixed_items(dir));
  ASSERT_TRUE(h.ok()) << h.error();
  const std::string pid = h.pid_text();
  struct stat root;
  ASSERT_EQ(0, stat("/", &root));
  struct Case {
    std::vector<std::string> names;
    size_t at_least;
  };
  const Case cases[] = {
      {{dir.path("held")}, 2}, {{dir.path("held"), dir.path("other")}, 3},
      {{dir.path("")}, 2},     {{dir.path("sock")}, 1},
      {{dir.path("fifo")}, 1}, {{dir.path("mapped")}, 1},
      {{"/dev/null"}, 1},      {{"/"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    std::vector<std::string> alone = {"-n", "-P"};
    std::vector<std::string> whole = {"-n", "-P", "-a", "-p", pid};
    alone.insert(alone.end(), c.names.begin(), c.names.end());
    whole.insert(whole.end(), c.names.begin(), c.names.end());
    std::vector<e2e::row> want = rows_for(whole, h.pid());
    EXPECT_GE(want.size(), c.at_least);
    EXPECT_EQ(want, rows_for(alone, h.pid()));
  }
}

}  // namespace
