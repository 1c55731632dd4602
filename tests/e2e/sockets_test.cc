// Sockets end to end: a helper process holds UNIX-domain sockets of every
// naming kind and sockets of the other families, and vexa lists them.
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

TEST(SocketsE2E, UnixOnlyListsUnixSocketsWithTheirNames) {
  e2e::tmpdir dir;
  std::string abstract = "vexa-e2e-" + std::to_string(getpid());
  e2e::helper h({"unix,listen,path=" + dir.path("bound.sock"), "unix-abstract,name=" + abstract,
                 "unix-unbound,type=dgram", "pipe", "udp,addr=127.0.0.1"});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result r = e2e::run_vexa({"-U", "-a", "-p", h.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  std::map<int, e2e::row> rows = e2e::rows_by_fd(r.out, h.pid());
  struct Case {
    int fd;
    std::string name;
  };
  const Case cases[] = {
      {h[0].fd(), dir.path("bound.sock")}, {h[1].fd(), "@" + abstract}, {h[2].fd(), "socket"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(1u, rows.count(c.fd)) << r.out;
    EXPECT_EQ("unix", rows[c.fd]["TYPE"]);
    EXPECT_EQ(c.name, rows[c.fd]["NAME"]);
    EXPECT_EQ(0u, rows[c.fd]["DEVICE"].rfind("0x", 0)) << rows[c.fd]["DEVICE"];
  }
  // Nothing but these: no pipe, no UDP socket, no cwd or program text.
  EXPECT_EQ(3u, rows.size()) << r.out;
  for (const e2e::row& row : e2e::rows_of(e2e::parse_columns(r.out), h.pid()))
    EXPECT_EQ("unix", row.at("TYPE")) << row.at("FD");
}

// A named socket file selects the sockets bound to it: the listener and
// the accepted end, which the kernel lists with the same path. A second
// name (hard link) of the node selects them by the node; a path whose node
// is now another file still selects its socket by the name alone.
TEST(SocketsE2E, NamedSocketPathSelectsItsSockets) {
  e2e::tmpdir dir;
  std::string conn_path = dir.path("conn.sock"), alias = dir.path("alias.sock"),
              stale = dir.path("stale.sock");
  e2e::helper h({"unix-conn,path=" + conn_path, "unix,listen,path=" + stale});
  ASSERT_TRUE(h.ok()) << h.error();
  const e2e::item& conn = h[0];  // fds: listener, client, server
  ASSERT_EQ(0, link(conn_path.c_str(), alias.c_str()));
  ASSERT_EQ(0, unlink(stale.c_str()));
  int fd = open(stale.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);

  struct Case {
    std::string arg;
    std::set<int> fds;
  };
  const Case cases[] = {{conn_path, {conn.fd(0), conn.fd(2)}},
                        {alias, {conn.fd(0), conn.fd(2)}},
                        {stale, {h[1].fd()}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    e2e::run_result r = e2e::run_vexa({c.arg});
    ASSERT_EQ(0, r.status) << r.err;
    std::set<int> fds;
    for (const auto& [n, row] : e2e::rows_by_fd(r.out, h.pid())) {
      fds.insert(n);
      EXPECT_EQ("unix", row.at("TYPE"));
    }
    EXPECT_EQ(c.fds, fds) << r.out;
  }
}

// An ordinary user sees its own sockets and selects them by name too.
TEST(SocketsE2E, UnixSocketsOfAnOrdinaryUser) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root that can change its user id";
  e2e::tmpdir dir(0777);
  e2e::run_options nobody;
  nobody.uid = 65534;
  std::string path = dir.path("user.sock");
  e2e::helper h({"unix,listen,path=" + path}, nobody);
  ASSERT_TRUE(h.ok()) << h.error();
  const std::vector<std::string> args[] = {{"-U", "-a", "-p", h.pid_text()}, {path}};
  for (const auto& a : args) {
    SCOPED_TRACE(a[0]);
    e2e::run_result r = e2e::run_vexa(a, nobody);
    ASSERT_EQ(0, r.status) << r.err;
    std::map<int, e2e::row> rows = e2e::rows_by_fd(r.out, h.pid());
    ASSERT_EQ(1u, rows.size()) << r.out;
    EXPECT_EQ(path, rows[h[0].fd()]["NAME"]);
  }
}

TEST(SocketsE2E, OtherFamilies) {
  e2e::helper h({"netlink,proto=route", "raw,proto=255", "packet,proto=3", "icmp,addr=127.0.0.1"});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result r = e2e::run_vexa({"-a", "-p", h.pid_text(), "-d", "3-20"});
  ASSERT_EQ(0, r.status) << r.err;
  std::map<int, e2e::row> rows = e2e::rows_by_fd(r.out, h.pid());
  struct Case {
    size_t item;
    const char* type;
    const char* node;  // nullptr: the socket inode
    const char* name;
  };
  const Case cases[] = {
      {0, "netlink", nullptr, "ROUTE"},
      {1, "raw", nullptr, "00000000:00FF->00000000:0000 st=07"},
      {2, "pack", "ALL", "type=SOCK_RAW"},
      {3, "icmp", nullptr, "0100007F:"},  // then the ICMP id, as a prefix
  };
  int checked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const e2e::item& it = h[c.item];
    if (!it.ok) continue;  // refused here: no root, or ping not allowed
    ASSERT_EQ(1u, rows.count(it.fd())) << r.out;
    e2e::row& row = rows[it.fd()];
    EXPECT_EQ(c.type, row["TYPE"]);
    EXPECT_EQ(0u, row["NAME"].rfind(c.name, 0)) << row["NAME"];
    if (c.node) {
      EXPECT_EQ(c.node, row["NODE"]);
      EXPECT_FALSE(row["DEVICE"].empty());  // the inode, in decimal
    } else {
      EXPECT_FALSE(row["NODE"].empty());
      EXPECT_TRUE(row["DEVICE"].empty()) << row["DEVICE"];
    }
    checked++;
  }
  if (checked == 0) GTEST_SKIP() << "no such socket could be opened here";
}

}  // namespace
