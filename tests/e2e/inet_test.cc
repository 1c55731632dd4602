// Internet sockets end to end: a helper holds TCP and UDP sockets on the
// loopback addresses and vexa lists them with -i, -s, -T, -n and -P.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// Reduces a listing to the set of descriptor numbers it shows for one process, so that a test can
// compare selections without depending on row order.
std::set<int> fds_of(const std::string& out, pid_t pid) {
  std::set<int> fds;
  for (const auto& [fd, row] : e2e::rows_by_fd(out, pid)) fds.insert(fd);
  return fds;
}

// What the host database calls a loopback address, as the listing shows it.
std::string host_name(int family, const char* text) {
  // Sixteen bytes hold either family; an IPv4 address fills the first four, and the length given
  // to gethostbyaddr below has to match the family.
  unsigned char a[16];
  inet_pton(family, text, a);
  struct hostent* he = gethostbyaddr(a, family == AF_INET ? 4 : 16, family);
  // Without a usable name the numeric text stands in. An IPv6 address gets brackets, "::1"
  // becoming "[::1]", because a colon and a port follow it in the listing.
  if (he && he->h_name && *he->h_name) return he->h_name;
  return family == AF_INET ? text : std::string("[") + text + "]";
}

// A helper with an IPv4 listener, an established IPv4 pair, a UDP socket
// and, where ::1 can be bound, an IPv6 listener.
struct inet_helper {
  e2e::helper h;
  bool v6;
  // The initialisers apply to v6_fd and v6_port alone, where -1 stands for no IPv6 listener. The
  // other members get their values in the constructor.
  int listen_fd, client_fd, server_fd, udp_fd, v6_fd = -1;
  int listen_port, pair_port, client_port, udp_port, v6_port = -1;

  // The constructor picks the items by index, so their order here matters. The IPv6 listener comes
  // last, so that its absence does not shift the indexes 0 to 2.
  static std::vector<std::string> items() {
    std::vector<std::string> v = {"tcp-listen,addr=127.0.0.1", "tcp-pair,addr=127.0.0.1",
                                  "udp,addr=127.0.0.1"};
    if (e2e::have_ipv6()) v.push_back("tcp-listen,addr=::1");
    return v;
  }
  // h[3] exists only if items() added the IPv6 listener, so v6 asks the same question that items()
  // asked.
  inet_helper() : h(items()), v6(e2e::have_ipv6()) {
    listen_fd = h[0].fd();
    listen_port = h[0].port();
    // The helper prints the client descriptor before the server's. Its port= is the server's port
    // and cport= the client's. Without keep-listener the pair's own listener is closed, so the
    // pair holds two sockets, not three.
    client_fd = h[1].fd(0);
    server_fd = h[1].fd(1);
    pair_port = h[1].port();
    client_port = std::stoi(h[1].get("cport"));
    udp_fd = h[2].fd();
    udp_port = h[2].port();
    if (v6) {
      v6_fd = h[3].fd();
      v6_port = h[3].port();
    }
  }
  // Adds the process selection to a test's own options. With -a a file has to meet both the
  // Internet selection and the pid, otherwise the helper's other descriptors would be listed too.
  std::vector<std::string> args(std::vector<std::string> extra) const {
    extra.insert(extra.end(), {"-a", "-p", h.pid_text()});
    return extra;
  }
};

std::string p(int port) { return std::to_string(port); }

