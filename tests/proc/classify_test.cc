// File classification from stat records: access characters, type texts,
// size or offset, link counts and the inet-only shortcut.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"
#include "proc/proc.h"
#include "run/run.h"
#include "select/select.h"
#include "support/records.h"

namespace vexa {
namespace {

// Builds stat records by hand, passes them through classify_file and checks the fields of the file
// record that comes out. SetUp resets the run and adds one process, and each call of classify adds
// a file to it and returns that file. Options, selection and the offset source are globals, so a
// test sets them before it classifies, and the resets in SetUp and TearDown keep them from
// reaching the next test. The NFS test reads a mount list of its own first and calls classify_file
// directly, because it has to vary the device.
class ProcClassify : public testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first, or it could undo the settings made below it.
    reset_run();
    selection.flags = select_all_mask;
    offset_source = offset_origin::fdinfo_pos;
    start_name_buffer(test_table);
    add_proc(4242, 1, 1, 0, "t", proc_selected, select_all_mask);
  }
  void TearDown() override {
    reset_run();
    release_test_records();
  }
  // Classifies a file of the given mode under the given name.
  local_file* classify(const char* name, mode_t mode, int valid, const struct stat* lst = nullptr,
                       int lst_valid = 0) {
    struct stat st;
    // Zeroing leaves no chance bytes in the fields not set below. The values differ from one
    // another, so a test can tell which field reached the record: 77 is the inode, 1000 the size
    // and 0x105 the device a special file stands for.
    memset(&st, 0, sizeof st);
    st.st_mode = mode;
    st.st_dev = 0x801;
    st.st_ino = 77;
    st.st_size = 1000;
    st.st_nlink = 1;
    st.st_rdev = 0x105;
    add_file(nullptr, 3);
    classify_file(test_proc, test_file, test_table.name, name, "/proc/4242/fd/3", &st, valid, lst,
                  lst_valid);
    return test_file;
  }
};

TEST_F(ProcClassify, AccessCharacterFromLinkMode) {
  struct Case {
    mode_t link_mode;
    int valid;
    char want;
  };
  // Read without write gives 'r' and write without read gives 'w'. Both bits (0700) or neither
  // (0100) give 'u'. The character stays blank when the record is not a link's or its valid bits
  // are 0, even though the mode then holds 0500.
  const Case cases[] = {
      {S_IFLNK | 0500, stat_valid_all, 'r'}, {S_IFLNK | 0300, stat_valid_all, 'w'},
      {S_IFLNK | 0700, stat_valid_all, 'u'}, {S_IFLNK | 0100, stat_valid_all, 'u'},
      {S_IFREG | 0500, stat_valid_all, ' '}, {S_IFLNK | 0500, 0, ' '},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_mode);
    struct stat lst;
    memset(&lst, 0, sizeof lst);
    lst.st_mode = c.link_mode;
    EXPECT_EQ(c.want, classify("/f", S_IFREG, stat_valid_all, &lst, c.valid)->access);
  }
  // With no link record at all, the access character is blank as well.
  EXPECT_EQ(' ', classify("/f", S_IFREG, stat_valid_all)->access);
}

