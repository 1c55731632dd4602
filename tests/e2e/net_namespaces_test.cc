// Network namespaces end to end: helpers in network namespaces of their
// own (made by the helper itself, gone when it ends), listed from the
// test's namespace. Their sockets read as they do from inside.
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// The path of a program on the usual system directories, or "".
// Runs a program inside the network namespace of pid through nsenter.
e2e::run_result in_net_of(pid_t pid, const std::string& program,
                          const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--net=/proc/" + std::to_string(pid) + "/ns/net", program};
  a.insert(a.end(), args.begin(), args.end());
  return e2e::run_program(e2e::find_program("nsenter"), a);
}

// Skips a test that makes namespaces when it does not run as root.
#define REQUIRE_ROOT()                                                   \
  do {                                                                   \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces"; \
  } while (0)

// A NAME cell without the blank a socket without a state shown ends in.
std::string trimmed(std::string name) {
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

std::set<pid_t> pids_listed(const e2e::run_result& r) {
  std::set<pid_t> pids;
  for (const e2e::row& row : e2e::parse_columns(r.out)) pids.insert(std::stoi(row.at("PID")));
  return pids;
}

// One Internet socket as ss -tuanpe shows it.
struct ss_socket {
  std::string netid, state, local, peer;
};

// ss -tuanpe lines keyed by their ino: value.
std::map<std::string, ss_socket> parse_ss(const std::string& out) {
  std::map<std::string, ss_socket> by_inode;
  for (const std::string& line : e2e::lines(out)) {
    std::vector<std::string> w = e2e::words(line);
    if (w.size() < 7 || w[0] == "Netid") continue;
    for (const std::string& word : w)
      if (word.rfind("ino:", 0) == 0) by_inode[word.substr(4)] = {w[0], w[1], w[4], w[5]};
  }
  return by_inode;
}

// A process in a network namespace of its own holds a listener, an
// established loopback pair, a UDP socket, a bound UNIX socket and a
// netlink socket. Listed from the host, every selection prints what vexa
// prints inside that namespace, byte for byte.
TEST(NetNamespacesE2E, ForeignNetworkNamespaceListsAsFromInside) {
  REQUIRE_ROOT();
  if (e2e::find_program("nsenter").empty()) GTEST_SKIP() << "nsenter is not installed";
  e2e::tmpdir dir;
  std::string sock = dir.path("ns.sock");
  e2e::helper h({"netns", "tcp-listen,addr=127.0.0.1", "tcp-pair,addr=127.0.0.1",
                 "udp,addr=127.0.0.1", "unix,listen,path=" + sock, "netlink,proto=route",
                 "tcp-listen,addr=::1"});
  ASSERT_TRUE(h.ok()) << h.error();
  if (!h[0].ok) GTEST_SKIP() << "no network namespace: " << h[0].error;
  std::string pid = h.pid_text();
  std::string port = std::to_string(h[1].port());
  const std::vector<std::string> arg_sets[] = {
      {"-n", "-P", "-p", pid},
      {"-n", "-P", "-F", "-p", pid},
      {"-n", "-P", "-a", "-i", "-p", pid},
      {"-n", "-P", "-a", "-i", "-Tqs", "-p", pid},
      {"-n", "-P", "-a", "-i", "-s", "TCP:LISTEN", "-p", pid},
      {"-n", "-P", "-a", "-U", "-p", pid},
      {"-n", "-P", "-i", "TCP:" + port},
      {"-n", "-P", sock},
  };
  for (const auto& args : arg_sets) {
    SCOPED_TRACE(testing::PrintToString(args));
    e2e::run_result host = e2e::run_vexa(args);
    e2e::run_result inside = in_net_of(h.pid(), e2e::vexa_path(), args);
    EXPECT_EQ(inside.status, host.status) << host.err;
    EXPECT_EQ(inside.err, host.err);
    EXPECT_EQ(inside.out, host.out);
    EXPECT_NE("", host.out);
  }
  // And not by chance: the host's listing names what the sockets hold.
  std::map<int, e2e::row> rows =
      e2e::rows_by_fd(e2e::run_vexa({"-n", "-P", "-p", pid}).out, h.pid());
  EXPECT_EQ("127.0.0.1:" + port + " (LISTEN)", rows[h[1].fd()]["NAME"]);
  EXPECT_EQ(sock, rows[h[4].fd()]["NAME"]);
  EXPECT_EQ("ROUTE", rows[h[5].fd()]["NAME"]);
}

// The host's listing agrees with ss run in the namespace on the inode,
// the addresses, the ports and the state of every Internet socket.
TEST(NetNamespacesE2E, ForeignSocketsAgreeWithSsInside) {
  REQUIRE_ROOT();
  if (e2e::find_program("nsenter").empty() || e2e::find_program("ss").empty())
    GTEST_SKIP() << "nsenter or ss is not installed";
  e2e::helper h({"netns", "tcp-listen,addr=127.0.0.1", "tcp-pair,addr=127.0.0.1",
                 "udp,addr=127.0.0.1", "udp-connect,addr=127.0.0.1", "tcp-pair,addr=::1"});
  ASSERT_TRUE(h.ok()) << h.error();
  if (!h[0].ok) GTEST_SKIP() << "no network namespace: " << h[0].error;
  e2e::run_result ss = in_net_of(h.pid(), e2e::find_program("ss"), {"-tuanpe"});
  ASSERT_EQ(0, ss.status) << ss.err;
  std::map<std::string, ss_socket> by_inode = parse_ss(ss.out);
  e2e::run_result r = e2e::run_vexa({"-n", "-P", "-a", "-i", "-p", h.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  const std::map<std::string, std::string> states = {
      {"LISTEN", "LISTEN"}, {"ESTAB", "ESTABLISHED"}, {"UNCONN", ""}};
  size_t compared = 0;
  for (const auto& [fd, row] : e2e::rows_by_fd(r.out, h.pid())) {
    SCOPED_TRACE(row.at("NAME"));
    auto it = by_inode.find(row.at("DEVICE"));
    ASSERT_NE(by_inode.end(), it) << "inode " << row.at("DEVICE") << " not in\n" << ss.out;
    const ss_socket& s = it->second;
    EXPECT_EQ(s.netid == "tcp" ? "TCP" : "UDP", row.at("NODE"));
    // NAME: local[->peer][ (STATE)]; UDP sockets show no state.
    std::string name = trimmed(row.at("NAME")), state;
    size_t paren = name.find(" (");
    if (paren != std::string::npos) {
      state = name.substr(paren + 2, name.size() - paren - 3);
      name = name.substr(0, paren);
    }
    size_t arrow = name.find("->");
    std::string local = name.substr(0, arrow);
    std::string peer = arrow == std::string::npos ? "" : name.substr(arrow + 2);
    EXPECT_EQ(s.local, local);
    if (peer.empty()) {
      EXPECT_EQ('*', s.peer.back()) << s.peer;
    } else {
      EXPECT_EQ(s.peer, peer);
    }
    ASSERT_EQ(1u, states.count(s.state)) << s.state;
    if (s.netid == "tcp") {
      EXPECT_EQ(states.at(s.state), state);
    }
    compared++;
  }
  EXPECT_GE(compared, 6u) << r.out;  // listener, 2 + 2 TCP ends (IPv6 may lack), 3 UDP
}

// One run finds a port's listeners in every namespace: the host's and the
// contained process's, bound to the same address and port.
TEST(NetNamespacesE2E, InternetSelectionReachesEveryNamespace) {
  REQUIRE_ROOT();
  e2e::helper host({"tcp-listen,addr=127.0.0.1"});
  ASSERT_TRUE(host.ok()) << host.error();
  std::string port = std::to_string(host[0].port());
  e2e::helper boxed(
      {"netns", "tcp-listen,addr=127.0.0.1,port=" + port, "udp,addr=127.0.0.1,port=" + port});
  ASSERT_TRUE(boxed.ok()) << boxed.error();
  if (!boxed[0].ok) GTEST_SKIP() << "no network namespace: " << boxed[0].error;
  struct Case {
    std::string sel;
    std::set<pid_t> want;
  };
  const Case cases[] = {
      {":" + port, {host.pid(), boxed.pid()}},
      {"TCP:" + port, {host.pid(), boxed.pid()}},
      {"4TCP@127.0.0.1:" + port, {host.pid(), boxed.pid()}},
      {"UDP:" + port, {boxed.pid()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sel);
    e2e::run_result r = e2e::run_vexa({"-n", "-P", "-i", c.sel});
    ASSERT_EQ(0, r.status) << r.err;
    std::set<pid_t> listed = pids_listed(r);
    for (pid_t p : {host.pid(), boxed.pid()})
      EXPECT_EQ(c.want.count(p), listed.count(p)) << p << "\n" << r.out;
    for (const e2e::row& row : e2e::rows_of(e2e::parse_columns(r.out), boxed.pid()))
      EXPECT_EQ("127.0.0.1:" + port + (row.at("NODE") == "TCP" ? " (LISTEN)" : ""),
                trimmed(row.at("NAME")));
  }
}

// Each namespace's tables are read at most once a pass, and only when one
// of its sockets needs identifying: a process's own namespace, not the
// others'; none for a process that holds no socket. The TCP table is sized
// from that namespace's own sockstat, and a namespace without IPv6 sockets
// has its IPv6 files passed over.
TEST(NetNamespacesE2E, TablesReadOncePerNamespaceOnDemand) {
  REQUIRE_ROOT();
  std::string strace = e2e::find_program("strace");
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  e2e::helper a(
      {"netns", "tcp-listen,addr=127.0.0.1", "tcp-pair,addr=127.0.0.1", "udp,addr=127.0.0.1"});
  e2e::helper b({"netns", "tcp-listen,addr=127.0.0.1"});
  e2e::helper c({"netns", "pipe"});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << a.error() << b.error() << c.error();
  if (!a[0].ok || !b[0].ok || !c[0].ok) GTEST_SKIP() << "no network namespace: " << a[0].error;
  const e2e::helper* helpers[] = {&a, &b, &c};
  struct Case {
    std::vector<std::string> args;
    int tcp_opens[3];  // of /proc/PID/net/tcp of a, b and c
  };
  const Case cases[] = {
      {{"-p", a.pid_text()}, {1, 0, 0}},
      {{"-a", "-i", "-p", a.pid_text()}, {1, 0, 0}},
      {{"-p", b.pid_text() + "," + c.pid_text()}, {0, 1, 0}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::PrintToString(cs.args));
    std::vector<std::string> args = {
        "-f", "-qq", "-e", "trace=open,openat", "-o", "/dev/stderr", e2e::vexa_path(), "-n", "-P"};
    args.insert(args.end(), cs.args.begin(), cs.args.end());
    e2e::run_options o;
    // The files alone (not netlink), so that every table read is a file
    // opened; the leak checker refuses ptrace.
    o.env = {"ASAN_OPTIONS=detect_leaks=0", "VEXA_NET_PROC=1"};
    e2e::run_result r = e2e::run_program(strace, args, o);
    ASSERT_EQ(0, r.status) << r.err;
    for (int i = 0; i < 3; i++) {
      std::string net = "/proc/" + helpers[i]->pid_text() + "/net/";
      int tcp = 0, sockstat = 0, any = 0;
      for (const std::string& line : e2e::lines(r.err)) {
        tcp += line.find("\"" + net + "tcp\"") != std::string::npos;
        sockstat += line.find("\"" + net + "sockstat\"") != std::string::npos;
        any += line.find(net) != std::string::npos;
      }
      EXPECT_EQ(cs.tcp_opens[i], tcp) << i << "\n" << r.err;
      EXPECT_EQ(cs.tcp_opens[i] > 0, sockstat > 0) << i << "\n" << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("\"" + net + "tcp6\"")) << i << "\n" << r.err;
      if (cs.tcp_opens[i] == 0) {
        EXPECT_EQ(0, any) << i << "\n" << r.err;
      }
    }
  }
}

// A contained process binds a UNIX socket on its private tmpfs, where the
// host has a socket of its own at the same path: naming the path through
// the process's root selects the contained socket (matched by its node as
// the process sees it), whether the process has a network namespace of its
// own or shares the host's.
TEST(NetNamespacesE2E, BoundSocketNamedThroughItsHoldersRoot) {
  REQUIRE_ROOT();
  for (bool own_net : {true, false}) {
    SCOPED_TRACE(own_net ? "own network namespace" : "the host's network namespace");
    e2e::tmpdir dir;
    std::string path = dir.path("s.sock");
    e2e::helper host({"unix,listen,path=" + path});
    ASSERT_TRUE(host.ok()) << host.error();
    std::vector<std::string> items = {"mountns,path=" + dir.path(), "unix,listen,path=" + path};
    if (own_net) items.insert(items.begin(), "netns");
    e2e::helper boxed(items);
    ASSERT_TRUE(boxed.ok()) << boxed.error();
    if (!boxed[0].ok || !boxed[1].ok) GTEST_SKIP() << "no namespaces here";
    e2e::run_result r = e2e::run_vexa({"-n", "-P", "/proc/" + boxed.pid_text() + "/root" + path});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::set<pid_t>{boxed.pid()}, pids_listed(r)) << r.out;
    std::map<int, e2e::row> rows = e2e::rows_by_fd(r.out, boxed.pid());
    ASSERT_EQ(1u, rows.count(boxed.items().back().fd())) << r.out;
    EXPECT_EQ("unix", rows[boxed.items().back().fd()]["TYPE"]);
  }
}

// In repeat mode every pass reads a namespace's tables again: a socket the
// contained process opens after the first pass is described in the later
// ones.
TEST(NetNamespacesE2E, RepeatedPassesReadEachNamespaceAgain) {
  REQUIRE_ROOT();
  std::string timeout = e2e::find_program("timeout");
  if (timeout.empty()) GTEST_SKIP() << "timeout is not installed";
  e2e::helper h({"netns", "tcp-listen,addr=127.0.0.1"});
  ASSERT_TRUE(h.ok()) << h.error();
  if (!h[0].ok) GTEST_SKIP() << "no network namespace: " << h[0].error;
  std::string first = "127.0.0.1:" + std::to_string(h[1].port()) + " (LISTEN)";
  // Passes a second apart, about four of them; the second listener comes
  // after the first pass.
  e2e::run_result r;
  std::thread run([&] {
    r = e2e::run_program(timeout, {"-s", "INT", "4.5", e2e::vexa_path(), "-r", "1", "-n", "-P",
                                   "-a", "-i", "-p", h.pid_text()});
  });
  usleep(500 * 1000);
  std::vector<e2e::item> more = h.command("item tcp-listen,addr=127.0.0.1");
  run.join();
  ASSERT_EQ(1u, more.size());
  std::string second = "127.0.0.1:" + std::to_string(more[0].port()) + " (LISTEN)";
  std::vector<std::string> passes(1);
  for (const std::string& line : e2e::lines(r.out)) {
    if (line.rfind("=======", 0) == 0) {
      passes.emplace_back();
      continue;
    }
    passes.back() += line + "\n";
  }
  if (passes.back().empty()) passes.pop_back();
  ASSERT_GE(passes.size(), 3u) << r.out;
  for (size_t i = 0; i < passes.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_NE(std::string::npos, passes[i].find(first)) << passes[i];
    if (i >= 1) {
      EXPECT_NE(std::string::npos, passes[i].find(second)) << passes[i];
    }
    EXPECT_EQ(std::string::npos, passes[i].find("protocol:")) << passes[i];
  }
}

// A rootless container: an ordinary user's process in user, network and
// mount namespaces of its own. The same user sees its sockets and its
// mapped file as the process does.
TEST(NetNamespacesE2E, OrdinaryUserSeesItsRootlessContainer) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root that can change its user id";
  e2e::tmpdir dir(0777);
  std::string mapped = dir.path("mapped");
  e2e::run_options nobody;
  nobody.uid = 65534;
  e2e::helper h({"userns", "netns", "mountns,path=" + dir.path(), "tcp-listen,addr=127.0.0.1",
                 "mmap,size=8192,path=" + mapped},
                nobody);
  ASSERT_TRUE(h.ok()) << h.error();
  if (!h[0].ok || !h[1].ok || !h[2].ok)
    GTEST_SKIP() << "no user namespaces for an ordinary user here: " << h[0].error;
  e2e::run_result r = e2e::run_vexa({"-n", "-P", "-p", h.pid_text()}, nobody);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  std::map<int, e2e::row> rows = e2e::rows_by_fd(r.out, h.pid());
  EXPECT_EQ("127.0.0.1:" + std::to_string(h[3].port()) + " (LISTEN)", rows[h[3].fd()]["NAME"]);
  bool found = false;
  for (const e2e::row& row : e2e::rows_of(e2e::parse_columns(r.out), h.pid())) {
    if (row.at("FD") != "mem" || row.at("NAME").rfind(mapped, 0) != 0) continue;
    found = true;
    EXPECT_EQ(mapped, row.at("NAME"));
    EXPECT_EQ("8192", row.at("SIZE/OFF"));
    EXPECT_EQ(h[4].get("inode"), row.at("NODE"));
  }
  EXPECT_TRUE(found) << r.out;
}

}  // namespace

// A pass over every process starts each namespace's tables as jobs when the
// namespace is first met: inside a PID namespace holding only helpers,
// each in a network namespace of its own with sockets of every common
// family, every worker count gives the bytes of one worker (the column
// listing, -i and -U, -F -i, and the /proc/net files forced).
TEST(NetNamespacesE2E, TablesOfManyNamespacesSameAtEveryWorkerCount) {
  REQUIRE_ROOT();
  std::string unshare = e2e::find_program("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  constexpr int helpers = 12;
  // Each helper waits on a pipe from its own sleep; all end with the
  // namespace's first process. vexa's own lines are left out (its pipes
  // are new in each run).
  std::string script =
      "set -e\ncd \"$1\"\nh=$2\nv=$3\nshift 3\n"
      // Four-digit PIDs from here on, so that no run's PID widens a column.
      "echo 999 > /proc/sys/kernel/ns_last_pid 2> /dev/null || true\n"
      "for i in $(seq " + std::to_string(helpers) + "); do\n"
      "  sleep 600 | $h netns tcp-listen,addr=127.0.0.1 tcp-pair,addr=127.0.0.1 "
      "udp,addr=127.0.0.1 unix-pair unix,listen,path=$PWD/s$i > ready$i 2>&1 &\n"
      "done\n"
      "for i in $(seq " + std::to_string(helpers) + "); do\n"
      "  n=0; until grep -q READY ready$i; do n=$((n+1)); [ $n -lt 200 ] || exit 9; sleep 0.05; "
      "done\n"
      "done\n"
      "for env in '' VEXA_NET_PROC=1; do for args in '-n -P' '-n -P -i' '-n -P -U' '-n -P -F -i'; do\n"
      "  for w in 1 2 5 16; do\n"
            "    env $env VEXA_WORKERS=$w $v $args > out 2> err || echo \"status $?\" >> err\n"
      "    echo \"== $env $args\" >> all$w; awk '$1 != \"vexa\"' out >> all$w; cat err >> all$w\n"
      "  done\n"
      "done; done\n"
      "for w in 2 5 16; do cmp all1 all$w > /dev/null || { echo \"differs at $w workers\"; "
      "diff all1 all$w | head -20; }; done\n"
      "grep -c 'TCP 127.0.0.1' all1\n";
  e2e::tmpdir dir;
  dir.write("run.sh", script);
  e2e::run_result r = e2e::run_program(
      unshare, {"-p", "-f", "-m", "--mount-proc", "sh", dir.path("run.sh"), dir.path(""),
                e2e::helper_path(), e2e::vexa_path()});
  if (r.status == 1 && r.err.find("unshare") != std::string::npos)
    GTEST_SKIP() << "no PID namespace here: " << r.err;
  ASSERT_EQ(0, r.status) << r.out << r.err;
  std::vector<std::string> out = e2e::lines(r.out);
  ASSERT_EQ(1u, out.size()) << r.out;
  // Every helper's listener and both ends of its pair, in each of the
  // column and -i listings, with netlink and with the files.
  EXPECT_EQ(std::to_string(helpers * 3 * 4), out[0]);
}
