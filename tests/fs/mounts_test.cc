#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"
#include "support/scratch.h"

namespace vexa {
namespace {

std::vector<mount_entry*> entries(mount_entry* head) {
  std::vector<mount_entry*> v;
  for (mount_entry* m = head; m; m = m->next) v.push_back(m);
  return v;
}

TEST(FilesMounts, UnescapeOctal) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/mnt/a\\040b", "/mnt/a b"},
      {"a\\b", "a\\b"},    // not followed by digits
      {"\\12", "\\12"},    // only two digits
      {"\\1011", "A1"},    // exactly three digits taken
      {"\\18x", "\\18x"},  // 8 is no octal digit
      {"x\\", "x\\"},      // backslash at the end
      {"\\777", "\xff"},   // taken modulo 256
      {"\\011\\134", "\t\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char* out = unescape_octal(c.in);
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ(c.want, out);
    free(out);
  }
  EXPECT_EQ(nullptr, unescape_octal(""));
}

TEST(FilesMounts, PathHash) {
  auto b = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)); };
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {"", 0},
      {"A", 'A'},
      {"\xc1", 0x41},
      {"ab", static_cast<int>((b('a') * b('b')) & 0x7f)},
      {"abc", static_cast<int>(((b('a') * b('b')) ^ ((b('b') * b('c')) << 3)) & 0x7f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.want, path_hash(c.text));
  }
  // The shift wraps at 13: pair 5 is shifted by 15 % 13 = 2.
  std::string t = "/mnt/abc";
  unsigned h = 0;
  for (size_t i = 0; i + 1 < t.size(); i++) h ^= (b(t[i]) * b(t[i + 1])) << ((3 * i) % 13);
  EXPECT_EQ(static_cast<int>(h & 0x7f), path_hash(t.c_str()));
}

TEST(FilesMounts, SkipRulesDuplicatesAndNfsRoot) {
  reset_run();
  testing::internal::CaptureStderr();
  std::vector<mount_entry*> v = entries(read_mounts_from(VEXA_FIXTURES "/fs/mounts_skip"));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(3u, v.size());
  EXPECT_STREQ("/sys", v[0]->mount_point);
  EXPECT_STREQ("sysfs", v[0]->device_name);  // the first of two lines wins
  EXPECT_STREQ("/proc", v[1]->mount_point);
  EXPECT_STREQ("/", v[2]->mount_point);
  EXPECT_STREQ("server:/export", v[2]->device_name);  // NFS over local root
  EXPECT_EQ(ntype::nfs, v[2]->node_type);
  EXPECT_EQ(1, v[2]->mount_point_len);
  EXPECT_EQ(2, nfs_mounts);
  struct stat st;
  ASSERT_EQ(0, stat("/proc", &st));
  EXPECT_EQ(0x3f, v[1]->valid);
  EXPECT_EQ(static_cast<uint64_t>(st.st_dev), v[1]->device);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), v[1]->inode);
  EXPECT_EQ(ntype::other, v[1]->node_type);
  EXPECT_NE(std::string::npos,
            err.find("WARNING: can't stat() tmpfs file system /nonexistent/vexa-mount\n"
                     "      Output information may be incomplete.\n"));
  // Read once: a second call returns the same list without reading.
  EXPECT_EQ(v[0], read_mounts_from("/nonexistent/vexa/mounts"));
  EXPECT_EQ(v[0], read_mounts());
}

TEST(FilesMounts, WarningsSuppressed) {
  reset_run();
  opt.no_warnings = true;
  testing::internal::CaptureStderr();
  read_mounts_from(VEXA_FIXTURES "/fs/mounts_skip");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(FilesMounts, EscapesLinksAndExemptions) {
  reset_run();
  tmpdir d;
  ASSERT_EQ(0, mkdir(d.path("a b").c_str(), 0755));
  ASSERT_EQ(0, mkdir(d.path("real").c_str(), 0755));
  ASSERT_EQ(0, symlink("/dev/null", d.path("dev").c_str()));
  ASSERT_EQ(0, symlink(d.path("real").c_str(), d.path("lnk").c_str()));
  ASSERT_EQ(0, symlink(d.path("real").c_str(), d.path("plus").c_str()));
  std::string r = d.path();
  std::string list =
      d.write("mounts", r + "/dev " + r + "/a\\040b tmpfs rw 0 0\n" + "plain " + r +
                            "/lnk ext4 rw 0 0\n" + "gone " + r + "/gone tmpfs rw 0 0\n" + r +
                            "/dev " + r + "/plus tmpfs rw 0 0\n");
  ASSERT_EQ(0, add_exempt_fs((r + "/gone").c_str(), 0));
  ASSERT_EQ(0, add_exempt_fs((r + "/plus").c_str(), 1));
  testing::internal::CaptureStderr();
  std::vector<mount_entry*> v = entries(read_mounts_from(list.c_str()));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  ASSERT_EQ(4u, v.size());

  // +e: the mount point is used as written and nothing is resolved.
  EXPECT_EQ(r + "/plus", v[0]->mount_point);
  EXPECT_EQ(0, v[0]->valid);
  EXPECT_EQ(r + "/dev", v[0]->device_path);
  EXPECT_EQ(0u, v[0]->device_file_mode);
  // -e: resolved but not stat'ed, kept although it does not exist.
  EXPECT_EQ(r + "/gone", v[1]->mount_point);
  EXPECT_EQ(0, v[1]->valid);
  EXPECT_EQ(0u, v[1]->device);
  // A mount point reached through a link is entered resolved.
  EXPECT_EQ(r + "/real", v[2]->mount_point);
  EXPECT_EQ(0x3f, v[2]->valid);
  EXPECT_STREQ("plain", v[2]->device_path);
  // An escaped blank is decoded; the device name's link is resolved and
  // the device's mode recorded.
  EXPECT_EQ(r + "/a b", v[3]->mount_point);
  EXPECT_EQ(static_cast<int>(r.size() + 4), v[3]->mount_point_len);
  EXPECT_EQ(r + "/dev", v[3]->device_name);
  EXPECT_STREQ("/dev/null", v[3]->device_path);
  EXPECT_TRUE(S_ISCHR(v[3]->device_file_mode));
  EXPECT_EQ(0, nfs_mounts);
}

// A line longer than the 4096-byte buffer is left out whole; here its cut
// head would read as a mount of /proc with the type "auto" in place of
// "autofs". The lines around it are read as usual.
TEST(FilesMounts, OverlongLineLeftOutWhole) {
  reset_run();
  tmpdir d;
  std::string cut_type = std::string(4084, 'x') + " /proc autofs rw 0 0\n";
  ASSERT_EQ('f', cut_type[4095]);
  // Exactly 4095 characters up to the end of the list, without a newline.
  std::string last = "sysfs /sys sysfs rw 0 0 ";
  last += std::string(4095 - last.size(), 'y');
  std::string list = d.write("mounts", cut_type + "proc /proc/self proc rw 0 0\n" + last);
  std::vector<mount_entry*> v = entries(read_mounts_from(list.c_str()));
  ASSERT_EQ(2u, v.size());
  EXPECT_STREQ("/sys", v[0]->mount_point);
  EXPECT_NE(nullptr, strstr(v[1]->mount_point, "/proc/"));
}

TEST(FilesMounts, IsReadable) {
  reset_run();
  EXPECT_EQ(1, is_readable("/proc/self/status", true));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, is_readable("/nonexistent/vexa", true));
  EXPECT_EQ(0, is_readable("/nonexistent/vexa", false));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find(
                ": WARNING: access /nonexistent/vexa: No such file or directory\n"));
}

}  // namespace
}  // namespace vexa
