// The -i value grammar, the endpoint test and the not-located report.
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"
#include "support/records.h"

namespace vexa {
namespace {

// Family 0 stands for an entry that takes any address. Otherwise the family must be AF_INET or
// AF_INET6, since inet_ntop returns null for others and a std::string cannot be built from that.
// The buffer is large enough for both families.
std::string addr_text(const inet_selection* e) {
  char buf[INET6_ADDRSTRLEN];
  if (!e->family) return "any";
  return inet_ntop(e->family, e->addr, buf, sizeof buf);
}

// Runs select_inet, returning its result and what it printed.
int run(const char* value, std::string* err) {
  // gtest allows one capture of standard error at a time, so this helper must not be called while
  // another is open.
  testing::internal::CaptureStderr();
  int rc = select_inet(value);
  *err = testing::internal::GetCapturedStderr();
  return rc;
}

// Entries, the requested version and the located marks are global and pile up across calls, so
// they are cleared before and after each test.
class InetSelect : public testing::Test {
 protected:
  void SetUp() override {
    reset_run();
    reset_inet_selections();
  }
  void TearDown() override { reset_inet_selections(); }
};

TEST_F(InetSelect, AcceptedValues) {
  struct Case {
    const char* value;
    const char* proto;  // "" for any
    int family;
    const char* addr;
    // Both are -1 when no port was given, and equal for a single port: ":80" is stored as the
    // range 80 to 80.
    int low, high;
  };
  // A version digit without an address gives that family's wildcard, so "4tcp" has 0.0.0.0.
  // Leading zeros do not make a part octal: "0127.000.0.01" is 127.0.0.1. An IPv4 address mapped
  // into IPv6 is stored as plain IPv4, which decides how it is later matched and whether a version
  // limit refuses it.
  const Case cases[] = {
      {"tcp", "tcp", 0, "any", -1, -1},
      {"TCP:80", "tcp", 0, "any", 80, 80},
      {"UDP:53", "udp", 0, "any", 53, 53},
      {"udplite", "udplite", 0, "any", -1, -1},
      {"4tcp", "tcp", AF_INET, "0.0.0.0", -1, -1},
      {"6:22", "", AF_INET6, "::", 22, 22},
      {"@127.0.0.1", "", AF_INET, "127.0.0.1", -1, -1},
      {"tcp@127.0.0.1:8080", "tcp", AF_INET, "127.0.0.1", 8080, 8080},
      {"@0127.000.0.01", "", AF_INET, "127.0.0.1", -1, -1},
      {"@[::1]", "", AF_INET6, "::1", -1, -1},
      {"@[::1]:443", "", AF_INET6, "::1", 443, 443},
      {"@[::ffff:10.0.0.1]", "", AF_INET, "10.0.0.1", -1, -1},
      {":80-90", "", 0, "any", 80, 90},
      {":0-", "", 0, "any", 0, 0},
      {":22-http", "", 0, "any", 22, 80},
      {":80,", "", 0, "any", 80, 80},
      {"tcp:ssh", "tcp", 0, "any", 22, 22},
      {":ssh", "", 0, "any", 22, 22},
      {":tftp", "", 0, "any", 69, 69},  // known to UDP only
  };
  // A non-empty result says why service names cannot be tested on this system; those cases are
  // then passed over and the numeric ones still run.
  std::string no_names = e2e::standard_services();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A letter after the last colon is a service name.
    const char* port = strrchr(c.value, ':');
    // Looks for letters from the last colon on. For "@[::1]" that is ":1]", which has none, so the
    // case runs even without a services database. The cast is needed because isalpha is undefined
    // for negative char values.
    bool named = port && std::any_of(port, port + strlen(port), [](char ch) {
                   return isalpha(static_cast<unsigned char>(ch)) != 0;
                 });
    if (named && !no_names.empty()) continue;
    reset_inet_selections();
    std::string err;
    ASSERT_EQ(0, run(c.value, &err));
    EXPECT_EQ("", err);
    ASSERT_EQ(1, selection.inet_selections.count);
    const inet_selection* e = selection.inet_selections.head;
    EXPECT_STREQ(c.value, e->arg_text);
    EXPECT_EQ(c.proto, std::string(e->proto ? e->proto : ""));
    EXPECT_EQ(c.family, e->family);
    EXPECT_EQ(c.addr, addr_text(e));
    EXPECT_EQ(c.low, e->low_port);
    EXPECT_EQ(c.high, e->high_port);
    EXPECT_EQ(0, e->located);
  }
  // Placed after the loop so that the numeric cases have already been checked when the test is
  // marked as skipped.
  if (!no_names.empty()) GTEST_SKIP() << "cases with service names: " << no_names;
}

TEST_F(InetSelect, RefusedValues) {
  struct Case {
    const char* value;
    const char* message;  // the text before the value
    // Entries made before the fault are kept: ":80,,81" has stored port 80 when the empty element
    // stops it, while ":,80" fails at its first element and leaves none.
    int entries_left;
  };
  // A range may not run downwards, so ":1000-999" is refused. ":80-" is refused too, although
  // ":0-" is accepted as 0 to 0. The service tftp is refused under tcp but accepted when no
  // protocol is named.
  const Case cases[] = {
      {"ftp:80", "unknown protocol name (ftp) in: -i ", 0},
      {"@", "unacceptable Internet address in: -i ", 0},
      {"tcp@:80", "unacceptable Internet address in: -i ", 0},
      {"@[::]", "unacceptable Internet address in: -i ", 0},
      {"@[::1", "unacceptable Internet address in: -i ", 0},
      {"@[zz::1]", "unacceptable Internet address in: -i ", 0},
      {"6@127.0.0.1", "IPv4 addresses are prohibited: -i ", 0},
      {"6@[::ffff:10.0.0.1]", "IPv4 addresses are prohibited: -i ", 0},
      {"4@[::1]", "IPv6 addresses are prohibited: -i ", 0},
      {"@no.such.host.invalid", "unknown host name (no.such.host.invalid) in: -i ", 0},
      {"tcp:", "unacceptable port specification in: -i ", 0},
      {"@[::1]x", "unacceptable port specification in: -i ", 0},
      {":1000-999", "unacceptable port specification in: -i ", 0},
      {":80-", "unacceptable port specification in: -i ", 0},
      {":80x", "unacceptable port specification in: -i ", 0},
      {":80-90-100", "unacceptable port specification in: -i ", 0},
      {":99999", "unacceptable port specification in: -i ", 0},
      {":80,,81", "invalid service name: -i ", 1},
      {":,80", "invalid service name: -i ", 0},
      {"tcp:tftp", "unknown service tftp for tcp in: -i ", 0},
      {":no-such-service", "unknown service no-such-service in: -i ", 0},
      {"4", nullptr, 0},  // sets the version only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    reset_inet_selections();
    std::string err;
    int rc = run(c.value, &err);
    // A null message marks a value that is accepted without making an entry, so the checks for a
    // refusal do not apply.
    if (!c.message) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ("", err);
      continue;
    }
    EXPECT_EQ(1, rc);
    EXPECT_EQ(std::string(progname) + ": " + c.message + c.value + "\n", err);
    EXPECT_EQ(c.entries_left, selection.inet_selections.count);
  }
  std::string err;
  // Tested apart from the table because this message does not repeat the value.
  EXPECT_EQ(1, run("", &err));
  EXPECT_EQ(std::string(progname) + ": no network address specified\n", err);
}

