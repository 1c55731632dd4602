/*
 * Checks the JSON output at two levels: the string escaper byte by byte, and the lines printed for
 * a process with one file and for pass markers. The printer tests work through shared globals:
 * add_process fills slot 0 of test_table, print captures what print_json_proc writes for that
 * slot, and the text is checked in part. Each round then frees the slot's contents and sets the
 * count back to 0, so that the next process lands in slot 0 again.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"
#include "support/records.h"

namespace vexa {
namespace {

// The buffer starts without storage, so the append has to allocate it, and free releases it here.
// The result is built from len, so a raw NUL in the output would not cut it short.
std::string escaped(const std::string& bytes) {
  json_buffer b = {nullptr, 0, 0};
  json_append_string(&b, bytes.data(), bytes.size());
  std::string s(b.text, b.len);
  free(b.text);
  return s;
}

// What JSON requires escaped is escaped, valid UTF-8 passes as it is, and
// each byte of anything else becomes \udcXX.
TEST(JsonEscape, StringsAreValidJsonForEveryByte) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "/tmp/a b", "\"/tmp/a b\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other controls", std::string("\x01\x1b\x1f\x7f", 4), "\"\\u0001\\u001b\\u001f\\u007f\""},
      {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"two-byte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"lone 0xff",
       "a\xff"
       "b",
       "\"a\\udcffb\""},
      {"lone continuation", "\x80", "\"\\udc80\""},
      {"cut sequence", "\xe2\x82", "\"\\udce2\\udc82\""},
      {"cut before ASCII", "\xc3(", "\"\\udcc3(\""},
      {"overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
      {"0xf5 lead", "\xf5\x80\x80\x80", "\"\\udcf5\\udc80\\udc80\\udc80\""},
      {"valid after invalid", "\xff\xc3\xa9", "\"\\udcff\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, escaped(c.bytes));
  }
}

TEST(JsonEscape, LongTextGrowsTheBuffer) {
  std::string bytes(100000, '\x01');
  std::string s = escaped(bytes);
  ASSERT_EQ(2 + 6 * bytes.size(), s.size());
  EXPECT_EQ("\"\\u0001", s.substr(0, 7));
  EXPECT_EQ("\\u0001\"", s.substr(s.size() - 7));
}

// The expected text must not depend on the machine's user, host and service databases, so SetUp
// asks for numeric UIDs and turns host and port names off. A test that needs other options sets
// them afterwards.
class JsonPrinter : public testing::Test {
 protected:
  void SetUp() override {
    reset_run();
    opt.json = true;
    opt.no_warnings = true;
    opt.numeric_uid = true;
    opt.host_names = false;
    opt.port_names = false;
    selection.flags = select_all_mask;
    start_name_buffer(test_table);
  }
  void TearDown() override {
    release_test_records();
  }

  // A process with one file: a regular file, or what fill makes of it.
  template <class F>
  static void add_process(proc_extra* extra, F fill) {
    add_proc(321, 320, 1, 1000, "cat", proc_selected, sel_pid);
    test_proc->extra = extra;
    // last_file is the tail of the list that link_file extends. It may still belong to an earlier
    // process, so it is cleared before the first file of a new one.
    test_table.last_file = nullptr;
    add_file(nullptr, 3);
    strcpy(test_file->type, "REG");
    test_file->access = 'r';
    // This has to come before link_file, because linking hands the record to the process and
    // clears test_file.
    fill(test_file);
    link_file();
  }

  static std::string print() {
    testing::internal::CaptureStdout();
    print_json_proc(&test_table.procs[0], selection_listing_rule());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // The text of the output between two keys, the first included.
  static std::string between(const std::string& out, const char* from, const char* to) {
    // The second search starts at a, so an earlier match of the end key is not taken. If the first
    // key is missing, a is npos and the second search fails too; the whole output then appears in
    // the failed comparison.
    size_t a = out.find(from), b = out.find(to, a);
    if (a == std::string::npos || b == std::string::npos) return "(missing in " + out + ")";
    return out.substr(a, b - a);
  }
};

char* copy(const char* text) { return text ? strdup(text) : nullptr; }

proc_extra* make_extra(const char* runtime, const char* id, const char* name, const char* pod,
                       const char* qos, const char* unit) {
  // calloc leaves the namespace inodes and nspid at 0, which stands for unknown there. The
  // descriptor count and both limits use -1 for that, so they are set by hand.
  auto* x = static_cast<proc_extra*>(calloc(1, sizeof(proc_extra)));
  x->container = {copy(runtime), copy(id), copy(name), copy(pod), copy(qos)};
  x->unit = copy(unit);
  x->fd_count = -1;
  x->nofile_soft = -1;
  x->nofile_hard = -1;
  return x;
}

// The process extras come from local_proc.extra; a missing extra, and each
// unknown part of one (0 or -1), print as null.
TEST_F(JsonPrinter, ProcessExtras) {
  const std::string docker_id(64, 'a');
  struct Case {
    const char* label;
    proc_extra* extra;
    std::string want;  // from "container" to "fd"
  };
  proc_extra* full =
      make_extra("docker", docker_id.c_str(), nullptr, nullptr, nullptr, "docker-x.scope");
  // The inodes follow the order of ns_kind, from net with 4026531840 to cgroup with 4026531844, so
  // a key printed from the wrong slot shows up.
  for (int i = 0; i < ns_kind_count; i++)
    full->ns_inode[i] = 4026531840u + static_cast<unsigned>(i);
  full->nspid = 7;
  full->fd_count = 12;
  full->nofile_soft = 1024;
  full->nofile_hard = 20000;
  // A container known only by its name: short_id, otherwise the first 12 characters of the id, is
  // null along with the id.
  proc_extra* lxc = make_extra("lxc", nullptr, "web", nullptr, nullptr, nullptr);
  lxc->ns_inode[static_cast<int>(ns_kind::net)] = 5;
  proc_extra* pod =
      make_extra("kubernetes", "0123456789abcdef", nullptr, "9e3c-11", "burstable", nullptr);
  // Without a runtime the whole container is null, not an object full of nulls, but the unit is
  // still printed.
  proc_extra* host = make_extra(nullptr, nullptr, nullptr, nullptr, nullptr, "ssh.service");
  const std::string nulls =
      "\"namespaces\":{\"net\":null,\"mnt\":null,\"pid\":null,\"user\":null,\"cgroup\":null},"
      "\"nspid\":null,\"fd_count\":null,\"fd_limit_soft\":null,\"fd_limit_hard\":null,";
  const Case cases[] = {
      {"no extras", nullptr, "\"container\":null,\"unit\":null," + nulls},
      {"docker", full,
       "\"container\":{\"runtime\":\"docker\",\"id\":\"" + docker_id +
           "\",\"short_id\":\"aaaaaaaaaaaa\",\"name\":null,\"pod_uid\":null,"
           "\"qos_class\":null},\"unit\":\"docker-x.scope\",\"namespaces\":{\"net\":"
           "4026531840,\"mnt\":4026531841,\"pid\":4026531842,\"user\":4026531843,"
           "\"cgroup\":4026531844},\"nspid\":7,\"fd_count\":12,\"fd_limit_soft\":1024,"
           "\"fd_limit_hard\":20000,"},
      {"lxc", lxc,
       "\"container\":{\"runtime\":\"lxc\",\"id\":null,\"short_id\":null,\"name\":\"web\","
       "\"pod_uid\":null,\"qos_class\":null},\"unit\":null,\"namespaces\":{\"net\":5,"
       "\"mnt\":null,\"pid\":null,\"user\":null,\"cgroup\":null},\"nspid\":null,"
       "\"fd_count\":null,\"fd_limit_soft\":null,\"fd_limit_hard\":null,"},
      {"pod", pod,
       "\"container\":{\"runtime\":\"kubernetes\",\"id\":\"0123456789abcdef\",\"short_id\":"
       "\"0123456789ab\",\"name\":null,\"pod_uid\":\"9e3c-11\",\"qos_class\":\"burstable\"},"
       "\"unit\":null," +
           nulls},
      {"host process", host, "\"container\":null,\"unit\":\"ssh.service\"," + nulls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    add_process(c.extra, [](local_file*) {});
    EXPECT_EQ(c.want, between(print(), "\"container\":", "\"fd\":3"));
    free_lproc_files(&test_table.procs[0]);
    test_table.count = 0;
  }
}

// File keys the end-to-end helper does not reach: a lock without access, a
// deleted mapping, an IPv6 wildcard listener, link counts and flags.
TEST_F(JsonPrinter, FileKeys) {
  struct Case {
    const char* label;
    void (*fill)(local_file*);
    void (*settings)();
    std::string want;  // from "fd" to the end of the line
  };
  const Case cases[] = {
      {"lock without access, link count, flags",
       [](local_file* f) {
         f->access = ' ';
         f->lock = 'W';
         // A link count known to be 0 makes the " (deleted)" ending count as a mark: it is cut
         // from the name and deleted becomes true. The next case has the same ending but one link,
         // and keeps its name whole.
         f->nlink_def = 1;
         f->nlink = 0;
         f->flags_def = 1;
         f->file_flags = 02;
         f->dev_def = 1;
         f->dev = makedev(8, 1);
         f->sz_def = 1;
         f->size = 5;
         f->inode_kind = inode_number;
         // This is 2^64 - 1, the largest 64-bit value. It must come out digit for digit, which a
         // signed or floating-point conversion would spoil.
         f->inode = 18446744073709551615ull;
         set_nm(test_file, test_pid(), "/var/log/a (deleted)");
         add_name_addition(test_file, test_pid(), "(stat: No such file)", 20);
       },
       [] {
         opt.show_file_flags = true;
         opt.list_nlink = true;
       },
       "\"fd\":3,\"fd_kind\":\"fd\",\"access\":null,\"lock\":\"W\",\"type\":\"REG\","
       "\"file_flags\":\"RW\",\"device\":{\"major\":8,\"minor\":1},\"device_text\":null,"
       "\"size\":5,\"offset\":null,\"inode\":18446744073709551615,\"protocol\":null,\"nlink\":0,"
       "\"name\":\"/var/log/a\",\"deleted\":true,\"local\":null,\"remote\":null,"
       "\"state\":null,\"recv_queue\":null,\"send_queue\":null,\"unix_path\":null,"
       "\"unix_peer\":null,\"note\":\"(stat: No such file)\"}\n"},
      {"a name that only looks deleted, with a link",
       [](local_file* f) {
         f->nlink_def = 1;
         f->nlink = 1;
         set_nm(test_file, test_pid(), "/tmp/x (deleted)");
       },
       [] { opt.list_nlink = true; }, "\"name\":\"/tmp/x (deleted)\",\"deleted\":false,"},
      {"IPv6 wildcard listener with queues",
       [](local_file* f) {
         strcpy(f->type, "IPv6");
         strcpy(f->iproto, "TCP");
         f->inode_kind = inode_proto;
         f->inode = 4242;
         set_dev_ch(test_file, test_pid(), "4242");
         f->local_addr.family = AF_INET6;
         f->local_addr.port = 443;
         // State 10 is LISTEN in Linux's TCP states; the 0 and 128 after it come out as recv_queue
         // and send_queue.
         f->tcp_tpi = {proto_tcp, 10, 0, 128, 1, 1};
       },
       [] { opt.tcp_info = settings::tcp_info_queues | settings::tcp_info_state; },
       "\"device\":null,\"device_text\":\"4242\",\"size\":null,\"offset\":null,\"inode\":"
       "4242,\"protocol\":\"TCP\",\"nlink\":null,\"name\":\"*:443\",\"deleted\":false,"
       "\"local\":{\"address\":\"::\",\"port\":443,\"host\":null,\"service\":null},"
       "\"remote\":null,\"state\":\"LISTEN\",\"recv_queue\":0,\"send_queue\":128,"},
      {"deleted mapping",
       [](local_file* f) {
         f->access = ' ';
         snprintf(f->fd, sizeof f->fd, "%s", "DEL");
         f->fd_num = -1;
         set_nm(test_file, test_pid(), "/usr/lib/libgone.so");
       },
       [] {}, "\"fd\":null,\"fd_kind\":\"del\",\"access\":null,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both switches are cleared for each case, so that one set by an earlier case does not carry
    // over.
    opt.show_file_flags = false;
    opt.list_nlink = false;
    c.settings();
    add_process(nullptr, c.fill);
    std::string out = print();
    // This is a search, not a comparison of whole lines, so a case can give just the keys it is
    // about. The newline count then shows that the process and its file share one line.
    EXPECT_NE(std::string::npos, out.find(c.want)) << out;
    EXPECT_EQ(1, std::count(out.begin(), out.end(), '\n'));
    free_lproc_files(&test_table.procs[0]);
    test_table.count = 0;
  }
}

// The pass number rises by one with each marker, so the test needs the counter at its start. A
// null text prints as null, and quotes inside a text are escaped.
TEST_F(JsonPrinter, MarkersCountThePasses) {
  testing::internal::CaptureStdout();
  print_json_marker(nullptr);
  print_json_marker("12:00 \"x\"");
  fflush(stdout);
  EXPECT_EQ(
      "{\"marker\":true,\"pass\":1,\"text\":null}\n"
      "{\"marker\":true,\"pass\":2,\"text\":\"12:00 \\\"x\\\"\"}\n",
      testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace vexa
