// End to end: the Internet socket tables read through netlink give the
// same listing, byte for byte, as the /proc/net files (VEXA_NET_PROC=1),
// on the same sockets, in vexa's own network namespace and in another.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// The path of a program on the usual system directories, or "".
// Sockets of every kind the Internet tables describe, in both families,
// and UNIX sockets with paths and peers beside them.
std::vector<std::string> socket_items(const e2e::tmpdir& dir, bool v6) {
  std::vector<std::string> items = {
      "tcp-listen,addr=127.0.0.1",     "tcp-pair,addr=127.0.0.1,send=100",
      "tcp-pair,addr=127.0.0.1,shut=client", "udp,addr=127.0.0.1",
      "udp-connect,addr=127.0.0.1",    "unix,listen,path=" + dir.path("l.sock"),
      "unix-conn,path=" + dir.path("c.sock"), "unix-pair",
      "unix-abstract,name=vexa-tables-" + std::to_string(getpid())};
  if (v6) {
    for (const char* item : {"tcp-listen,addr=::1", "tcp-pair,addr=::1", "udp,addr=::1",
                             "udp-connect,addr=::1", "tcp-listen,addr=::"})
      items.push_back(item);
  }
  return items;
}

// Whether a helper can bind ::1 here.
bool have_v6() {
  e2e::helper probe({"udp,addr=::1"});
  return probe.ok() && probe[0].ok;
}

// Every listing form, run with netlink and with the files alone, gives the
// same bytes; prefix goes before vexa (nsenter into a namespace, say).
void expect_paths_agree(const std::string& pid, const std::string& port,
                        const std::vector<std::string>& prefix) {
  const std::vector<std::string> arg_sets[] = {
      {"-n", "-P", "-p", pid},
      {"-n", "-P", "-F", "-p", pid},
      {"-n", "-P", "-a", "-i", "-Tqs", "-p", pid},
      {"-n", "-P", "-a", "-i", "-T", "-s", "TCP:LISTEN", "-p", pid},
      {"-n", "-P", "-a", "-U", "-p", pid},
      {"-n", "-P", "-a", "-i", "TCP:" + port, "-p", pid},
      {"-n", "-P", "-a", "-i", "UDP", "-p", pid},
  };
  for (const auto& args : arg_sets) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> full = prefix;
    full.push_back(e2e::vexa_path());
    full.insert(full.end(), args.begin(), args.end());
    std::string program = full[0];
    full.erase(full.begin());
    e2e::run_options netlink, files;
    netlink.env_unset = {"VEXA_NET_PROC"};
    files.env = {"VEXA_NET_PROC=1"};
    e2e::run_result a = e2e::run_program(program, full, netlink);
    e2e::run_result b = e2e::run_program(program, full, files);
    EXPECT_EQ(b.status, a.status) << a.err;
    EXPECT_EQ(b.err, a.err);
    EXPECT_EQ(b.out, a.out);
    EXPECT_NE("", a.out);
  }
}

// The sockets' tables come from a NETLINK_SOCK_DIAG socket unless
// VEXA_NET_PROC is set, and then from the files: a trace of the run shows
// which.
void expect_netlink_used(const std::string& pid) {
  std::string strace = e2e::find_program("strace");
  if (strace.empty()) return;
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "VEXA_NET_PROC=1" : "netlink");
    e2e::run_options o;
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker refuses ptrace
    if (forced) o.env.push_back("VEXA_NET_PROC=1");
    e2e::run_result r = e2e::run_program(
        strace, {"-f", "-qq", "-e", "trace=socket,openat", "-o", "/dev/stderr", e2e::vexa_path(),
                 "-n", "-P", "-i", "-a", "-p", pid},
        o);
    ASSERT_EQ(0, r.status) << r.err;
    bool diag = r.err.find("NETLINK_SOCK_DIAG") != std::string::npos;
    bool udp_file = r.err.find("/net/udp\"") != std::string::npos;
    EXPECT_EQ(!forced, diag) << r.err;
    EXPECT_EQ(forced, udp_file) << r.err;
  }
}

TEST(SocketsE2E, NetlinkAndProcFilesGiveTheSameListing) {
  e2e::tmpdir dir;
  bool v6 = have_v6();
  e2e::helper h(socket_items(dir, v6));
  ASSERT_TRUE(h.ok()) << h.error();
  expect_paths_agree(h.pid_text(), std::to_string(h[0].port()), {"/usr/bin/env"});
  expect_netlink_used(h.pid_text());
  if (!v6) GTEST_SKIP() << "::1 cannot be bound here; IPv4 compared only";
}

// In a network namespace of its own, listed from the host (netlink through
// a thread that joins the namespace) and from inside it.
TEST(SocketsE2E, NetlinkAndProcFilesAgreeInAnotherNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
  std::string nsenter = e2e::find_program("nsenter");
  if (nsenter.empty()) GTEST_SKIP() << "nsenter is not installed";
  e2e::tmpdir dir;
  std::vector<std::string> items = {"netns"};
  for (const std::string& item : socket_items(dir, true)) items.push_back(item);
  e2e::helper h(items);
  ASSERT_TRUE(h.ok()) << h.error();
  if (!h[0].ok) GTEST_SKIP() << "no network namespace: " << h[0].error;
  std::string pid = h.pid_text();
  std::string port = std::to_string(h[1].port());
  {
    SCOPED_TRACE("from the host");
    expect_paths_agree(pid, port, {"/usr/bin/env"});
    expect_netlink_used(pid);
  }
  {
    SCOPED_TRACE("from inside");
    expect_paths_agree(pid, port, {nsenter, "--net=/proc/" + pid + "/ns/net"});
  }
}

}  // namespace