TEST_F(ProcClassify, TypeTexts) {
  struct Case {
    const char* name;
    mode_t mode;
    int valid;
    const char* type;
    ntype node_type;
  };
  // A mode of 0 has no file type bits, so the name decides: "anon_inode" becomes a_inode, while
  // "other" shows its type bits as the digits 0000. The last row has a regular file's mode but no
  // valid bits, so the mode must not be used and the type is "unknown".
  const Case cases[] = {
      {"/d", S_IFDIR, stat_valid_all, "DIR", ntype::other},
      {"pipe", S_IFIFO, stat_valid_all, "FIFO", ntype::fifo},
      {"/dev/null", S_IFCHR, stat_valid_all, "CHR", ntype::character},
      {"/f", S_IFREG, stat_valid_all, "REG", ntype::other},
      {"/l", S_IFLNK, stat_valid_all, "LINK", ntype::other},
      {"/dev/sda", S_IFBLK, stat_valid_all, "BLK", ntype::block},
      {"anon_inode", 0, stat_valid_all, "a_inode", ntype::anon_inode},
      {"other", 0, stat_valid_all, "0000", ntype::other},
      {"/f", S_IFREG, 0, "unknown", ntype::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    local_file* f = classify(c.name, c.mode, c.valid);
    EXPECT_STREQ(c.type, f->type);
    EXPECT_EQ(c.node_type, f->node_type);
    EXPECT_STREQ(c.name, f->nm);
  }
  // Without valid bits the device, inode and size must stay undefined, although the stat record
  // passed in holds values for them.
  local_file* f = classify("/f", S_IFREG, 0);
  EXPECT_FALSE(f->dev_def);
  EXPECT_EQ(inode_none, f->inode_kind);
  EXPECT_FALSE(f->sz_def);
  f = classify("/dev/null", S_IFCHR, stat_valid_all);
  EXPECT_TRUE(f->rdev_def);
  EXPECT_EQ(0x105u, f->rdev);
  EXPECT_EQ(inode_number, f->inode_kind);
  EXPECT_EQ(77u, f->inode);
}

TEST_F(ProcClassify, SizeOrOffset) {
  struct Case {
    const char* what;
    mode_t mode;
    bool list_offset, list_size;
    offset_origin source;
    bool with_offset;  // the link record carries an offset
    bool sz, off;
  };
  // A regular file shows its size unless -o asks for the offset, and devices and FIFOs show the
  // offset unless -s asks for the size. What was asked for but cannot be had is left out and not
  // replaced: a regular file under -o without an offset shows neither value, and neither does a
  // character device under -s.
  const Case cases[] = {
      {"regular file", S_IFREG, false, false, offset_origin::fdinfo_pos, true, true, false},
      {"regular file -o", S_IFREG, true, false, offset_origin::fdinfo_pos, true, false, true},
      {"regular file -o, no offset", S_IFREG, true, false, offset_origin::fdinfo_pos, false, false,
       false},
      {"regular file -o, no source", S_IFREG, true, false, offset_origin::none, true, false, false},
      {"character device", S_IFCHR, false, false, offset_origin::fdinfo_pos, true, false, true},
      {"character device -s", S_IFCHR, false, true, offset_origin::fdinfo_pos, true, false, false},
      {"fifo", S_IFIFO, false, false, offset_origin::link_size, true, false, true},
      {"fifo, no source", S_IFIFO, false, false, offset_origin::none, true, false, false},
      {"block device", S_IFBLK, false, false, offset_origin::fdinfo_pos, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both options are assigned in each row, so nothing carries over from the row before.
    opt.list_offset = c.list_offset;
    opt.list_size = c.list_size;
    offset_source = c.source;
    struct stat lst;
    memset(&lst, 0, sizeof lst);
    lst.st_mode = S_IFLNK | 0700;
    // The size of the link record is what carries the offset. It is 5 against the file's own 1000,
    // so a mix-up of the two records would show in the checks below.
    lst.st_size = 5;
    // Clearing the size bit makes a link record without an offset. With an offset the mask is ~0
    // and all the bits stay.
    int lst_valid = stat_valid_all & ~(c.with_offset ? 0 : stat_valid_size);
    local_file* f = classify("/x", c.mode, stat_valid_all, &lst, lst_valid);
    EXPECT_EQ(c.sz, f->sz_def != 0);
    EXPECT_EQ(c.off, f->off_def != 0);
    if (c.sz) {
      EXPECT_EQ(1000u, f->size);
    }
    if (c.off) {
      EXPECT_EQ(5u, f->offset);
    }
  }
}

TEST_F(ProcClassify, LinkCountsAndInetOnly) {
  opt.list_nlink = true;
  local_file* f = classify("/f", S_IFREG, stat_valid_all);
  EXPECT_TRUE(f->nlink_def);
  EXPECT_EQ(1, f->nlink);
  EXPECT_FALSE(f->sel_flags & sel_nlink);
  // The threshold is exclusive: a file with one link is selected at 2, since 1 < 2, but not at 1.
  opt.nlink_threshold = 2;
  EXPECT_TRUE(classify("/f", S_IFREG, stat_valid_all)->sel_flags & sel_nlink);
  opt.nlink_threshold = 1;
  EXPECT_FALSE(classify("/f", S_IFREG, stat_valid_all)->sel_flags & sel_nlink);

  // This drops the link count options and the threshold, so that the inet-only shortcut is tested
  // alone.
  reset_run();
  selection.inet_only = true;
  struct stat lst;
  memset(&lst, 0, sizeof lst);
  lst.st_mode = S_IFLNK | 0500;
  // The shortcut still takes the access character from the link, but leaves before type, device,
  // size and name are filled in, even though the stat record is fully valid.
  f = classify("/f", S_IFREG, stat_valid_all, &lst, stat_valid_all);
  EXPECT_EQ('r', f->access);
  EXPECT_STREQ("", f->type);
  EXPECT_FALSE(f->dev_def);
  EXPECT_FALSE(f->sz_def);
  EXPECT_EQ(nullptr, f->nm);
}

TEST_F(ProcClassify, FilesOnNfsMounts) {
  e2e::tmpdir dir;
  std::string mnt = dir.path("mnt");
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  struct stat at;
  // The mount point is a plain directory, so its real device number is read here to make the rows
  // below match the listed mount.
  ASSERT_EQ(0, stat(mnt.c_str(), &at));
  std::string list = dir.write("mounts", "server:/export " + mnt + " nfs4 rw 0 0\n");
  // The fixture's run resets (SetUp, TearDown) forget the mount list.
  ASSERT_NE(nullptr, read_mounts_from(list.c_str()));
  ASSERT_EQ(2, nfs_mounts);
  struct Case {
    const char* what;
    std::string name;
    uint64_t dev;
    bool nfs_option;
    bool on_nfs;
  };
  // A file counts as on NFS only if its path lies under the mount point and its device is the
  // mount's. The third row breaks the device rule by adding 1, the fourth the path rule. Both set
  // -N, which shows that the option alone does not make a file NFS.
  const Case cases[] = {
      {"under the mount point", mnt + "/f", at.st_dev, false, true},
      {"-N", mnt + "/f", at.st_dev, true, true},
      {"other device", mnt + "/f", at.st_dev + 1, true, false},
      {"outside the mount point", "/elsewhere/f", at.st_dev, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    opt.nfs = c.nfs_option;
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_mode = S_IFREG;
    st.st_dev = c.dev;
    add_proc(4243, 1, 1, 0, "t", 0, 0);
    add_file(nullptr, 3);
    classify_file(test_proc, test_file, test_table.name, c.name.c_str(), "/proc/4243/fd/3", &st,
                  stat_valid_all, nullptr, 0);
    EXPECT_EQ(c.on_nfs ? ntype::nfs : ntype::other, test_file->node_type);
    // A file on the mount gets the mounted source in parentheses after its name, and any other
    // name stays as it was.
    EXPECT_EQ(c.on_nfs ? c.name + " (server:/export)" : c.name, test_file->nm);
    // The selection flag needs both the option and the mount. The first row is typed as NFS
    // without being selected by it.
    EXPECT_EQ(c.on_nfs && c.nfs_option, (test_file->sel_flags & sel_nfs) != 0);
    EXPECT_STREQ("REG", test_file->type);
  }
  stop_child();
}

}  // namespace
}  // namespace vexa