TEST(InetE2E, LoopbackSocketsNumeric) {
  inet_helper ih;
  ASSERT_TRUE(ih.h.ok()) << ih.h.error();
  e2e::run_result r = e2e::run_vexa(ih.args({"-i", "-n", "-P"}));
  ASSERT_EQ(0, r.status) << r.err;
  auto rows = e2e::rows_by_fd(r.out, ih.h.pid());
  struct Case {
    int fd;
    const char* type;
    const char* node;
    std::string name;
  };
  std::vector<Case> cases = {
      {ih.listen_fd, "IPv4", "TCP", "127.0.0.1:" + p(ih.listen_port) + " (LISTEN)"},
      {ih.client_fd, "IPv4", "TCP",
       "127.0.0.1:" + p(ih.client_port) + "->127.0.0.1:" + p(ih.pair_port) + " (ESTABLISHED)"},
      {ih.server_fd, "IPv4", "TCP",
       "127.0.0.1:" + p(ih.pair_port) + "->127.0.0.1:" + p(ih.client_port) + " (ESTABLISHED)"},
      {ih.udp_fd, "IPv4", "UDP", "127.0.0.1:" + p(ih.udp_port)},
  };
  if (ih.v6) cases.push_back({ih.v6_fd, "IPv6", "TCP", "[::1]:" + p(ih.v6_port) + " (LISTEN)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing row ends the test here, before the columns of a row that was not listed are
    // compared.
    ASSERT_EQ(1u, rows.count(c.fd)) << r.out;
    e2e::row& row = rows[c.fd];
    EXPECT_EQ(c.type, row["TYPE"]);
    EXPECT_EQ(c.node, row["NODE"]);
    // The UDP line may end in the blank that precedes empty TCP/TPI text.
    std::string name = row["NAME"];
    // Cuts the name after its last non-blank character. For an empty or all-blank name
    // find_last_not_of gives npos, npos + 1 wraps to 0, and the whole string goes.
    name.erase(name.find_last_not_of(' ') + 1);
    EXPECT_EQ(c.name, name);
    struct stat st;
    // stat follows the /proc descriptor link to the socket itself, so st_ino is the socket's
    // inode, which the listing shows in DEVICE. The helper must still be running for this.
    std::string link = "/proc/" + ih.h.pid_text() + "/fd/" + std::to_string(c.fd);
    ASSERT_EQ(0, stat(link.c_str(), &st));
    EXPECT_EQ(std::to_string(st.st_ino), row["DEVICE"]);
  }
  // The loop proves that the expected rows exist; the equal count proves that no further row was
  // listed.
  EXPECT_EQ(cases.size(), rows.size()) << r.out;
  // The skip comes last so that the IPv4 checks have already run on a machine without ::1.
  if (!ih.v6) GTEST_SKIP() << "::1 cannot be bound here";
}

// Host and service names come from the databases; -n and -P turn each off.
TEST(InetE2E, HostAndServiceNames) {
  // An empty string means that the services database is fit for this test; otherwise the text is
  // the reason for skipping.
  std::string no_names = e2e::standard_services();
  if (!no_names.empty()) GTEST_SKIP() << no_names;
  // getservbyport expects the port in network byte order, hence htons.
  struct servent* se = getservbyport(htons(631), "tcp");
  if (!se) GTEST_SKIP() << "no service name for port 631";
  // Copied at once, because the servent lies in static storage that a later lookup may overwrite.
  std::string service = se->s_name;
  // The port is fixed because it needs a known service name. Binding it can therefore fail, unlike
  // port 0 in the other tests, and a failure skips the test.
  e2e::helper h({"tcp-listen,addr=127.0.0.1,port=631"}, {}, false);
  if (!h.ok()) GTEST_SKIP() << "port 631 in use: " << h.error();
  std::string host = host_name(AF_INET, "127.0.0.1");
  struct Case {
    std::vector<std::string> opts;
    std::string name;
  };
  const Case cases[] = {
      {{}, host + ":" + service},
      {{"-n"}, "127.0.0.1:" + service},
      {{"-P"}, host + ":631"},
      {{"-nP"}, "127.0.0.1:631"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.opts;
    args.insert(args.end(), {"-i", "-a", "-p", h.pid_text()});
    e2e::run_result r = e2e::run_vexa(args);
    ASSERT_EQ(0, r.status) << r.err;
    auto rows = e2e::rows_by_fd(r.out, h.pid());
    ASSERT_EQ(1u, rows.count(h[0].fd())) << r.out;
    EXPECT_EQ(c.name + " (LISTEN)", rows[h[0].fd()]["NAME"]);
  }
}

TEST(InetE2E, TcpTpiForms) {
  inet_helper ih;
  ASSERT_TRUE(ih.h.ok()) << ih.h.error();
  std::string lst = "127.0.0.1:" + p(ih.listen_port);
  std::string udp = "127.0.0.1:" + p(ih.udp_port);
  struct Case {
    const char* opt;
    std::string listener, udp;
  };
  // The letters after -T choose what follows the endpoint: s the TCP state, q the queue sizes, and
  // none of them leaves it bare. UDP has no state, so -Ts adds nothing to its row.
  const Case cases[] = {
      {"-T", lst, udp},
      {"-Tqs", lst + " (LISTEN QR=0 QS=0)", udp + " (QR=0 QS=0)"},
      {"-Tq", lst + " (QR=0 QS=0)", udp + " (QR=0 QS=0)"},
      {"-Ts", lst + " (LISTEN)", udp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt);
    e2e::run_result r = e2e::run_vexa(ih.args({"-i", "-nP", c.opt}));
    ASSERT_EQ(0, r.status) << r.err;
    auto rows = e2e::rows_by_fd(r.out, ih.h.pid());
    std::string u = rows[ih.udp_fd]["NAME"];
    u.erase(u.find_last_not_of(' ') + 1);
    EXPECT_EQ(c.listener, rows[ih.listen_fd]["NAME"]);
    EXPECT_EQ(c.udp, u);
  }
  // In field output the TCP details leave the name: n holds the bare endpoint, and state and queue
  // sizes arrive as separate T fields in a fixed order.
  e2e::run_result r = e2e::run_vexa(ih.args({"-i", "-nP", "-Tqs", "-F", "fnT"}));
  ASSERT_EQ(0, r.status) << r.err;
  bool seen = false;
  for (const e2e::field_proc& fp : e2e::parse_fields(r.out)) {
    for (const e2e::field_file& ff : fp.files) {
      if (ff.get('f') != std::to_string(ih.listen_fd)) continue;
      seen = true;
      std::vector<std::string> t;
      for (const auto& [id, v] : ff.fields)
        if (id == 'T') t.push_back(v);
      EXPECT_EQ((std::vector<std::string>{"ST=LISTEN", "QR=0", "QS=0"}), t);
      EXPECT_EQ(lst, ff.get('n'));
    }
  }
  // Without this the loops would pass silently if no file matched the listener's descriptor.
  EXPECT_TRUE(seen) << r.out;
}

TEST(InetE2E, InternetSelections) {
  inet_helper ih;
  ASSERT_TRUE(ih.h.ok()) << ih.h.error();
  const int L = ih.listen_fd, C = ih.client_fd, S = ih.server_fd, U = ih.udp_fd, V = ih.v6_fd;
  std::set<int> v4 = {L, C, S, U};
  // Both sets start from the IPv4 sockets and gain the IPv6 listener only where it exists. UDP is
  // in all but not in tcp.
  std::set<int> all = v4, tcp = {L, C, S};
  if (ih.v6) {
    all.insert(V);
    tcp.insert(V);
  }
  std::set<int> v6only;
  if (ih.v6) v6only.insert(V);
  struct Case {
    std::vector<std::string> opts;
    std::set<int> want;
  };
  // A port matches at either end of a connection, so the pair's server port selects both C and S,
  // as does the client port written as a range of one. TCP:^LISTEN drops TCP listeners but keeps
  // the UDP socket, which has no TCP state.
  std::vector<Case> cases = {
      {{"-i"}, all},
      {{"-i4"}, v4},
      {{"-i6"}, v6only},
      {{"-i4", "-i6"}, all},
      {{"-iTCP"}, tcp},
      {{"-iUDP:" + p(ih.udp_port)}, {U}},
      {{"-itcp@127.0.0.1:" + p(ih.listen_port)}, {L}},
      {{"-i:" + p(ih.pair_port)}, {C, S}},
      {{"-i:" + p(ih.client_port) + "-" + p(ih.client_port)}, {C, S}},
      {{"-i", "4:" + p(ih.listen_port) + "," + p(ih.udp_port)}, {L, U}},
      {{"-s", "TCP:LISTEN", "-i"}, ih.v6 ? std::set<int>{L, V} : std::set<int>{L}},
      {{"-s", "TCP:^LISTEN", "-i"}, {C, S, U}},
  };
  if (ih.v6) {
    cases.push_back({{"-i@[::1]"}, {V}});
    cases.push_back({{"-i6TCP:" + p(ih.v6_port)}, {V}});
  }
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& o : c.opts) what += o + " ";
    SCOPED_TRACE(what);
    e2e::run_result r = e2e::run_vexa(ih.args(c.opts));
    EXPECT_EQ(0, r.status) << r.err << r.out;
    EXPECT_EQ(c.want, fds_of(r.out, ih.h.pid())) << r.out;
  }
}

