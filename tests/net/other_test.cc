// The AX.25, IPX, raw, raw6, ICMP, netlink, packet and SCTP tables and the
// names composed from their records: fixture files for each layout and for
// the families this kernel may lack, real sockets for the others.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"
#include "run/run.h"
#include "support/records.h"

namespace {

using namespace vexa;

std::string fixture(const char* name) { return std::string(VEXA_FIXTURES) + "/net/" + name; }

// The st_ino of a socket descriptor is the number that the kernel's socket tables print as the
// inode, so the result can be handed straight to the find functions.
uint64_t socket_inode(int fd) {
  struct stat st;
  EXPECT_EQ(0, fstat(fd, &st));
  return st.st_ino;
}

// A fresh test_file for the composers, with test_table.name.text in place.
void start_file() {
  start_name_buffer(test_table);
  // The process is added just when there is none yet, so that calls in a loop put their files
  // under one process. A new file per call keeps the name of one case from showing up in the next.
  if (!test_proc) add_proc(4242, 1, 1, 0, "test", proc_selected, 0);
  add_file(nullptr, 3);
}

// A null name becomes the text "(none)", because a std::string must not be built from null and
// because a missing name then reads well in a failed comparison.
std::string nm() { return test_file->nm ? test_file->nm : "(none)"; }
std::string addition() { return test_file->name_addition ? test_file->name_addition : "(none)"; }

// A null argument stays null instead of becoming a path, which lets a caller leave one of the two
// files out. The temporary strings live until the call returns, so the pointers stay valid while
// read_sctp uses them.
void read_sctp_fixtures(const char* assocs, const char* eps) {
  read_sctp(assocs ? fixture(assocs).c_str() : nullptr, eps ? fixture(eps).c_str() : nullptr);
}

TEST(OtherTables, RawAndIcmpKeepKernelTexts) {
  reset_run();
  read_raw(fixture("raw_table").c_str());
  read_raw6(fixture("raw6_table").c_str());
  read_icmp(fixture("icmp_table").c_str());
  struct Case {
    const char* table;
    uint64_t inode;
    const char* name;  // nullptr: not in the table
  };
  const Case cases[] = {
      {"raw", 2001, "00000000:00FF->00000000:0000 st=07"},  // first of 2001
      {"raw", 2002, "0100007F:0001->0200007F:0000 st=01"},
      {"raw", 2004, nullptr},  // "2x04"
      {"raw6", 2101,
       "00000000000000000000000000000000:00FF->"
       "00000000000000000000000000000000:0000 st=07"},
      {"icmp", 2201, "0100007F:0010->00000000:0000"},
      {"icmp", 2202, "0100007F:0011->0200007F:0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.inode));
    start_file();
    std::string table = c.table;
    if (table == "icmp") {
      const icmp_rec* r = find_icmp(c.inode);
      // Comparing the two null tests covers both directions in one line: a listed record has to be
      // found, and one listed without a name has to be absent.
      ASSERT_EQ(c.name == nullptr, r == nullptr);
      if (r) compose_icmp_name(r, test_file, test_pid(), test_table.name);
    } else {
      // Both tables hold rawsin records and share compose_raw_name; just the lookup differs.
      const rawsin* r = table == "raw" ? find_raw(c.inode) : find_raw6(c.inode);
      ASSERT_EQ(c.name == nullptr, r == nullptr);
      if (!r) continue;
      // The record carries the length of its text beside the pointer, and the two must agree. The
      // state is two hex digits, hence 2.
      EXPECT_EQ(static_cast<int>(strlen(r->local)), r->local_len);
      EXPECT_EQ(2, r->state_len);
      compose_raw_name(r, test_file, test_pid(), test_table.name);
    }
    if (c.name) {
      EXPECT_EQ(c.name, nm());
    }
  }
  // Inode 2101 was found through find_raw6 above, so a hit here would mean that the raw6 read had
  // put its records into the raw table.
  EXPECT_EQ(nullptr, find_raw(2101));  // the tables are separate
}

// Uses records built by hand, so that texts and lengths can be missing or huge without a file. The
// separator depends on what precedes it: with no local part the name starts with "->", and a state
// standing alone has no space before "st=".
TEST(OtherTables, RawNamePiecesOnlyWhenTheyFit) {
  reset_run();
  // 4094 characters leave no room for the remote part or the state. Both are dropped whole, and
  // the expected name is the local text with nothing cut from it.
  std::string long_local(4094, 'A');
  char remote[] = "0200007F:0000";
  char state[] = "07";
  struct Case {
    const char* what;
    rawsin r;
    std::string want;
  };
  // The numbers after the pointers are the lengths of the local, remote and state texts:
  // "0200007F:0000" has 8 + 1 + 4 = 13 characters. With no piece present the name stays null,
  // which nm() turns into "(none)".
  const Case cases[] = {
      {"local fills the room",
       {1, long_local.data(), remote, state, 4094, 13, 2, nullptr},
       long_local},
      {"no local", {1, nullptr, remote, state, 0, 13, 2, nullptr}, "->0200007F:0000 st=07"},
      {"state alone", {1, nullptr, nullptr, state, 0, 0, 2, nullptr}, "st=07"},
      {"nothing", {1, nullptr, nullptr, nullptr, 0, 0, 0, nullptr}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_file();
    compose_raw_name(&c.r, test_file, test_pid(), test_table.name);
    EXPECT_EQ(c.want, nm());
  }
}

// Netlink records give a name alone, while packet records give the socket type as the name and the
// protocol in iproto. A number without a known name is still shown, as decimal text.
TEST(OtherTables, NetlinkAndPacketNames) {
  reset_run();
  read_netlink(fixture("netlink_table").c_str());
  read_packet(fixture("packet_table").c_str());
  struct Case {
    uint64_t inode;
    const char* name;    // nullptr: not in its table
    const char* iproto;  // packet sockets only
  };
  const Case netlink[] = {{3001, "ROUTE", nullptr},  // not the later 15
                          {3002, "unknown protocol: 17", nullptr}};
  for (const Case& c : netlink) {
    SCOPED_TRACE(c.inode);
    start_file();
    const netlink_rec* r = find_netlink(c.inode);
    ASSERT_NE(nullptr, r);
    compose_netlink_name(r, test_file, test_pid(), test_table.name);
    EXPECT_EQ(c.name, nm());
  }
  // 4294967295 is 32 one bits, a value that convert_inode refuses as an inode.
  EXPECT_EQ(nullptr, find_netlink(4294967295u));
  const Case packet[] = {{4001, "type=SOCK_RAW", "ALL"},
                         {4002, "type=SOCK_DGRAM", "4660"},  // 0x1234 unnamed
                         {4003, nullptr, nullptr},           // "00zz"
                         {4004, "type=SOCK_PACKET", "IP"}};
  for (const Case& c : packet) {
    SCOPED_TRACE(c.inode);
    start_file();
    const packet_rec* r = find_packet(c.inode);
    ASSERT_EQ(c.name == nullptr, r == nullptr);
    if (!r) continue;
    compose_packet_name(r, test_file, test_pid(), test_table.name);
    EXPECT_EQ(c.name, nm());
    EXPECT_STREQ(c.iproto, test_file->iproto);
  }
  struct Unknown {
    packet_rec r;
    const char* name;
    const char* iproto;
  };
  // These records are built by hand to reach values outside the fixture: a type without a name,
  // and a protocol of ten digits, 2147483647, of which iproto keeps the first seven.
  const Unknown unknown[] = {
      {{1, 7, 0x88CA, nullptr}, "unknown type: 7", "TIPC"},
      {{1, 1, 0x7FFFFFFF, nullptr}, "type=SOCK_STREAM", "2147483"}};  // the number cut to 7
  for (const Unknown& u : unknown) {
    SCOPED_TRACE(u.name);
    start_file();
    compose_packet_name(&u.r, test_file, test_pid(), test_table.name);
    EXPECT_EQ(u.name, nm());
    EXPECT_STREQ(u.iproto, test_file->iproto);
  }
}

// AX.25 text goes to the name addition and leaves the name itself null. IPX fills both: the
// addresses become the name, and the queues and state become the addition.
TEST(OtherTables, Ax25AndIpxNameAdditions) {
  reset_run();
  read_ax25(fixture("ax25_table").c_str());
  read_ipx(fixture("ipx_table").c_str());
  struct Case {
    uint64_t inode;
    const char* dev;
    const char* addition;
  };
  // The state number is followed by a word where one is known, as for 3 and 0. State 9 has none,
  // so the text ends after the number, without a comma. A "*" destination leaves out the "->"
  // part.
  const Case ax25[] = {
      {5001, "ax0", "N0CALL->N1CALL (Sq=0 Rq=0 State=3, ESTABLISHED)"},
      {5002, "ax0", "N0CALL (Sq=16 Rq=8 State=0, LISTENING)"},  // "*", 0x10, 010
      {5004, "ax0", "N0CALL->N2CALL (Sq=1 Rq=2 State=9)"},
  };
  for (const Case& c : ax25) {
    SCOPED_TRACE(c.inode);
    start_file();
    const ax25sin* r = find_ax25(c.inode);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ(c.dev, r->dev_name);
    compose_ax25_name(r, test_file, test_pid());
    EXPECT_EQ(c.addition, addition());
    EXPECT_EQ(nullptr, test_file->nm);
  }
  EXPECT_EQ(nullptr, find_ax25(5003));  // 23 fields
  start_file();
  // The 9 is the length of "(earlier)". The addition has to be in place before the compose call,
  // since the check is that composing leaves it alone.
  add_name_addition(test_file, test_pid(), "(earlier)", 9);
  compose_ax25_name(find_ax25(5001), test_file, test_pid());
  EXPECT_EQ("(earlier)", addition());  // an addition is never replaced

  struct Ipx {
    uint64_t inode;
    const char* name;
    const char* addition;
  };
  // An unconnected socket shows its local address without "->". The queue sizes are in hex without
  // leading zeros, as in Tx=a, whereas the state keeps its two digits.
  const Ipx ipx[] = {
      {6001, "00000001:0000000000001:4000", "(Tx=0 Rx=0 State=07)"},
      {6002, "00000001:0000000000001:4001->00000002:0000000000002:4002", "(Tx=a Rx=14 State=01)"},
  };
  for (const Ipx& c : ipx) {
    SCOPED_TRACE(c.inode);
    start_file();
    const ipxsin* r = find_ipx(c.inode);
    ASSERT_NE(nullptr, r);
    compose_ipx_name(r, test_file, test_pid(), test_table.name);
    EXPECT_EQ(c.name, nm());
    EXPECT_EQ(c.addition, addition());
  }
  EXPECT_EQ(nullptr, find_ipx(6003));  // queue "0000000G"
}

// The two SCTP files are joined by inode. Inode 7001 occurs in both, so its kind is both and its
// name lists the values of two associations and one endpoint; the other cases come from one file
// and carry that file's label.
TEST(OtherTables, SctpMergesAssociationsAndEndpoints) {
  reset_run();
  read_sctp_fixtures("sctp_assocs", "sctp_eps");
  struct Case {
    uint64_t inode;
    sctp_kind kind;
    const char* name;
  };
  const Case cases[] = {
      {7001, sctp_kind::both,
       "ASSOC+ENDPT: ffff0001,ffff0002,ffff1001,1,2 "
       "10.0.0.1[5000]<->*10.0.0.2,*10.0.0.3[6000,6001]"},
      {7003, sctp_kind::assoc, "ASSOC: ffff0003,3 10.0.0.1,10.0.0.5[5001]<->[6002]"},
      {7004, sctp_kind::assoc, "ASSOC: ffff0004,4 [5002]<->10.0.0.9[6003]"},
      {7006, sctp_kind::endpoint, "ENDPT: ffff1006 10.0.0.1,10.0.0.6[5006]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    start_file();
    const sctpsin* r = find_sctp(c.inode);
    ASSERT_NE(nullptr, r);
    // The kind records which of the two files supplied the inode, and it selects the label at the
    // start of the name.
    EXPECT_EQ(c.kind, r->kind);
    compose_sctp_name(r, test_file, test_pid(), test_table.name);
    EXPECT_EQ(c.name, nm());
  }
  EXPECT_EQ(nullptr, find_sctp(7005));  // "70x5"
  // A side without addresses is a null pointer, not an empty text. It shows in the names above as
  // a bare port list, "<->[6002]" for 7003 and "[5002]<->" for 7004.
  const sctpsin* r = find_sctp(7003);
  EXPECT_EQ(nullptr, r->raddrs);  // "notanaddr" is no address
  r = find_sctp(7004);
  EXPECT_EQ(nullptr, r->laddrs);
  EXPECT_STREQ("10.0.0.9", r->raddrs);

  // Equal texts are kept once, but a list of several addresses is compared
  // whole: merged again, it repeats.
  r = find_sctp(7007);
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("ffff1007", r->assoc);
  EXPECT_STREQ("5007", r->lports);
  EXPECT_STREQ("10.0.0.7,10.0.0.8,10.0.0.7,10.0.0.8", r->laddrs);
}

// A header that is not the table's own warns with the file's path, unless
// -w, and the file gives nothing; for SCTP the other file is still read.
TEST(OtherTables, ForeignHeaders) {
  struct Case {
    void (*read)(const char*);
    const char* file;
    // The lookup asks for an inode that the foreign file does hold, such as 2101 in raw6_table, so
    // a reader that took the file despite its header would be noticed. The lambdas capture nothing
    // and therefore convert to plain function pointers.
    bool (*found)();  // whether the read found a record of that file
  };
  const Case cases[] = {
      {read_raw, "raw6_table", [] { return find_raw(2101) != nullptr; }},
      {read_raw6, "raw_table", [] { return find_raw6(2001) != nullptr; }},
      {read_icmp, "icmp_short_header", [] { return find_icmp(2201) != nullptr; }},
      {read_netlink, "netlink_bad_header", [] { return find_netlink(3001) != nullptr; }},
      {read_ipx, "raw_table", [] { return find_ipx(2001) != nullptr; }},
      {read_packet, "netlink_table", [] { return find_packet(3001) != nullptr; }},
  };
  for (bool quiet : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.file) + (quiet ? " -w" : ""));
      reset_run();
      // The option has to be set after reset_run, because the reset clears it.
      opt.no_warnings = quiet;
      std::string path = fixture(c.file);
      testing::internal::CaptureStderr();
      c.read(path.c_str());
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(quiet ? "" : "vexa: WARNING: unsupported format: " + path + "\n", err);
      EXPECT_FALSE(c.found());
    }
  }
  // The last round of the loop left no_warnings on. This reset turns it off again, and without it
  // the warning expected below would not appear.
  reset_run();
  testing::internal::CaptureStderr();
  read_sctp_fixtures("sctp_assocs_bad_header", "sctp_eps");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("vexa: WARNING: unsupported format: " + fixture("sctp_assocs_bad_header") + "\n", err);
  // 7003 is in the associations file alone, so it is gone. 7001 is in both files and is now of
  // kind endpoint instead of both, which proves that the second file was read.
  EXPECT_EQ(nullptr, find_sctp(7003));
  ASSERT_NE(nullptr, find_sctp(7001));
  EXPECT_EQ(sctp_kind::endpoint, find_sctp(7001)->kind);
  testing::internal::CaptureStderr();
  read_sctp_fixtures("sctp_assocs", "sctp_eps_bad_header");
  // The warning is captured to keep it out of the test output, and its text is dropped because the
  // same message was checked above.
  testing::internal::GetCapturedStderr();
  EXPECT_NE(nullptr, find_sctp(7003));
  // The previous read had loaded sctp_eps, which holds 7006. Its absence now shows that a new read
  // discards the records of the one before.
  EXPECT_EQ(nullptr, find_sctp(7006));
  // An AX.25 file has no header: any first line is data or skipped.
  read_ax25(fixture("raw_table").c_str());
  EXPECT_EQ(nullptr, find_ax25(2001));
}

// Nothing is asserted about the records; the test is that each reader returns whatever byte the
// file ends at, be it inside the header, a field or a line.
TEST(OtherTables, EveryPrefixOfEachFixtureReads) {
  reset_run();
  // Most cuts inside a header make it a foreign one, which would print a warning for each such
  // prefix.
  opt.no_warnings = true;
  struct Case {
    void (*read)(const char*);
    const char* file;
  };
  // read_sctp takes two paths, so two small lambdas fit it to the one-path signature and pass null
  // for the file left out.
  const Case cases[] = {
      {read_ax25, "ax25_table"},
      {read_ipx, "ipx_table"},
      {read_raw, "raw_table"},
      {read_raw6, "raw6_table"},
      {read_icmp, "icmp_table"},
      {read_netlink, "netlink_table"},
      {read_packet, "packet_table"},
      {[](const char* p) { read_sctp(p, nullptr); }, "sctp_assocs"},
      {[](const char* p) { read_sctp(nullptr, p); }, "sctp_eps"},
  };
  std::string tmpl_text = e2e::scratch_template("other_prefix_XXXXXX");
  // mkstemp replaces the X characters in place, so it needs the string's own writable buffer.
  // tmpl_text has to live as long as tmpl is used.
  char* tmpl = tmpl_text.data();
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(fixture(c.file));
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    // The bounds are inclusive: n = 0 gives an empty file and n = text.size() the whole fixture.
    for (size_t n = 0; n <= text.size(); n++) {
      // Emptying the file first removes what a longer fixture left behind. Writing at offset 0
      // with pwrite spares a seek, since the descriptor stays open through all the rounds while
      // the reader opens the file by its path.
      ASSERT_EQ(0, ftruncate(fd, 0));
      ASSERT_EQ(static_cast<ssize_t>(n), pwrite(fd, text.data(), n, 0));
      c.read(tmpl);
    }
  }
  close(fd);
  unlink(tmpl);
}

