/*
 * Checks how a mount supplement, a text file pairing mount points with hex device numbers, is
 * parsed, looked up and put to use. The first tests point opt.mount_supp_path at a file and call
 * find_supplement_device directly; the later ones go through read_mounts_from, which turns to the
 * supplement when a mount point cannot be stat'ed, or prints supplement lines itself in create
 * mode. Options and the loaded supplement outlive a single call, so a test calls reset_run before
 * setting opt for a new scenario.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"

namespace vexa {
namespace {

std::string fixture(const char* name) { return std::string(VEXA_FIXTURES) + "/fs/" + name; }

TEST(FilesSupplement, LineFaultsDisableEveryLookup) {
  struct Case {
    const char* file;
    const char* message;  // after "vexa_tests: PATH"
  };
  // The overflow value has 17 hex digits, one more than 64 bits can hold. An upper-case 0X prefix
  // counts as no device at all, while a blank after a good number makes that number illegal. The
  // duplicate message names the earlier line and has no colon after its own line number.
  const Case cases[] = {
      {"supp_no_path", " line 1: no path: \"a 0x1\"\n"},
      {"supp_no_device", " line 2: no device: \"/b 0X12\"\n"},
      {"supp_no_blank", " line 1: no device: \"/a0x801\"\n"},
      {"supp_illegal", " line 1: illegal device: \"/a 0x8g1\"\n"},
      {"supp_trailing", " line 2: illegal device: \"/b 0x12 \"\n"},
      {"supp_overflow", " line 1: illegal device: \"/a 0x11112222333344445\"\n"},
      {"supp_duplicate", " line 3 path duplicate of 1: \"/a 0x802\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    reset_run();
    std::string path = fixture(c.file);
    opt.mount_supp_path = path.c_str();
    // An arbitrary non-zero start value: a failed lookup must leave the caller's variable alone.
    uint64_t dev = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, find_supplement_device("/a", &dev));
    // The second lookup must add nothing to stderr, since the comparison below expects the fault
    // message exactly once. One bad line voids the whole file, even when it comes after others.
    EXPECT_EQ(0, find_supplement_device("/b", &dev));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(progname) + ": " + path + c.message, err);
    EXPECT_EQ(77u, dev);
  }
}

TEST(FilesSupplement, NoWarningsKeepsOnlyTheDuplicateMessage) {
  struct Case {
    const char* file;
    bool printed;
  };
  // Lookups fail in all three cases; no_warnings changes only what is printed.
  const Case cases[] = {{"supp_no_path", false}, {"supp_illegal", false}, {"supp_duplicate", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    reset_run();
    opt.no_warnings = true;
    std::string path = fixture(c.file);
    opt.mount_supp_path = path.c_str();
    uint64_t dev = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, find_supplement_device("/a", &dev));
    EXPECT_EQ(c.printed, !testing::internal::GetCapturedStderr().empty());
  }
}

TEST(FilesSupplement, GoodFileGivesDevices) {
  reset_run();
  std::string path = fixture("supp_good");
  opt.mount_supp_path = path.c_str();
  struct Case {
    const char* mount_point;
    int found;
    uint64_t dev;
  };
  // /b is found with device 0, so only the return value tells a hit from a miss. "/" misses
  // although it is a prefix of every listed path.
  const Case cases[] = {
      {"/a", 1, 0x801}, {"/b", 1, 0}, {"/c", 1, 0xffe0}, {"/d", 0, 0}, {"/", 0, 0}};
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount_point);
    uint64_t dev = 0;
    EXPECT_EQ(c.found, find_supplement_device(c.mount_point, &dev));
    EXPECT_EQ(c.dev, dev);
  }
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(FilesSupplement, UnreadableFile) {
  reset_run();
  opt.mount_supp_path = "/nonexistent/vexa-supplement";
  uint64_t dev = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, find_supplement_device("/a", &dev));
  // Repeats the lookup to show that the failed access is remembered and warned about once.
  EXPECT_EQ(0, find_supplement_device("/a", &dev));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(progname) +
                ": WARNING: access /nonexistent/vexa-supplement: No such file or directory\n",
            err);
}

// A mount list naming mount points that exist and one that does not.
struct list_file {
  std::string path;
  explicit list_file(const std::string& text) {
    std::string tmpl_text = e2e::scratch_template("vexa-supp-XXXXXX");
    // mkstemp writes the chosen name over the X's, so it needs the string's own writable buffer.
    char* tmpl = tmpl_text.data();
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
    // The temporary stream is flushed and closed at the end of this statement, so the text is
    // complete on disk when the constructor returns.
    std::ofstream(path) << text;
  }
  ~list_file() { unlink(path.c_str()); }
};

TEST(FilesSupplement, ReadModeSuppliesAFailedStat) {
  list_file list("proc /proc proc rw 0 0\ngone /nonexistent/vexa-gone nfs rw 0 0\n");
  // The /proc line is a decoy: its 0x99 must lose to the device that stat reports.
  list_file supp("/nonexistent/vexa-gone 0x1234\n/proc 0x99\n");
  reset_run();
  opt.mount_supp_path = supp.path.c_str();
  testing::internal::CaptureStderr();
  mount_entry* head = read_mounts_from(list.path.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, head);
  // Entries are linked last line first, so the second line of the list is the head.
  EXPECT_STREQ("/nonexistent/vexa-gone", head->mount_point);
  // Only the device bit is set, because a supplement cannot give an inode.
  EXPECT_EQ(0x01, head->valid);
  EXPECT_EQ(0x1234u, head->device);
  EXPECT_EQ(0u, head->inode);
  EXPECT_EQ(ntype::nfs, head->node_type);
  // /proc was stat'ed: its own device, not the supplement's.
  ASSERT_NE(nullptr, head->next);
  EXPECT_EQ(0x3f, head->next->valid);
  EXPECT_NE(0x99u, head->next->device);
  EXPECT_NE(std::string::npos,
            err.find(std::string(progname) +
                     ": assuming dev=0x1234 for /nonexistent/vexa-gone from " + supp.path + "\n"));
}

TEST(FilesSupplement, FaultySupplementInReadMode) {
  list_file list("proc /proc proc rw 0 0\ngone /nonexistent/vexa-gone tmpfs rw 0 0\n");
  list_file supp("/nonexistent/vexa-gone 0x1234\n/other 1234\n");
  // Every stat succeeds: the supplement is never read.
  list_file good_list("proc /proc proc rw 0 0\n");
  reset_run();
  opt.mount_supp_path = supp.path.c_str();
  testing::internal::CaptureStderr();
  ASSERT_NE(nullptr, read_mounts_from(good_list.path.c_str()));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());

  reset_run();
  opt.mount_supp_path = supp.path.c_str();
  testing::internal::CaptureStderr();
  mount_entry* head = read_mounts_from(list.path.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, head);
  EXPECT_STREQ("/nonexistent/vexa-gone", head->mount_point);
  EXPECT_EQ(0, head->valid);  // entered, but without a device
  EXPECT_NE(std::string::npos, err.find(" line 2: no device: \"/other 1234\"\n"));
  EXPECT_EQ(std::string::npos, err.find("assuming"));
}

TEST(FilesSupplement, WriteModePrintsOneLinePerMount) {
  // Four mounts yield three lines: the one that cannot be stat'ed is left out, and the exempt one
  // is written with device 0x0.
  list_file list(
      "proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n"
      "gone /nonexistent/vexa-gone tmpfs rw 0 0\nx /exempt tmpfs rw 0 0\n");
  reset_run();
  opt.mount_supp_create = true;
  ASSERT_EQ(0, add_exempt_fs("/exempt", 1));
  struct stat proc_st, sys_st;
  ASSERT_EQ(0, stat("/proc", &proc_st));
  ASSERT_EQ(0, stat("/sys", &sys_st));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  read_mounts_from(list.path.c_str());
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // Ends the stderr capture and drops its text; gtest allows only one such capture at a time, so
  // leaving it open would break the next.
  testing::internal::GetCapturedStderr();
  char want[256];
  // Lines are expected in list order. The 0x0 is literal text because %#lx prints zero without a
  // prefix.
  snprintf(want, sizeof want, "/proc %#lx\n/sys %#lx\n/exempt 0x0\n",
           static_cast<unsigned long>(proc_st.st_dev), static_cast<unsigned long>(sys_st.st_dev));
  EXPECT_EQ(want, out);
}

}  // namespace
}  // namespace vexa