TEST(InetE2E, MalformedValuesExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The range 1000-999 runs backwards and "80-" lacks its upper end, so both are port errors,
  // while the empty entry in "80,,81" is reported as a service name. Names under .invalid are
  // reserved and never resolve.
  const Case cases[] = {
      {{"-i", "ftp"}, "vexa: unknown protocol name (ftp) in: -i ftp\n"},
      {{"-i", "@"}, "vexa: unacceptable Internet address in: -i @\n"},
      {{"-i", "@[::]"}, "vexa: unacceptable Internet address in: -i @[::]\n"},
      {{"-i", "6@127.0.0.1"}, "vexa: IPv4 addresses are prohibited: -i 6@127.0.0.1\n"},
      {{"-i", "4@[::1]"}, "vexa: IPv6 addresses are prohibited: -i 4@[::1]\n"},
      {{"-i", "tcp:"}, "vexa: unacceptable port specification in: -i tcp:\n"},
      {{"-i", ":1000-999"}, "vexa: unacceptable port specification in: -i :1000-999\n"},
      {{"-i", ":80-"}, "vexa: unacceptable port specification in: -i :80-\n"},
      {{"-i", ":80,,81"}, "vexa: invalid service name: -i :80,,81\n"},
      {{"-i", "tcp:no-such-service"},
       "vexa: unknown service no-such-service for tcp in: -i tcp:no-such-service\n"},
      {{"-i", "@no.such.host.invalid"},
       "vexa: unknown host name (no.such.host.invalid) in: -i @no.such.host.invalid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    e2e::run_result r = e2e::run_vexa(c.args);
    EXPECT_EQ(1, r.status);
    // Position 0 means that standard error begins with the message; further text may follow it.
    EXPECT_EQ(0u, r.err.find(c.message)) << r.err;
    EXPECT_EQ("", r.out);
  }
}

// What matched nothing is reported with -V and makes the exit status 1.
TEST(InetE2E, NotLocatedReports) {
  inet_helper ih;
  ASSERT_TRUE(ih.h.ok()) << ih.h.error();
  struct Case {
    std::vector<std::string> opts;
    std::string report;
  };
  // In each case one selection matches the listener and another matches nothing, which shows that
  // a partial match still gives exit status 1.
  const Case cases[] = {
      {{"-s", "TCP:LISTEN,SYN_SENT", "-i"}, "vexa: TCP state not located: SYN_SENT\n"},
      {{"-i@127.0.0.2", "-i:" + p(ih.listen_port)},
       "vexa: Internet address not located: @127.0.0.2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    std::vector<std::string> opts = c.opts;
    // The first run leaves out -V: the status is already 1, but the listing does not say what was
    // missing.
    e2e::run_result quiet = e2e::run_vexa(ih.args(opts));
    EXPECT_EQ(1, quiet.status);
    EXPECT_EQ(std::string::npos, quiet.out.find("not located")) << quiet.out;
    opts.push_back("-V");
    e2e::run_result r = e2e::run_vexa(ih.args(opts));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find(c.report)) << r.out;
    EXPECT_EQ(1u, fds_of(r.out, ih.h.pid()).count(ih.listen_fd)) << r.out;
  }
}

// ss is an independent reader of the same sockets: every TCP socket it
// reports for the helper appears with the same inode, endpoints and state.
TEST(InetE2E, AgreesWithSs) {
  inet_helper ih;
  ASSERT_TRUE(ih.h.ok()) << ih.h.error();
  // The options ask for TCP sockets in all states, with numeric addresses, owning processes and
  // extended details such as the inode, and without a header line.
  e2e::run_result ss = e2e::run_program("/usr/bin/ss", {"-tanpeH"});
  if (ss.status != 0) GTEST_SKIP() << "ss not usable: " << ss.err;
  e2e::run_result r = e2e::run_vexa(ih.args({"-i", "-nP"}));
  ASSERT_EQ(0, r.status) << r.err;
  auto rows = e2e::rows_by_fd(r.out, ih.h.pid());
  // The comma after the pid keeps 12 from matching 123. In "pid=12,fd=5)" the descriptor starts
  // right after the tag, and stoi stops at the bracket.
  std::string tag = "pid=" + ih.h.pid_text() + ",fd=";
  int compared = 0;
  for (const std::string& line : e2e::lines(ss.out)) {
    size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    std::vector<std::string> w = e2e::words(line);
    // The first five columns are state, receive queue, send queue, local address and peer address,
    // so w[0], w[3] and w[4] are read below.
    ASSERT_GE(w.size(), 5u) << line;
    int fd = std::stoi(line.substr(at + tag.size()));
    std::string ino;
    for (const std::string& x : w)
      if (x.rfind("ino:", 0) == 0) ino = x.substr(4);
    std::string state = w[0] == "ESTAB" ? "ESTABLISHED" : w[0];
    std::string name = w[3];
    if (w[4].find(":*") == std::string::npos) name += "->" + w[4];
    SCOPED_TRACE(line);
    ASSERT_EQ(1u, rows.count(fd)) << r.out;
    EXPECT_EQ(ino, rows[fd]["DEVICE"]);
    EXPECT_EQ(name + " (" + state + ")", rows[fd]["NAME"]);
    compared++;
  }
  // The listener and both ends of the pair make three, the IPv6 listener a fourth; -t leaves out
  // the UDP socket. The count also fails if no line of ss matched.
  EXPECT_EQ(ih.v6 ? 4 : 3, compared) << ss.out;
}

// One pass opens each socket table once, however many sockets need it, and
// never opens the tables after the one that found them all.
TEST(InetE2E, EachTableReadOncePerPass) {
  e2e::run_result probe = e2e::run_program("/usr/bin/strace", {"-V"});
  if (probe.status != 0) GTEST_SKIP() << "strace not usable";
  // Five TCP sockets in one process: three listeners and the two ends of the pair. Reading a table
  // once per socket would show up as repeated opens.
  e2e::helper h({"tcp-listen,addr=127.0.0.1", "tcp-listen,addr=127.0.0.1",
                 "tcp-listen,addr=127.0.0.1", "tcp-pair,addr=127.0.0.1"});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::tmpdir dir;
  std::string trace = dir.path("trace");
  e2e::run_options o;
  // The files alone (not netlink), so that every table is a file opened.
  o.env = {"ASAN_OPTIONS=detect_leaks=0", "VEXA_NET_PROC=1"};  // no leak checker under ptrace
  // The trace goes to a file with -o, which keeps it apart from the output of vexa, and -f
  // includes child processes.
  e2e::run_result r = e2e::run_program("/usr/bin/strace",
                                       {"-f", "-e", "trace=open,openat", "-o", trace,
                                        e2e::vexa_path(), "-i", "-a", "-p", h.pid_text()},
                                       o);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(5u, fds_of(r.out, h.pid()).size()) << r.out;
  std::ifstream in(trace);
  std::map<std::string, int> opens;
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("\"/proc/net/");
    if (at == std::string::npos) continue;
    size_t end = line.find('"', at + 1);
    // The quote and "/proc/net/" take 11 characters, so the key runs from there to the closing
    // quote: "/proc/net/tcp" counts as tcp, and "/proc/net/sctp/eps" as sctp/eps.
    opens[line.substr(at + 11, end - at - 11)]++;
  }
  for (const char* table : {"tcp", "udp", "udplite", "tcp6", "unix", "sockstat"})
    EXPECT_EQ(1, opens[table]) << table;
  for (const char* table : {"sctp/assocs", "sctp/eps", "icmp"}) EXPECT_EQ(0, opens[table]) << table;
}

