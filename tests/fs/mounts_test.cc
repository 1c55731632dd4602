#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// Mount points that a call could block on take the device of their
// mountinfo line, without a stat (none exists here, so a stat would fail
// and warn), when that is what the stat would report: the top of a stack
// of mounts on the point, not hidden by a later mount on a directory above
// it, of a kind whose root has its mount's device. Every other point is
// stat'ed as before.
TEST(FilesMounts, MountPointsThatCanBlockTakeTheListedDevice) {
  reset_run();
  tmpdir d;
  std::string info = d.write(
      "mountinfo",
      "100 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
      "101 100 0:40 / /vexa-absent/fuse rw - fuse.sshfs host:/ rw\n"
      "102 101 0:41 / /vexa-absent/fuse/local rw - tmpfs /vexa-absent/fuse/img rw\n"
      "103 100 0:42 / /vexa-absent/nfs rw - nfs4 server:/e rw\n"
      "104 103 0:43 / /vexa-absent/nfs rw - nfs4 server:/f rw\n"
      "105 100 0:44 / /vexa-absent/a/b rw - fuse.x x rw\n"
      "106 100 0:45 / /vexa-absent/a rw - tmpfs tmpfs rw\n"
      "107 100 0:46 / /vexa-absent/ov rw - overlay overlay "
      "rw,lowerdir=/vexa-absent/fuse/l,upperdir=/u,workdir=/w\n"
      "108 100 0:46 /sub /vexa-absent/ovbind rw - overlay overlay "
      "rw,lowerdir=/vexa-absent/fuse/l,upperdir=/u,workdir=/w\n"
      "109 101 0:47 / /vexa-absent/fuse/btr rw - btrfs /dev/vdb rw\n"
      "110 100 0:48 / /vexa-absent/with\\040blank rw - cifs //h/s rw\n");
  ASSERT_TRUE(read_mount_kinds_from(info.c_str(), nullptr));
  struct Case {
    const char* point;
    bool listed;
    unsigned minor;
  };
  const Case cases[] = {
      {"/vexa-absent/fuse", true, 40},
      {"/vexa-absent/fuse/local", true, 41},  // local, below a mount that can block
      {"/vexa-absent/nfs", true, 43},         // the top of the stack
      {"/vexa-absent/a/b", false, 0},         // hidden by the later mount on /vexa-absent/a
      {"/vexa-absent/ov", true, 46},          // an overlay's own root
      {"/vexa-absent/ovbind", false, 0},      // a bind of something inside one
      {"/vexa-absent/fuse/btr", false, 0},    // a subvolume may have a device of its own
      {"/vexa-absent/with blank", true, 48},
      {"/vexa-absent/none", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    uint64_t device = 0;
    EXPECT_EQ(c.listed, mount_point_device(c.point, &device));
    if (c.listed) {
      EXPECT_EQ(makedev(0, c.minor), device);
    }
  }

  std::string list = d.write("mounts",
                             "host:/ /vexa-absent/fuse fuse.sshfs rw 0 0\n"
                             "/vexa-absent/fuse/img /vexa-absent/fuse/local tmpfs rw 0 0\n"
                             "server:/f /vexa-absent/nfs nfs4 rw 0 0\n"
                             "x /vexa-absent/a/b fuse.x rw 0 0\n"
                             "/vexa-absent/fuse/btr2 /vexa-absent/fuse/btr btrfs rw 0 0\n"
                             "//h/s /vexa-absent/with\\040blank cifs rw 0 0\n");
  testing::internal::CaptureStderr();
  std::vector<mount_entry*> v = entries(read_mounts_from(list.c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  // The points not listed were stat'ed, and warned about.
  EXPECT_EQ(
      "vexa: WARNING: can't stat() fuse.x file system /vexa-absent/a/b\n"
      "      Output information may be incomplete.\n"
      "vexa: WARNING: can't stat() btrfs file system /vexa-absent/fuse/btr\n"
      "      Output information may be incomplete.\n",
      err);
  ASSERT_EQ(4u, v.size());
  const Case want[] = {{"/vexa-absent/with blank", true, 48},
                       {"/vexa-absent/nfs", true, 43},
                       {"/vexa-absent/fuse/local", true, 41},
                       {"/vexa-absent/fuse", true, 40}};
  for (size_t i = 0; i < v.size(); i++) {
    SCOPED_TRACE(want[i].point);
    EXPECT_EQ(want[i].point, std::string(v[i]->mount_point));
    EXPECT_EQ(stat_valid_dev, v[i]->valid);
    EXPECT_EQ(makedev(0, want[i].minor), v[i]->device);
  }
  EXPECT_EQ(2, nfs_mounts);
  // A device path on a mount that can block is kept as written, unasked.
  EXPECT_STREQ("/vexa-absent/fuse/img", v[2]->device_path);
  EXPECT_EQ(0u, v[2]->device_file_mode);
  reset_run();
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