TEST(OtherSockets, NetlinkFoundWithItsProtocol) {
  reset_run();
  struct Case {
    int protocol;
    const char* name;
  };
  const Case cases[] = {{NETLINK_ROUTE, "ROUTE"}, {NETLINK_GENERIC, "GENERIC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_NETLINK, SOCK_RAW, c.protocol);
    if (fd < 0) GTEST_SKIP() << "netlink refused: " << strerror(errno);
    sockaddr_nl nl = {};
    nl.nl_family = AF_NETLINK;
    // The zero port id asks the kernel to choose one. Binding is also what enters the socket in
    // the list behind /proc/net/netlink; an unbound socket would not be found.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&nl), sizeof nl));
    // The table is read inside the loop because the socket of this round did not exist at the last
    // read.
    read_netlink("/proc/net/netlink");
    const netlink_rec* r = find_netlink(socket_inode(fd));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.protocol, r->protocol);
    start_file();
    compose_netlink_name(r, test_file, test_pid(), test_table.name);
    EXPECT_EQ(c.name, nm());
    close(fd);
  }
}

TEST(OtherSockets, RawAndPacket) {
  reset_run();
  // Protocol 255 is what the table prints after the colon, as 00FF. Opening a raw socket takes a
  // privilege that the test may not have, in which case it is skipped.
  int raw = socket(AF_INET, SOCK_RAW, 255);
  if (raw < 0) GTEST_SKIP() << "raw sockets refused: " << strerror(errno);
  // A host without IPv6 refuses this socket, so its part of the test runs just when the descriptor
  // is valid.
  int raw6 = socket(AF_INET6, SOCK_RAW, 255);
  // Packet sockets take their protocol in network byte order, hence htons. They need the same
  // privilege as the raw socket that was just granted, so a refusal here counts as a failure, not
  // as a reason to skip.
  int pk_raw = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  int pk_dgram = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  ASSERT_GE(pk_raw, 0) << strerror(errno);
  ASSERT_GE(pk_dgram, 0) << strerror(errno);

  read_raw("/proc/net/raw");
  const rawsin* r = find_raw(socket_inode(raw));
  ASSERT_NE(nullptr, r);
  start_file();
  compose_raw_name(r, test_file, test_pid(), test_table.name);
  // The socket is neither bound nor connected, so both addresses are zero, and 07 is the kernel's
  // state for a closed socket.
  EXPECT_EQ("00000000:00FF->00000000:0000 st=07", nm());
  if (raw6 >= 0) {
    read_raw6("/proc/net/raw6");
    r = find_raw6(socket_inode(raw6));
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("00000000000000000000000000000000:00FF", r->local);
    close(raw6);
  }

  read_packet("/proc/net/packet");
  struct Case {
    int fd;
    const char* name;
    const char* iproto;
  };
  const Case cases[] = {{pk_raw, "type=SOCK_RAW", "ALL"}, {pk_dgram, "type=SOCK_DGRAM", "IP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const packet_rec* p = find_packet(socket_inode(c.fd));
    ASSERT_NE(nullptr, p);
    start_file();
    compose_packet_name(p, test_file, test_pid(), test_table.name);
    EXPECT_EQ(c.name, nm());
    EXPECT_STREQ(c.iproto, test_file->iproto);
  }
  close(raw);
  close(pk_raw);
  close(pk_dgram);
}

// Ping sockets need a group in ping_group_range; a private network
// namespace lets a child allow them without touching the host's setting.
// Exit codes of the child: 0 found, 1 not found, 2 cannot set up.
int icmp_probe() {
  if (unshare(CLONE_NEWNET) != 0) return 2;
  FILE* f = fopen("/proc/sys/net/ipv4/ping_group_range", "w");
  if (!f) return 2;
  fprintf(f, "0 0\n");
  // The text is buffered until fclose writes it out, so a refusal by the kernel is seen here and
  // not in fprintf.
  if (fclose(f) != 0) return 2;
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) return 2;
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port of a ping socket is its ICMP identifier. A fixed 77, which is 0x4D, gives the known
  // text 00000000:004D in the table.
  sin.sin_port = htons(77);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return 2;
  // The path through self shows the network namespace of the calling process, which is the private
  // one since the unshare.
  read_icmp("/proc/self/net/icmp");
  const icmp_rec* r = find_icmp(socket_inode(fd));
  if (!r || !r->local || strcmp(r->local, "00000000:004D") != 0) return 1;
  return 0;
}

TEST(OtherSockets, IcmpInAPrivateNamespace) {
  reset_run();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child at once, so it neither returns into the test runner and repeats the
  // remaining tests nor flushes output buffers copied from the parent.
  if (pid == 0) _exit(icmp_probe());
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // Code 2 says that the setup was refused, so nothing was tested. Code 1, a socket that the
  // reader missed or misread, falls through to the failing check below.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "ping sockets unavailable";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
