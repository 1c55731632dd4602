/*
 * Checks the text of the name column and the caches that turn addresses and ports into text. The
 * column tests fill in the pending test_file, print it and compare the captured line; the cache
 * tests call lookup_host and lookup_port directly and read lookup_counts to see whether a database
 * was asked. Options and counters are global, so the fixture resets them around each test. Cases
 * that need real service names are skipped when e2e::standard_services returns a reason.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "support/records.h"

namespace vexa {
namespace {

// Each test starts with one process and one file not yet linked. TearDown links that file first,
// so that it hangs on its process when the records are released. The name buffer is allocated only
// if there is none yet, and is kept for later tests.
class NamesTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_run();
    opt.tcp_info = 0;  // the TCP/TPI text belongs to the state printer
    if (!test_table.name.text) {
      test_table.name.text = static_cast<char*>(malloc(name_buf_capacity));
    }
    test_table.name.size = name_buf_capacity;
    release_test_records();
    add_proc(1, 1, 0, 0, "p", proc_selected, sel_pid);
    test_table.last_file = nullptr;
    add_file(nullptr, 3);
  }
  void TearDown() override {
    link_file();
    release_test_records();
    test_table.name.size = name_buf_capacity;
    reset_run();
  }

  static void set_v4(endpoint* e, const char* addr, int port) {
    e->family = AF_INET;
    e->port = port;
    // inet_pton returns 1 only for a valid address. The assertion leaves just this helper, so the
    // calling test goes on after a failure.
    ASSERT_EQ(1, inet_pton(AF_INET, addr, e->addr));
  }
  static void set_v6(endpoint* e, const char* addr, int port) {
    e->family = AF_INET6;
    e->port = port;
    ASSERT_EQ(1, inet_pton(AF_INET6, addr, e->addr));
  }
  static std::string name() {
    testing::internal::CaptureStdout();
    print_name_column(test_file, true);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(NamesTest, Endpoints) {
  std::string no_names = e2e::standard_services();
  struct Case {
    const char* proto;
    bool v6;
    const char* local;
    int lport;
    const char* foreign;
    int fport;
    bool port_names;
    const char* want;
  };
  // Port 0 prints as * and port -1 leaves the port out together with its colon. The all-zero
  // address of either family prints as *, and other IPv6 addresses get brackets to keep their
  // colons apart from the port's. RAW keeps 53 as a number although port names are on.
  const Case cases[] = {
      {"TCP", false, "0.0.0.0", 22, nullptr, 0, true, "*:ssh"},
      {"TCP", false, "0.0.0.0", 22, nullptr, 0, false, "*:22"},
      {"TCP", false, "10.1.2.3", 0, nullptr, 0, true, "10.1.2.3:*"},
      {"TCP", false, "10.1.2.3", -1, nullptr, 0, true, "10.1.2.3"},
      {"udp", false, "10.1.2.3", 53, nullptr, 0, true, "10.1.2.3:domain"},
      {"RAW", false, "10.1.2.3", 53, nullptr, 0, true, "10.1.2.3:53"},
      {"TCP", false, nullptr, 0, "10.9.9.9", 8080, false, "->10.9.9.9:8080"},
      {"TCP", false, "10.1.2.3", 5000, "10.9.9.9", 6000, false, "10.1.2.3:5000->10.9.9.9:6000"},
      {"TCP", true, "::1", 5000, "fe80::1", 6000, false, "[::1]:5000->[fe80::1]:6000"},
      {"TCP", true, "::", 5000, nullptr, 0, false, "*:5000"},
  };
  opt.host_names = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (!no_names.empty() && (strstr(c.want, "ssh") || strstr(c.want, "domain"))) continue;
    // Gives each case a blank record; endpoints left from the case before would otherwise show in
    // the foreign-only case.
    add_file(nullptr, 3);
    strcpy(test_file->iproto, c.proto);
    opt.port_names = c.port_names;
    if (c.local) {
      if (c.v6)
        set_v6(&test_file->local_addr, c.local, c.lport);
      else
        set_v4(&test_file->local_addr, c.local, c.lport);
    }
    if (c.foreign) {
      if (c.v6)
        set_v6(&test_file->foreign_addr, c.foreign, c.fport);
      else
        set_v4(&test_file->foreign_addr, c.foreign, c.fport);
    }
    EXPECT_EQ(std::string(c.want) + "\n", name());
  }
  // The skip comes last so that the cases without service names still run, and their failures
  // still count.
  if (!no_names.empty()) GTEST_SKIP() << "cases with service names: " << no_names;
}

TEST_F(NamesTest, NameDeviceAdditionAndOverflow) {
  // The tab must come out as a backslash and a t, and the addition follows after one blank.
  set_nm(test_file, test_pid(), "/tmp/a\tb");
  add_name_addition(test_file, test_pid(), "(deleted)", 9);
  EXPECT_EQ("/tmp/a\\tb (deleted)\n", name());

  add_file(nullptr, 3);
  test_file->node_type = ntype::character;
  test_file->dev_def = test_file->rdev_def = 1;
  test_file->rdev = makedev(136, 3);
  EXPECT_EQ("CHR device: 136,3\n", name());
  test_file->node_type = ntype::block;
  // A minor number of 70000 does not fit in 16 bits, so a device number cut to that width would
  // fail here.
  test_file->rdev = makedev(259, 70000);
  EXPECT_EQ("BLK device: 259,70000\n", name());
  // dev_def is still set, but only rdev supplies this text, so the line is empty.
  test_file->rdev_def = 0;
  EXPECT_EQ("\n", name());

  // A name and endpoints: one blank between them.
  add_file(nullptr, 3);
  opt.host_names = false;
  set_nm(test_file, test_pid(), "sock");
  strcpy(test_file->iproto, "TCP");
  set_v4(&test_file->local_addr, "10.0.0.1", 80);
  opt.port_names = false;
  EXPECT_EQ("sock 10.0.0.1:80\n", name());

  // Endpoints that do not fit the room.
  add_file(nullptr, 3);
  strcpy(test_file->iproto, "TCP");
  set_v6(&test_file->local_addr, "1111:2222:3333:4444:5555:6666:7777:8888", 1);
  set_v6(&test_file->foreign_addr, "1111:2222:3333:4444:5555:6666:7777:8889", 2);
  // The column composes in a buffer of the full size; the composer says so
  // in a buffer too small for both.
  char small[40];
  // Each endpoint takes 43 characters, 39 for the address, two brackets and two for the port; with
  // the arrow that makes 88 against a buffer of 40.
  EXPECT_STREQ("network addresses too long", endpoint_text(test_file, {small, sizeof small}));
}

TEST_F(NamesTest, HostCacheResolvesOnce) {
  unsigned char lo[4] = {127, 0, 0, 1};
  opt.host_names = true;
  const char* first = lookup_host(lo, AF_INET);
  EXPECT_EQ(1, lookup_counts().host_lookups);
  // Compares pointers, not text: a second look-up must return the stored string itself.
  EXPECT_EQ(first, lookup_host(lo, AF_INET));
  EXPECT_EQ(1, lookup_counts().host_lookups);
  opt.host_names = false;
  unsigned char other[4] = {10, 4, 5, 6};
  EXPECT_STREQ("10.4.5.6", lookup_host(other, AF_INET));
  EXPECT_EQ(1, lookup_counts().host_lookups);
  unsigned char v6[16] = {};
  v6[15] = 2;
  EXPECT_STREQ("[::2]", lookup_host(v6, AF_INET6));
}

TEST_F(NamesTest, HostCacheKeepsEveryAddressApartAcrossGrowth) {
  // Enough addresses of both families to make the table grow several
  // times: each keeps its own text, and the text first returned stays
  // the one returned later.
  opt.host_names = false;
  struct seen {
    unsigned char addr[16];
    int family;
    const char* text;
  };
  std::vector<seen> all;
  for (int i = 0; i < 6000; i++) {
    seen s = {};
    s.family = i % 2 ? AF_INET6 : AF_INET;
    // Bytes 1 and 2 carry i, which keeps the addresses distinct: i = 300 is even and gives
    // 10.1.44.0. Byte 15 matters only for IPv6, as IPv4 uses the first four bytes.
    s.addr[0] = 10;
    s.addr[1] = static_cast<unsigned char>(i >> 8);
    s.addr[2] = static_cast<unsigned char>(i);
    s.addr[15] = static_cast<unsigned char>(i % 7);
    s.text = lookup_host(s.addr, s.family);
    all.push_back(s);
  }
  for (const seen& s : all) {
    SCOPED_TRACE(s.text);
    char want[64];
    if (s.family == AF_INET) {
      snprintf(want, sizeof want, "%u.%u.%u.%u", s.addr[0], s.addr[1], s.addr[2], s.addr[3]);
    } else {
      char v6[INET6_ADDRSTRLEN];
      ASSERT_NE(nullptr, inet_ntop(AF_INET6, s.addr, v6, sizeof v6));
      snprintf(want, sizeof want, "[%s]", v6);
    }
    EXPECT_STREQ(want, s.text);
    // Again a pointer comparison, made after all 6000 insertions: growing the table must not move
    // or replace a text already handed out.
    EXPECT_EQ(s.text, lookup_host(s.addr, s.family));
  }
  EXPECT_EQ(0, lookup_counts().host_lookups);
}

TEST_F(NamesTest, ServiceCacheTenSingleLookupsThenOneLoad) {
  std::string no_names = e2e::standard_services();
  if (!no_names.empty()) GTEST_SKIP() << no_names;
  // Ports that the service database does not name.
  for (int port = 47001; port <= 47010; port++) {
    SCOPED_TRACE(port);
    EXPECT_EQ(std::to_string(port), lookup_port(port, 0));
  }
  // Ports 47001 to 47010 use up exactly ten single look-ups, so the full load has not happened
  // yet. Later the count stays at 10, because the load is not counted as a single look-up.
  EXPECT_EQ(10, lookup_counts().service_lookups);
  EXPECT_FALSE(lookup_counts().services_loaded);
  EXPECT_STREQ("47001", lookup_port(47001, 0));  // remembered miss
  EXPECT_EQ(10, lookup_counts().service_lookups);
  EXPECT_STREQ("ssh", lookup_port(22, 0));  // the eleventh loads everything
  EXPECT_TRUE(lookup_counts().services_loaded);
  EXPECT_EQ(10, lookup_counts().service_lookups);
  EXPECT_STREQ("domain", lookup_port(53, 1));
  EXPECT_STREQ("*", lookup_port(0, 0));
}

}  // namespace
}  // namespace vexa
