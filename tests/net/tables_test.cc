// The socket table framework and the TCP/UDP readers, on small fixture
// tables and on sizing files written per case.
#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"
#include "run/run.h"
#include "support/scratch.h"

namespace vexa {
namespace {

const std::string fixtures = std::string(VEXA_FIXTURES) + "/net/";

// The directory has to end with a slash, because file names are appended to it as they are.
// Setting it also begins a new pass, which makes the tables pending again.
void use_dir(const std::string& dir) { set_net_paths(dir.c_str(), static_cast<int>(dir.size())); }

std::string ntop(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(family, addr, buf, sizeof buf) ? buf : "?";
}

// Walks the chain of each bucket. Comparing totals catches surplus records, which a lookup by
// inode would not reveal; a table without buckets counts as 0.
size_t record_count(const sock_table<tcp_udp>& t) {
  size_t n = 0;
  for (uint64_t i = 0; i < t.count; i++)
    for (tcp_udp* r = t.buckets[i]; r; r = r->next) n++;
  return n;
}

// The tables are global and keep their bucket count from one read to the next, so they are reset
// before each test to let it size them afresh, and again afterwards to leave nothing for the next
// one.
class NetTables : public testing::Test {
 protected:
  void SetUp() override {
    reset_run();
    reset_net_tables();
  }
  void TearDown() override { reset_net_tables(); }
};

// TCP and UDP records share one table. The last argument of the first read is true, which drops
// earlier records; the UDP read passes false and so adds to the TCP ones.
TEST_F(NetTables, Ipv4LinesTakenWholeOrSkipped) {
  use_dir(fixtures + "tcp4/");
  read_tcp_udp(pending_net_path(np_tcp), 0, true);
  read_tcp_udp(pending_net_path(np_udp), 1, false);
  // The count is rounded up to a power of two, here from 1000 to 1024.
  EXPECT_EQ(1024u, tcp_udp_table.count);  // "sockets: used 1000"

  struct Case {
    uint64_t inode;
    const char* laddr;
    int lport;
    const char* faddr;
    int fport;
    int state, proto;
    unsigned long txq, rxq;
  };
  // Columns are inode, local address and port, remote address and port, state, protocol (0 for the
  // TCP read, 1 for the UDP read) and the two queue sizes.
  const Case cases[] = {
      // The duplicate line 6 and the UDP line with the same inode lose.
      {12345, "127.0.0.1", 631, "0.0.0.0", 0, 10, 0, 0, 0},
      {12346, "127.0.0.1", 8080, "127.0.0.1", 50000, 1, 0, 0x10, 0x20},
      {22222, "0.0.0.0", 0x44, "0.0.0.0", 0, 7, 1, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    const tcp_udp* r = find_inode(tcp_udp_table, c.inode);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(c.laddr, ntop(AF_INET, &r->laddr));
    EXPECT_EQ(c.lport, r->lport);
    EXPECT_EQ(c.faddr, ntop(AF_INET, &r->faddr));
    EXPECT_EQ(c.fport, r->fport);
    EXPECT_EQ(c.state, r->state);
    EXPECT_EQ(c.proto, r->proto);
    EXPECT_EQ(c.txq, r->txq);
    EXPECT_EQ(c.rxq, r->rxq);
  }
  // All-ones address, all-ones inode, partly numeric inode, too few fields,
  // a bad hex digit and an all-ones queue are all skipped.
  for (uint64_t skipped : {12347ULL, 4294967295ULL, 123ULL, 12349ULL, 12350ULL})
    EXPECT_EQ(nullptr, find_inode(tcp_udp_table, skipped)) << skipped;
  // The three expected records are the whole content, so neither the duplicates nor the skipped
  // lines left a record under some other inode.
  EXPECT_EQ(3u, record_count(tcp_udp_table));
}

// The kernel prints an IPv6 address as four 32-bit words in host order. The records must hold the
// bytes in network order, which inet_ntop requires, so a wrong word or byte order would show in
// the text.
TEST_F(NetTables, Ipv6WordOrderAndBadAddresses) {
  use_dir(fixtures + "tcp6/");
  read_tcp_udp6(pending_net_path(np_tcp6), 0, true);
  // The sum 150 is rounded up to the next power of two.
  EXPECT_EQ(256u, tcp_udp6_table.count);  // 100 + 50
  const tcp_udp6* mapped = find_inode(tcp_udp6_table, 33333);
  ASSERT_NE(nullptr, mapped);
  EXPECT_EQ("::ffff:127.0.0.1", ntop(AF_INET6, mapped->laddr));
  EXPECT_EQ(8080, mapped->lport);
  EXPECT_EQ(10, mapped->state);
  const tcp_udp6* lo = find_inode(tcp_udp6_table, 33334);
  ASSERT_NE(nullptr, lo);
  EXPECT_EQ("::1", ntop(AF_INET6, lo->laddr));
  EXPECT_EQ("::1", ntop(AF_INET6, lo->faddr));
  EXPECT_EQ(0xD431, lo->fport);
  EXPECT_EQ(nullptr, find_inode(tcp_udp6_table, 33335));  // 31 digits
  EXPECT_EQ(nullptr, find_inode(tcp_udp6_table, 33336));  // FFFFFFFF group
}

TEST_F(NetTables, HeaderMismatchWarnsUnlessSuppressed) {
  use_dir(fixtures + "badhdr/");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    // The option stays on after the last round; the reset_run in SetUp clears it for the next
    // test.
    opt.no_warnings = quiet;
    testing::internal::CaptureStderr();
    read_tcp_udp(pending_net_path(np_tcp), 0, true);
    read_tcp_udp6(pending_net_path(np_tcp6), 0, true);
    std::string err = testing::internal::GetCapturedStderr();
    std::string dir = fixtures + "badhdr/";
    // The TCP file is read first, so its warning comes first. Both lines name the full path, which
    // tells the user which table was ignored.
    std::string want = quiet ? ""
                             : std::string(progname) + ": WARNING: unsupported format: " + dir +
                                   "tcp\n" + progname + ": WARNING: unsupported format: " + dir +
                                   "tcp6\n";
    EXPECT_EQ(want, err);
    EXPECT_EQ(0u, record_count(tcp_udp_table));
    EXPECT_EQ(nullptr, find_inode(tcp_udp6_table, 33333));
  }
}

TEST_F(NetTables, BucketCountFromSockstat) {
  struct Case {
    const char* file;  // "sockstat" or "sockstat6"; none: no file at all
    const char* text;
    uint64_t want;
  };
  // Counts round up to a power of two between 128 and 1 << 24, so 129 gives 256 and a huge count
  // stops at the upper limit. For IPv6 the TCP6 and UDP6 numbers are added, in either order: 300 +
  // 200 = 500 gives 512. RAW6 does not count, and without a UDP6 line the size falls back to 128,
  // even with 3000 TCP6 sockets.
  const Case cases[] = {
      {"sockstat", "sockets: used 1000\n", 1024},
      {"sockstat", "sockets: used 0\n", 128},
      {"sockstat", "sockets: used -7\n", 128},
      {"sockstat", "sockets: used 128\n", 128},
      {"sockstat", "sockets: used 129\n", 256},
      {"sockstat", "sockets: used 9223372036854775807\n", 1 << 24},
      {"sockstat", "TCP: inuse 4000 orphan 0\nsockets: used 300 x\n", 128},
      {nullptr, "", 128},
      {"sockstat6", "TCP6: inuse 100\nUDP6: inuse 50\n", 256},
      {"sockstat6", "TCP6: inuse 0\nUDP6: inuse 0\n", 256},
      {"sockstat6", "TCP6: inuse 3000\nRAW6: inuse 9000\n", 128},
      {"sockstat6", "RAW6: inuse 9000\nUDP6: inuse 200\nTCP6: inuse 300\n", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "none") + " " + c.text);
    // Without this reset the bucket count of the first case would stand for the later ones too.
    reset_net_tables();
    tmpdir d;
    if (c.file) d.write(c.file, c.text);
    use_dir(d.path() + "/");
    bool v6 = c.file && !strcmp(c.file, "sockstat6");
    if (v6) {
      // The directory holds no table file, so the read yields no records, yet it still sizes the
      // table, which is what the case checks.
      read_tcp_udp6(pending_net_path(np_tcp6), 0, true);
      EXPECT_EQ(c.want, tcp_udp6_table.count);
    } else {
      read_tcp_udp(pending_net_path(np_tcp), 0, true);
      EXPECT_EQ(c.want, tcp_udp_table.count);
    }
  }
}

// A later pass replaces the records but keeps the bucket count of the first.
TEST_F(NetTables, LaterPassReplacesRecordsKeepsBuckets) {
  use_dir(fixtures + "tcp4/");
  read_tcp_udp(pending_net_path(np_tcp), 0, true);
  ASSERT_NE(nullptr, find_inode(tcp_udp_table, 12345));
  tmpdir d;
  // Sized afresh, 90000 sockets would need 131072 buckets. The 1024 expected below therefore
  // proves that the first count was kept.
  d.write("sockstat", "sockets: used 90000\n");
  // The heading has to match the kernel's, or the reader would reject the file as foreign and
  // inode 777 would be missing.
  d.write("tcp",
          "  sl  local_address rem_address   st tx_queue rx_queue tr "
          "tm->when retrnsmt   uid  timeout inode\n"
          "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 "
          "00:00000000 00000000     0        0 777 1\n");
  use_dir(d.path() + "/");
  read_tcp_udp(pending_net_path(np_tcp), 0, true);
  EXPECT_EQ(1024u, tcp_udp_table.count);
  EXPECT_EQ(nullptr, find_inode(tcp_udp_table, 12345));
  ASSERT_NE(nullptr, find_inode(tcp_udp_table, 777));
  EXPECT_EQ(1u, record_count(tcp_udp_table));
}

// Every prefix of a table parses without a crash and takes only whole lines.
TEST_F(NetTables, TruncatedTablesParse) {
  std::ifstream in(fixtures + "tcp4/tcp");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  opt.no_warnings = true;  // a cut header is a foreign header
  tmpdir d;
  use_dir(d.path() + "/");
  // Steps of 7 bytes make the cuts fall at varying places within the lines while keeping the
  // number of reads small.
  for (size_t n = 0; n <= text.size(); n += 7) {
    d.write("tcp", text.substr(0, n));
    read_tcp_udp(d.path("tcp").c_str(), 0, true);
    // The check is an upper bound, because how many records are accepted depends on where the cut
    // falls.
    EXPECT_LE(record_count(tcp_udp_table), 3u);
  }
}

// A valid text has exactly 32 hex digits, read as four groups of eight. Each group becomes one
// number without byte swapping: in the third case the first group gives 0xfe800000 and the last
// gives 1.
TEST(NetParseIpv6Hex, Cases) {
  struct Case {
    const char* text;
    int rc;
    uint32_t w0, w3;
  };
  const Case cases[] = {
      {"0000000000000000FFFF00000100007F", 0, 0, 0x0100007F},
      {"00000000000000000000000001000000", 0, 0, 0x01000000},
      {"fe800000000000000000000000000001", 0, 0xfe800000, 1},
      {"0000000000000000FFFF00000100007", 1, 0, 0},    // 31 digits
      {"0000000000000000FFFF00000100007F0", 1, 0, 0},  // 33 digits
      {"FFFFFFFF000000000000000000000000", 1, 0, 0},   // all-ones group
      {"0000000000000000FFFF0000010000XF", 1, 0, 0},
      {"", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t w[4] = {};
    EXPECT_EQ(c.rc, parse_ipv6_hex(c.text, w));
    // After a refusal the words are not looked at, as the call may have stopped partway.
    if (c.rc == 0) {
      EXPECT_EQ(c.w0, w[0]);
      EXPECT_EQ(c.w3, w[3]);
    }
  }
}

TEST(NetFieldRules, InodeAndNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  // Inodes follow the C prefixes: 0x10 is 16, 010 is 8, and 089 fails because 8 is no octal digit.
  // The whole text has to be a number, so a trailing space fails. 4294967295 is refused as all
  // ones in 32 bits, but larger values such as 4294967296 are accepted.
  const Case inodes[] = {{"12345", true, 12345},
                         {"0x10", true, 16},
                         {"010", true, 8},
                         {"", false, 0},
                         {"12a", false, 0},
                         {"4294967295", false, 0},
                         {"-1", false, 0},
                         {"4294967296", true, 4294967296},
                         {"0", true, 0},
                         {"089", false, 0},
                         {"0x", false, 0},
                         {"1 ", false, 0},
                         {"9999999999999999999", true, 9999999999999999999ULL},
                         // Past 64 bits strtoull's saturated value stands.
                         {"99999999999999999999", true, ~0ULL}};
  for (const Case& c : inodes) {
    SCOPED_TRACE(c.text);
    uint64_t v = 0;
    EXPECT_EQ(c.ok, convert_inode(c.text, &v));
    if (c.ok) {
      EXPECT_EQ(c.value, v);
    }
  }
  // The limit is on the value, not on the digit count: 21 digits that amount to 1 pass, while
  // FFFFFFFF and anything larger here fail, among them 2 to the power 64, which must not wrap
  // round to 0. A sign is refused too, although strtoul alone would accept it.
  const Case hex[] = {{"0A", true, 10},
                      {"FFFFFFFF", false, 0},
                      {"100000000", false, 0},
                      {"0G", false, 0},
                      {"", false, 0},
                      {"FFFFFFFE", true, 0xFFFFFFFE},
                      {"0x1f", true, 0x1f},
                      {"ff", true, 0xff},
                      {"000000000000000000001", true, 1},
                      {"FFFFFFFFFFFFFFFF", false, 0},
                      {"10000000000000000", false, 0},
                      {"+1", false, 0}};
  for (const Case& c : hex) {
    SCOPED_TRACE(c.text);
    unsigned long v = 0;
    EXPECT_EQ(c.ok, convert_number(c.text, 16, &v));
    if (c.ok) {
      EXPECT_EQ(c.value, v);
    }
  }
  // The same upper limit holds in base 10: 4294967294 is the largest value accepted and one more
  // is refused. A hex letter is not a digit here.
  const Case dec[] = {{"42", true, 42},
                      {"4294967294", true, 4294967294},
                      {"4294967295", false, 0},
                      {"0a", false, 0},
                      {"00000000000000000000007", true, 7}};
  for (const Case& c : dec) {
    SCOPED_TRACE(c.text);
    unsigned long v = 0;
    EXPECT_EQ(c.ok, convert_number(c.text, 10, &v));
    if (c.ok) {
      EXPECT_EQ(c.value, v);
    }
  }
}

// read_if_pending takes a plain function, which cannot carry a counter of its own, so the calls
// are counted in a global that the test sets to zero first.
int reader_calls;
void counting_reader(const char*) { reader_calls++; }

// A table is read at most once per pass, and again after the next pass
// begins; the bucket walk finds records whatever bucket they hash to.
TEST_F(NetTables, PendingRuleAndHashLookup) {
  // The directory need not exist, because counting_reader ignores its path and the other checks
  // just compare the composed text.
  use_dir("/x/net/");
  EXPECT_STREQ("/x/net/sctp/assocs", pending_net_path(np_sctp_assocs));
  EXPECT_STREQ("/x/net/udplite6", pending_net_path(np_udplite6));
  reader_calls = 0;
  EXPECT_TRUE(read_if_pending(np_unix, counting_reader));
  EXPECT_FALSE(read_if_pending(np_unix, counting_reader));
  // Once a table has been read in this pass its path is null, which is how read_if_pending knows
  // to refuse the second call.
  EXPECT_EQ(nullptr, pending_net_path(np_unix));
  use_dir("/x/net/");
  EXPECT_TRUE(read_if_pending(np_unix, counting_reader));
  EXPECT_EQ(2, reader_calls);

  // The product is 387818175, shifted right by 3 it is 48477271, and its low seven bits are 87.
  // Masking with count - 1 picks a valid bucket just because the count is a power of two.
  EXPECT_EQ(((12345ULL * 31415) >> 3) & 127, inode_hash(12345, 128));
  // Six records in four buckets must share at least one: by the hash above, 1000 and 1003 both
  // fall into bucket 3. The lookups therefore have to follow the chain and not stop at its head.
  sock_table<tcp_udp> t;
  t.count = 4;
  tcp_udp* buckets[4] = {};
  t.buckets = buckets;
  tcp_udp recs[6] = {};
  for (int i = 0; i < 6; i++) {
    recs[i].inode = 1000 + i;
    // The record is linked in by its address, not copied, as the pointer comparison below
    // confirms. recs therefore has to outlive the table's use.
    add_record(t, &recs[i]);
  }
  for (int i = 0; i < 6; i++) EXPECT_EQ(&recs[i], find_inode(t, 1000 + i));
  EXPECT_EQ(nullptr, find_inode(t, 999));
}

// The file's text: the fixture's lines, then many generated sockets and a
// line longer than a read, so that the table spans many reads.
std::string long_table(const std::string& fixture, std::string (*generated)(int i)) {
  std::ifstream in(fixture);
  std::stringstream text;
  text << in.rdbuf();
  for (int i = 0; i < 3000; i++) text << generated(i);
  // This line has a single field, so the reader must skip it even though it arrives over several
  // reads.
  text << std::string(9000, 'x') << "\n";
  return text.str();
}

// Writes text into the FIFO at path in pieces of 1 to 97 bytes, each its
// own write, so that the reader gets the table in many short reads.
void feed_in_pieces(const std::string& path, const std::string& text) {
  // Opening a FIFO for writing waits until a reader has opened it, so this has to run in a thread
  // other than the reader's.
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return;
  // The offset advances by the piece just written before the size changes, so the order of the two
  // steps matters: offsets 0, 1, 3 go with sizes 1, 2, 3. After 97 the size returns to 1.
  for (size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece % 97 + 1) {
    // The last piece is cut to what is left of the text.
    size_t n = std::min(piece, text.size() - at);
    if (write(fd, text.data() + at, n) != static_cast<ssize_t>(n)) break;
    // Giving way now and then lets the reader run while the pipe holds little, which makes short
    // reads more likely.
    if (piece % 13 == 0) std::this_thread::yield();
  }
  // Closing the write end is what gives the reader its end of file; without it the read would wait
  // for ever.
  close(fd);
}

// The table's records, one line each, sorted (a table grown by an earlier
// read has more buckets).
template <class R, class F>
std::string dump_table(const sock_table<R>& t, F describe) {
  // The caller's describe function chooses the fields to compare, so one walk serves the different
  // record types.
  std::vector<std::string> lines;
  for (uint64_t i = 0; i < t.count; i++)
    for (const R* r = t.buckets[i]; r; r = r->next) lines.push_back(describe(r) + "\n");
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

// Each reader gives the same records from a table split across many short
// reads (a FIFO fed in small pieces) as from the whole file.
TEST_F(NetTables, TablesSplitAcrossManyReads) {
  struct Case {
    const char* name;
    std::string fixture;
    std::string (*line)(int i);  // the generated line i
    std::string (*read)(const char* path);
  };
  // The generated TCP lines use inodes from 500000 up, clear of the fixture's, so none is dropped
  // as a duplicate. Their ports run from 1024 to 4023 and fit the four hex digits.
  const Case cases[] = {
      {"tcp", fixtures + "tcp4/tcp",
       [](int i) {
         char line[512];
         snprintf(line, sizeof line,
                  "%4d: 0100007F:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
       "0 %d 1 0000000000000000 100 0 0 10 0\n",
                  i, 1024 + i, 500000 + i);
         return std::string(line);
       },
       [](const char* path) {
         read_tcp_udp(path, proto_tcp, true);
         return dump_table(tcp_udp_table, [](const tcp_udp* r) {
           return std::to_string(r->inode) + " " + ntop(AF_INET, &r->laddr) + ":" +
                  std::to_string(r->lport) + " " + ntop(AF_INET, &r->faddr) + ":" +
                  std::to_string(r->fport) + " " + std::to_string(r->state) + " " +
                  std::to_string(r->txq) + " " + std::to_string(r->rxq);
         });
       }},
      {"tcp6", fixtures + "tcp6/tcp6",
       [](int i) {
         char line[512];
         snprintf(line, sizeof line,
                  "%4d: 00000000000000000000000001000000:%04X 00000000000000000000000000000000:0000 0A "
       "00000000:00000000 00:00000000 00000000     0        0 %d 1 0000000000000000 100 0 0 10 "
       "0\n",
                  i, 1024 + i, 500000 + i);
         return std::string(line);
       },
       [](const char* path) {
         read_tcp_udp6(path, proto_tcp, true);
         return dump_table(tcp_udp6_table, [](const tcp_udp6* r) {
           return std::to_string(r->inode) + " " + ntop(AF_INET6, r->laddr) + ":" +
                  std::to_string(r->lport) + " " + ntop(AF_INET6, r->faddr) + ":" +
                  std::to_string(r->fport) + " " + std::to_string(r->state);
         });
       }},
      {"unix", fixtures + "unix_table",
       [](int i) {
         // The inode column here takes 1024 + i, while 500000 + i just makes the socket's name
         // distinct.
         char line[512];
         snprintf(line, sizeof line,
                  "%016X: 00000002 00000000 00010000 0001 01 %d @abstract-%d\n",
                  i, 1024 + i, 500000 + i);
         return std::string(line);
       },
       [](const char* path) {
         read_unix(path);
         // A missing pcb or path is written as "-", because a string cannot be built from a null
         // pointer.
         return dump_table(active_tables().unix_socks, [](const uxsin* r) {
           return std::to_string(r->inode) + " " + (r->pcb ? r->pcb : "-") + " " +
                  (r->path ? r->path : "-");
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmpdir dir;
    use_dir(dir.path() + "/");
    std::string text = long_table(c.fixture, c.line);
    std::string whole = c.read(dir.write("whole", text).c_str());
    // More than the 3000 generated records means that fixture lines were read as well. It also
    // keeps two empty dumps from passing as equal.
    EXPECT_GT(std::count(whole.begin(), whole.end(), '\n'), 3000);
    std::string fifo = dir.path("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The writer needs its own thread, since each end of the FIFO waits for the other to open.
    // std::thread copies both strings, so the writer works on its own text.
    std::thread writer(feed_in_pieces, fifo, text);
    std::string pieces = c.read(fifo.c_str());
    // The join has to come before the thread object goes out of scope, because destroying a thread
    // that was not joined ends the program.
    writer.join();
    // Comparing inside EXPECT_TRUE keeps thousands of lines out of the message when the dumps
    // differ.
    EXPECT_TRUE(whole == pieces) << "the records differ";
  }
  reset_net_tables();
  // The unix records have a release call of their own, made here because the fixture's TearDown
  // calls just reset_net_tables.
  free_unix_table();
}

}  // namespace
}  // namespace vexa