// An ordinary user sees the sockets of its own processes.
TEST(InetE2E, UnprivilegedUserSeesOwnSockets) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "cannot change user";
  e2e::run_options nobody;
  // The helper and vexa both run with these options, so the listed process belongs to the user who
  // asks.
  nobody.uid = 65534;
  e2e::helper h({"tcp-listen,addr=127.0.0.1", "udp,addr=127.0.0.1"}, nobody);
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result r = e2e::run_vexa({"-i", "-nP", "-a", "-p", h.pid_text()}, nobody);
  ASSERT_EQ(0, r.status) << r.err;
  auto rows = e2e::rows_by_fd(r.out, h.pid());
  ASSERT_EQ(2u, rows.size()) << r.out;
  EXPECT_EQ("127.0.0.1:" + p(h[0].port()) + " (LISTEN)", rows[h[0].fd()]["NAME"]);
  EXPECT_EQ("UDP", rows[h[1].fd()]["NODE"]);
}

// A service whose TCP and UDP ports differ must be given with its protocol.
// The services database is replaced in a private mount namespace.
TEST(InetE2E, ServicePortConflict) {
  e2e::tmpdir dir;
  // One name with two different ports: 4100 for TCP and 4200 for UDP.
  std::string services = dir.write("services", "vexasplit\t4100/tcp\nvexasplit\t4200/udp\n");
  auto run = [&](const std::string& args) {
    // The shell takes the services file as $0 and the vexa command as "$@". It binds the file over
    // /etc/services inside the new mount namespace, then exec replaces the shell, so the status
    // returned is that of vexa.
    std::vector<std::string> a = {"-m",     "sh",
                                  "-c",     "mount --bind \"$0\" /etc/services && exec \"$@\"",
                                  services, e2e::vexa_path()};
    for (const std::string& w : e2e::words(args)) a.push_back(w);
    return e2e::run_program("/usr/bin/unshare", a);
  };
  // A trial run shows whether the namespace and the mount work here: if vexa started, its name
  // appears on standard error.
  e2e::run_result probe = run("-v");
  if (probe.err.find("vexa") == std::string::npos)
    GTEST_SKIP() << "no private mount namespace: " << probe.err;
  e2e::run_result r = run("-i :vexasplit");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(0u, r.err.find("vexa: TCP=4100 and UDP=4200 vexasplit ports conflict;\n"
                           "      specify \"tcp:vexasplit\" or \"udp:vexasplit\": "
                           "-i :vexasplit\n"))
      << r.err;
  std::string pid = std::to_string(getpid());
  // Naming the protocol settles the conflict, so standard error stays empty. The test's own
  // process has no socket on that port, hence the -V report and status 1.
  r = run("-V -a -p " + pid + " -i udp:vexasplit");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.err);
  EXPECT_NE(std::string::npos, r.out.find("vexa: Internet address not located: udp:vexasplit\n"))
      << r.out;
}

}  // namespace