TEST_F(InetSelect, VersionAloneSetsTheGlobals) {
  struct Step {
    const char* value;
    int version_after;
  };
  // 4, then 6 makes it both; 6 again takes 6; the same digit changes nothing.
  const Step steps[] = {{"4", 4}, {"6", 0}, {"6", 6}, {"6", 6}, {"4", 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.value);
    ASSERT_EQ(0, select_inet(s.value));
    EXPECT_TRUE(selection.inet_requested);
    EXPECT_EQ(s.version_after, selection.inet_version);
  }
  EXPECT_EQ(0, selection.inet_selections.count);
  // The steps ended at 0, so this call sets the version to 6, which the values after it inherit.
  ASSERT_EQ(0, select_inet("6"));
  ASSERT_EQ(0, select_inet(":80"));  // inherits IPv6
  EXPECT_EQ(AF_INET6, selection.inet_selections.head->family);
  std::string err;
  EXPECT_EQ(1, run("@127.0.0.1", &err));
  EXPECT_EQ(std::string(progname) + ": IPv4 addresses are prohibited: -i @127.0.0.1\n", err);
}

TEST_F(InetSelect, EveryPortForEveryAddress) {
  ASSERT_EQ(0, select_inet("@localhost:80,443"));
  int n = selection.inet_selections.count;
  // localhost may resolve to one address or several, so the total is not fixed; with two ports for
  // each address it has to be even.
  EXPECT_EQ(0, n % 2);
  int v4_ports = 0;
  for (const inet_selection* e = selection.inet_selections.head; e; e = e->next) {
    EXPECT_STREQ("@localhost:80,443", e->arg_text);
    if (addr_text(e) == "127.0.0.1") v4_ports += e->low_port;
  }
  EXPECT_EQ(80 + 443, v4_ports);
}

TEST_F(InetSelect, EntryLimit) {
  // Identical values are not merged, so a hundred calls with ":1" fill the list to its limit and
  // the next value is refused.
  for (int i = 0; i < 100; i++) ASSERT_EQ(0, select_inet(":1"));
  std::string err;
  EXPECT_EQ(1, run(":2", &err));
  EXPECT_EQ(std::string(progname) + ": network address limit (100) exceeded: -i :2\n", err);
  EXPECT_EQ(100, selection.inet_selections.count);
}

