// Socket identification on real loopback sockets of the test process, read
// through the real /proc/net tables, plus the state test and the TCP/TPI
// printer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"
#include "support/records.h"

namespace vexa {
namespace {

// Owns its descriptor and closes it on leaving the test. The socket must stay open until it has
// been identified, since its /proc entries go with it. A copy would close the same descriptor
// twice.
struct sock_fd {
  int fd = -1;
  int port = 0;
  ~sock_fd() {
    if (fd >= 0) close(fd);
  }
};

// A socket bound to addr (port 0: any), listening when listen_too.
void open_bound(sock_fd* s, int family, int type, const char* addr, bool listen_too) {
  s->fd = socket(family, type, 0);
  ASSERT_GE(s->fd, 0);
  sockaddr_storage ss = {};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ASSERT_EQ(1, inet_pton(AF_INET, addr, &a->sin_addr));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ASSERT_EQ(1, inet_pton(AF_INET6, addr, &a->sin6_addr));
    len = sizeof *a;
  }
  // An address the host lacks, such as ::1 without IPv6, is a reason to skip and not a failure.
  if (bind(s->fd, reinterpret_cast<sockaddr*>(&ss), len)) {
    GTEST_SKIP() << "bind " << addr;
  }
  if (listen_too) {
    ASSERT_EQ(0, listen(s->fd, 4));
  }
  // getsockname() needs the room available, not the length used for bind(). It reports the port
  // the kernel chose for port 0.
  len = sizeof ss;
  ASSERT_EQ(0, getsockname(s->fd, reinterpret_cast<sockaddr*>(&ss), &len));
  s->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void connect_to(sock_fd* client, sock_fd* server, const sock_fd& listener) {
  client->fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(listener.port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The listen queue completes the connection before accept() is called, so one thread can play
  // both ends.
  ASSERT_EQ(0, connect(client->fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  server->fd = accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(server->fd, 0);
  socklen_t len = sizeof a;
  getsockname(client->fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The client was not bound, so its port is known only after connecting.
  client->port = ntohs(a.sin_port);
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The socket's inode number is what ties a descriptor to its line in the /proc/net tables.
uint64_t inode_of(int fd) {
  struct stat st;
  fstat(fd, &st);
  return st.st_ino;
}

// Starts a file record for fd and identifies it, as file collection does.
void identify(int fd, int st_valid = 0x3f) {
  // The record has to exist first, because identify_socket() fills in test_file.
  add_file(nullptr, fd);
  std::string path = fd_path(fd);
  struct stat st, lst;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // stat() describes the socket behind the /proc link and lstat() the link itself; identification
  // takes both.
  ASSERT_EQ(0, lstat(path.c_str(), &lst));
  identify_socket(test_proc, test_file, test_table.name, "socket", path.c_str(), &st, st_valid,
                  &lst, 0x3f);
}

std::string addr_text(const endpoint& e) {
  char buf[INET6_ADDRSTRLEN];
  // An endpoint without a family is unset, and the tables of expected values write that as an
  // empty string.
  if (!e.family) return "";
  inet_ntop(e.family, e.addr, buf, sizeof buf);
  return buf;
}

// Makes the table paths pending again, so the next identification reads fresh tables. The prefix
// is 10 characters long.
void new_pass() { set_net_paths("/proc/net/", 10); }

class NetIdentify : public testing::Test {
 protected:
  void SetUp() override {
    start_name_buffer(test_table);
    // The formats outlast a test, so they are built only by the first one that needs them.
    if (!formats.inode) build_formats();
    reset_run();
    reset_net_tables();
    // The sockets belong to this process, so its record is the one the files are added to.
    add_proc(getpid(), 0, 0, 0, "test", proc_selected, 0);
    new_pass();
  }
  void TearDown() override {
    reset_net_tables();
    reset_run();
  }
};

TEST_F(NetIdentify, TcpUdpAndIpv6Sockets) {
  sock_fd listener, client, server, udp, v6, mapped;
  open_bound(&listener, AF_INET, SOCK_STREAM, "127.0.0.1", true);
  connect_to(&client, &server, listener);
  open_bound(&udp, AF_INET, SOCK_DGRAM, "127.0.0.1", false);
  open_bound(&v6, AF_INET6, SOCK_STREAM, "::1", true);
  open_bound(&mapped, AF_INET6, SOCK_STREAM, "::ffff:127.0.0.1", true);

  struct Case {
    const char* what;
    int fd;
    const char* type;
    const char* iproto;
    const char* laddr;
    int lport;
    const char* faddr;  // "" when absent
    int fport;
    int state;
  };
  // States are the kernel's numbers: 1 is established, 10 is listening, and 7 is what an
  // unconnected UDP socket shows. The listener and the accepted socket share a local port, so the
  // inode has to tell them apart. A mapped address keeps the type IPv6 but is shown in its IPv4
  // form.
  const Case cases[] = {
      {"listener", listener.fd, "IPv4", "TCP", "127.0.0.1", listener.port, "", 0, 10},
      {"client", client.fd, "IPv4", "TCP", "127.0.0.1", client.port, "127.0.0.1", listener.port, 1},
      {"server", server.fd, "IPv4", "TCP", "127.0.0.1", listener.port, "127.0.0.1", client.port, 1},
      {"udp", udp.fd, "IPv4", "UDP", "127.0.0.1", udp.port, "", 0, 7},
      {"ipv6", v6.fd, "IPv6", "TCP", "::1", v6.port, "", 0, 10},
      {"mapped", mapped.fd, "IPv6", "TCP", "127.0.0.1", mapped.port, "", 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    identify(c.fd);
    const local_file* f = test_file;
    EXPECT_STREQ(c.type, f->type);
    EXPECT_STREQ(c.iproto, f->iproto);
    EXPECT_EQ(inode_proto, f->inode_kind);
    ASSERT_NE(nullptr, f->dev_ch);
    EXPECT_EQ(std::to_string(inode_of(c.fd)), f->dev_ch);
    EXPECT_EQ(c.laddr, addr_text(f->local_addr));
    EXPECT_EQ(c.lport, f->local_addr.port);
    EXPECT_EQ(c.faddr, addr_text(f->foreign_addr));
    // Without a foreign address its port has no expected value.
    if (*c.faddr) {
      EXPECT_EQ(c.fport, f->foreign_addr.port);
    }
    EXPECT_EQ(c.iproto[0] == 'T' ? 0 : 1, f->tcp_tpi.kind);
    EXPECT_EQ(c.state, f->tcp_tpi.state);
    EXPECT_TRUE(f->tcp_tpi.rq_def && f->tcp_tpi.sq_def);
    EXPECT_EQ(0, f->sel_flags & (sel_excluded | sel_inet | sel_netaddr));
  }
}

// Tables are read once per pass: a socket opened after the first read is
// not found until the next pass starts, and then it is.
TEST_F(NetIdentify, TablesReadOncePerPass) {
  sock_fd first, later;
  open_bound(&first, AF_INET, SOCK_STREAM, "127.0.0.1", true);
  identify(first.fd);
  EXPECT_STREQ("IPv4", test_file->type);
  // A null path means the table was already taken in this pass. One lookup uses up the whole
  // group, including tables that could not hold this socket.
  for (int slot : {np_ax25, np_ipx, np_raw, np_netlink, np_packet, np_unix, np_raw6, np_tcp6,
                   np_udp6, np_udplite6, np_tcp, np_udp, np_udplite})
    EXPECT_EQ(nullptr, pending_net_path(slot)) << slot;
  // Found in TCP: SCTP and ICMP were not needed and stay pending.
  EXPECT_NE(nullptr, pending_net_path(np_sctp_assocs));
  EXPECT_NE(nullptr, pending_net_path(np_icmp));

  open_bound(&later, AF_INET, SOCK_STREAM, "127.0.0.1", true);
  identify(later.fd);
  // With no table entry, only the protocol name is known: the type falls back to sock and the
  // inode is kept as a plain number.
  EXPECT_STREQ("sock", test_file->type);
  EXPECT_STREQ("protocol: TCP", test_file->nm);
  EXPECT_EQ(inode_number, test_file->inode_kind);
  new_pass();
  identify(later.fd);
  EXPECT_STREQ("IPv4", test_file->type);
  EXPECT_EQ(later.port, test_file->local_addr.port);
}

TEST_F(NetIdentify, UnknownAndSkippedSockets) {
  sock_fd s;
  open_bound(&s, AF_INET, SOCK_STREAM, "127.0.0.1", true);
  // Without a valid inode nothing is looked up, but the tables are read.
  identify(s.fd, 0x3f & ~0x02);
  EXPECT_STREQ("sock", test_file->type);
  EXPECT_EQ(inode_none, test_file->inode_kind);
  EXPECT_STREQ("protocol: TCP", test_file->nm);
  EXPECT_TRUE(test_file->dev_def);
  EXPECT_EQ(nullptr, pending_net_path(np_tcp));
  // Nothing matched, so the search went on to ICMP, which a socket found in TCP leaves pending.
  EXPECT_EQ(nullptr, pending_net_path(np_icmp));

  // -X: the TCP/UDP and raw IPv6 tables are released unread.
  reset_net_tables();
  // Without a new pass the paths would still be null from the first half, and the checks below
  // would prove nothing.
  new_pass();
  opt.skip_tcp_udp = true;
  identify(s.fd);
  EXPECT_STREQ("sock", test_file->type);
  EXPECT_STREQ("can't identify protocol (-X specified)", test_file->nm);
  EXPECT_EQ(nullptr, pending_net_path(np_tcp));
  EXPECT_EQ(nullptr, pending_net_path(np_raw6));
  // No buckets means that no entry was loaded. This relies on the reset above, as the first half
  // filled the TCP table.
  EXPECT_EQ(nullptr, tcp_udp_table.buckets);
  EXPECT_EQ(nullptr, tcp_udp6_table.buckets);
}

TEST_F(NetIdentify, StateSelection) {
  sock_fd listener, client, server;
  open_bound(&listener, AF_INET, SOCK_STREAM, "127.0.0.1", true);
  connect_to(&client, &server, listener);
  struct Case {
    const char* states;
    bool listener_out, client_out;
  };
  const Case cases[] = {
      {"TCP:LISTEN", false, true},
      {"TCP:^LISTEN", true, false},
      {"TCP:ESTABLISHED,LISTEN", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states);
    // Clears the states chosen by the previous case, which would otherwise add to this one.
    reset_id_selections();
    ASSERT_EQ(0, select_states(c.states));
    identify(listener.fd);
    EXPECT_EQ(c.listener_out, (test_file->sel_flags & sel_excluded) != 0);
    identify(client.fd);
    EXPECT_EQ(c.client_out, (test_file->sel_flags & sel_excluded) != 0);
    // Character 4 is the first after "TCP:", so this picks the cases that include states. Both of
    // them name LISTEN, and the listener has just matched it.
    if (c.states[4] != '^') {
      EXPECT_EQ(2, selection.tcp_states.include[10]);  // located
    }
  }
}

TEST_F(NetIdentify, InetSelectionBits) {
  sock_fd v4, v6;
  open_bound(&v4, AF_INET, SOCK_STREAM, "127.0.0.1", true);
  open_bound(&v6, AF_INET6, SOCK_STREAM, "::1", true);
  struct Case {
    int version;
    bool v4_inet, v6_inet;
  };
  // Version 0 accepts both families; 4 and 6 accept only their own.
  const Case cases[] = {{0, true, true}, {4, true, false}, {6, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    selection.inet_requested = true;
    selection.inet_version = c.version;
    identify(v4.fd);
    EXPECT_EQ(c.v4_inet, (test_file->sel_flags & sel_inet) != 0);
    identify(v6.fd);
    EXPECT_EQ(c.v6_inet, (test_file->sel_flags & sel_inet) != 0);
  }
  // Ends the family request, so that the address selection below is tested by itself.
  reset_inet_selections();
  selection.flags = sel_netaddr;
  std::string want = "@127.0.0.1:" + std::to_string(v4.port);
  ASSERT_EQ(0, select_inet(want.c_str()));
  // The socket that must not match goes first; the one after it is then what marks the selection
  // as located.
  identify(v6.fd);
  EXPECT_EQ(0, test_file->sel_flags & sel_netaddr);
  identify(v4.fd);
  EXPECT_NE(0, test_file->sel_flags & sel_netaddr);
  EXPECT_EQ(1, selection.inet_selections.head->located);
}

TEST(NetStateTest, IncludeExcludeRules) {
  struct Case {
    const char* selection;  // "" for none
    int state;
    bool accepted;
  };
  // Numbers without a state name, such as 12 or -1, pass whatever was selected. Once a state is
  // included, the included ones decide: with ^LISTEN,CLOSED state 0 passes, while 1 is refused
  // although it was not excluded.
  const Case cases[] = {
      {"", 10, true},
      {"", 99, true},
      {"TCP:LISTEN", 10, true},
      {"TCP:LISTEN", 1, false},
      {"TCP:LISTEN", 7, false},
      {"TCP:LISTEN", 12, true},
      {"TCP:^LISTEN", 10, false},
      {"TCP:^LISTEN", 1, true},
      {"TCP:^LISTEN", 12, true},
      {"TCP:^LISTEN", -1, true},
      {"TCP:^LISTEN,^CLOSED", 0, false},
      {"TCP:^LISTEN,CLOSED", 0, true},
      {"TCP:^LISTEN,CLOSED", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selection) + " " + std::to_string(c.state));
    reset_id_selections();
    if (*c.selection) {
      ASSERT_EQ(0, select_states(c.selection));
    }
    EXPECT_EQ(c.accepted, test_socket_state(c.state));
  }
  // There is no fixture here to clean up, and the selection is shared with later tests.
  reset_id_selections();
}

TEST(NetStateInfo, ColumnAndFieldForms) {
  struct Case {
    bool fields;
    int tcp_info;
    int kind, state;
    const char* want;
  };
  const int q = settings::tcp_info_queues, s = settings::tcp_info_state;
  // The column form puts the chosen parts in one pair of brackets, while the field form writes a
  // line for each. With nothing to show, the brackets are left out too.
  const Case cases[] = {
      {false, s, 0, 10, "(LISTEN)"},
      {false, s | q, 0, 10, "(LISTEN QR=3 QS=4)"},
      {false, q, 0, 1, "(QR=3 QS=4)"},
      {false, s, 1, 7, ""},  // UDP has no state names
      {false, s | q, 1, 7, "(QR=3 QS=4)"},
      {false, s, 0, 12, "(UNKNOWN_TCP_STATE_12)"},
      {true, s | q, 0, 1, "TST=ESTABLISHED\nTQR=3\nTQS=4\n"},
      {true, s, 0, -1, "TST=UNKNOWN_TCP_STATE_-1\n"},
      {false, 0, 0, 1, ""},
  };
  local_file f = {};
  local_file* saved = test_file;
  // The printer gets a local record. The old pointer is put back at the end, because f is gone
  // once the test returns.
  test_file = &f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Has to come before the options are set, or it would undo them.
    reset_run();
    opt.fields = c.fields;
    opt.tcp_info = c.tcp_info;
    // 3 and 4 are the queue sizes seen as QR and QS; the two ones mark them as known.
    f.tcp_tpi = {c.kind, c.state, 3, 4, 1, 1};
    testing::internal::CaptureStdout();
    print_tcp_state_info(test_file, false);
    fflush(stdout);
    EXPECT_EQ(c.want, testing::internal::GetCapturedStdout());
  }
  testing::internal::CaptureStdout();
  // The last case left no parts chosen, so the newline asked for by the second argument is the
  // whole output.
  print_tcp_state_info(test_file, true);
  fflush(stdout);
  EXPECT_EQ("\n", testing::internal::GetCapturedStdout());
  test_file = saved;
  reset_run();
}

}  // namespace
}  // namespace vexa