TEST_F(InetSelect, MatchEndpoint) {
  // Newest first: tcp@127.0.0.1:80-90, then 6:80, then udp.
  ASSERT_EQ(0, select_inet("udp"));
  ASSERT_EQ(0, select_inet("6:80"));
  ASSERT_EQ(0, select_inet("tcp@127.0.0.1:80-90"));
  // The addresses are raw bytes in network order, the form in which the entries hold them.
  const unsigned char lo4[4] = {127, 0, 0, 1}, other4[4] = {10, 0, 0, 1};
  unsigned char lo6[16] = {};
  lo6[15] = 1;
  struct Case {
    const char* iproto;
    const unsigned char* addr;
    int port, family;
    int matched;
    const char* located;  // arg_text of the entry that got located, or ""
  };
  const Case cases[] = {
      {"TCP", lo4, 85, AF_INET, 1, "tcp@127.0.0.1:80-90"},
      {"TCP", lo4, 91, AF_INET, 0, ""},
      {"TCP", other4, 85, AF_INET, 0, ""},
      {"UDP", lo4, 85, AF_INET, 1, "udp"},
      {"TCP", lo6, 80, AF_INET6, 1, "6:80"},
      {"TCP", lo6, 81, AF_INET6, 0, ""},
      {"UDP", lo6, 81, AF_INET6, 1, "udp"},
      {"TCP", lo4, 85, 0, 0, ""},
  };
  local_file f = {};
  local_file* saved = test_file;
  test_file = &f;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.iproto) + " " + std::to_string(c.port));
    // Matching marks entries as located and does not clear old marks, so without this a mark from
    // an earlier case would show up in the next.
    for (inet_selection* e = selection.inet_selections.head; e; e = e->next) e->located = 0;
    snprintf(f.iproto, sizeof f.iproto, "%s", c.iproto);
    EXPECT_EQ(c.matched,
              match_endpoint(test_file ? test_file->iproto : "", c.addr, c.port, c.family));
    // Joins the text of all located entries, so a second entry marked by mistake changes the
    // string and fails the comparison.
    std::string located;
    for (inet_selection* e = selection.inet_selections.head; e; e = e->next)
      if (e->located) located += e->arg_text;
    EXPECT_EQ(c.located, located);
  }

  // set_endpoints stores both endpoints and tests both.
  uint16_t saved_flags = selection.flags;
  selection.flags = sel_netaddr;
  for (inet_selection* e = selection.inet_selections.head; e; e = e->next) e->located = 0;
  snprintf(f.iproto, sizeof f.iproto, "TCP");
  set_endpoints(test_file, lo4, 85, other4, 5000, AF_INET);
  EXPECT_EQ(AF_INET, f.local_addr.family);
  EXPECT_EQ(85, f.local_addr.port);
  EXPECT_EQ(0, memcmp(other4, f.foreign_addr.addr, 4));
  EXPECT_NE(0, f.sel_flags & sel_netaddr);
  // Cleared by hand, since the bit set by the first call would otherwise still be there for the
  // second check.
  f.sel_flags = 0;
  // Port 95 lies outside 80-90, and a null foreign address has to leave family 0 in place of what
  // the first call stored.
  set_endpoints(test_file, lo4, 95, nullptr, 0, AF_INET);
  EXPECT_EQ(0, f.foreign_addr.family);
  EXPECT_EQ(0, f.sel_flags & sel_netaddr);
  selection.flags = saved_flags;
  // The record f is local to this test, so the global must not go on pointing at it.
  test_file = saved;
}

TEST_F(InetSelect, ReportReconcilesDuplicates) {
  // One value making two entries, located by one of them; another made twice
  // and never located; a third never located.
  ASSERT_EQ(0, select_inet("@127.0.0.1:80,81"));
  ASSERT_EQ(0, select_inet(":7"));
  ASSERT_EQ(0, select_inet(":7"));
  ASSERT_EQ(0, select_inet("udp"));
  for (inet_selection* e = selection.inet_selections.head; e; e = e->next)
    if (e->low_port == 81) e->located = 1;
  testing::internal::CaptureStdout();
  // Five entries give two reports: the located value drops out, and the two ":7" entries are
  // counted and printed once. The newest comes first, so udp precedes :7.
  EXPECT_EQ(2, report_unlocated_inet(true));
  fflush(stdout);
  std::string p = std::string(progname) + ": Internet address not located: ";
  EXPECT_EQ(p + "udp\n" + p + ":7\n", testing::internal::GetCapturedStdout());
  reset_inet_selections();
  ASSERT_EQ(0, select_inet("udp"));
  testing::internal::CaptureStdout();
  // False turns off the printing but not the counting.
  EXPECT_EQ(1, report_unlocated_inet(false));
  fflush(stdout);
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace vexa
