/*
 * Tests how path names become search records, how open files are matched against them, which file
 * systems are exempted and how directory walks add records. Names go in through enter_named_files
 * or walk_directory and form the global list search_files, newest first. The matching tests then
 * call hash_search_files and pass a hand-made file record to match_named_file, which marks the
 * record it finds as located. The report functions count and print the records left unmarked. The
 * tests use scratch directories, /proc as a file system that is sure to be mounted, and a tmpfs
 * where mounting is permitted.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"
#include "support/records.h"

namespace vexa {
namespace {

char test_name_buf[4097];

// Starts a test from empty lists and gives the output table a name buffer to write into. The
// matching functions write through test_table.name, so a test must call this before match.
void reset_all() {
  reset_run();
  test_table.name.text = test_name_buf;
  test_table.name.size = sizeof test_name_buf;
  test_table.name.text[0] = '\0';
}

// A scratch folder that makes files and directories below it.
struct temp_tree : tmpdir {
  using tmpdir::path;
  std::string file(const std::string& name) const {
    // The stream is a temporary that closes at the end of the statement, so the file exists with
    // its one byte before the path is returned.
    std::ofstream(path(name)) << "x";
    return path(name);
  }
  std::string dir(const std::string& name) const {
    mkdir(path(name).c_str(), 0755);
    return path(name);
  }
};

// Takes the names by value because argv needs writable char pointers. Those pointers die with this
// call, yet tests read arg_name and path afterwards, so they rely on the records holding their own
// copies.
int enter(std::vector<std::string> names, name_scope mode = name_scope::either) {
  std::vector<char*> argv;
  for (std::string& n : names) argv.push_back(n.data());
  return enter_named_files(0, static_cast<int>(argv.size()), argv.data(), mode, 0, nullptr);
}

std::vector<search_file*> records() {
  std::vector<search_file*> v;
  for (search_file* sf = search_files; sf; sf = sf->next) v.push_back(sf);
  return v;
}

// A file record as classification leaves it before the named-file test.
local_file file_at(const struct stat& st, ntype node_type = ntype::other) {
  // Sets the device and inode together with the markers that say they are valid; the other fields
  // stay zero.
  local_file f = {};
  f.dev = st.st_dev;
  f.dev_def = 1;
  f.inode = st.st_ino;
  f.inode_kind = inode_number;
  f.node_type = node_type;
  return f;
}

int match(local_file* f, match_kind kind, const char* path, const mount_entry* mount) {
  test_file = f;
  // Emptied first so that a caller can tell whether the match wrote a name. test_file is put back
  // to null afterwards, since it points at a record owned by the caller.
  test_table.name.text[0] = '\0';
  int rc = match_named_file(test_file, test_table.name, kind, path, mount);
  test_file = nullptr;
  return rc;
}

TEST(FilesNamed, FilesAndTrailingSlashes) {
  reset_all();
  temp_tree t;
  std::string f = t.file("f");
  std::string d = t.dir("d");
  ASSERT_EQ(0, symlink(f.c_str(), t.path("lnk").c_str()));
  // Four arguments in this order end up reversed: "/" is v[0], the link v[1], the directory v[2]
  // and the file v[3]. The mix covers a mount point, a link and trailing slashes in one call.
  ASSERT_EQ(0, enter({f, d + "//", t.path("lnk"), "/"}));
  std::vector<search_file*> v = records();
  ASSERT_EQ(4u, v.size());
  struct stat st;
  ASSERT_EQ(0, stat(d.c_str(), &st));
  // Newest first: "/" is the root mount; the link is entered resolved.
  EXPECT_EQ(0, v[0]->is_file);
  EXPECT_STREQ("/", v[0]->path);
  EXPECT_NE(nullptr, v[0]->mount);
  EXPECT_EQ(t.path("lnk"), v[1]->arg_name);
  EXPECT_EQ(f, v[1]->path);
  // arg_name keeps the text as typed, for reports, while path holds the cleaned form used for
  // matching.
  EXPECT_EQ(d + "//", v[2]->arg_name);
  EXPECT_EQ(d, v[2]->path);
  EXPECT_EQ(1, v[2]->is_file);
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), v[2]->inode);
  // The record's mode has the file type alone, without permission bits, so it is compared with
  // S_IFDIR itself.
  EXPECT_EQ(static_cast<uint32_t>(S_IFDIR), v[2]->mode);
  EXPECT_EQ(nullptr, v[2]->fs_device_name);
  EXPECT_EQ(0, error_status);

  // The directory given with slashes matches the directory itself.
  hash_search_files();
  local_file file = file_at(st);
  EXPECT_EQ(1, match(&file, match_kind::device_inode_or_fs, d.c_str(), nullptr));
  EXPECT_EQ(d, test_table.name.text);
  EXPECT_EQ(1, v[2]->located);
  // The link's record must stay unmarked: a match belongs to the record with the same device and
  // inode, not to its neighbours.
  EXPECT_EQ(0, v[1]->located);
}

TEST(FilesNamed, ModesAndFailures) {
  struct Case {
    std::string name;
    name_scope mode;
    int want_rc;
    // A directory that is also a mount point, such as /proc, can be taken both ways. With either
    // scope it becomes a file system, with the files scope it becomes the directory, and with the
    // file-system scope a name that is no mount is an error and makes no record.
    int want_is_file;  // -1: no record
    const char* message;
  };
  const Case cases[] = {
      {"/proc", name_scope::either, 0, 0, ""},
      {"/proc", name_scope::files, 0, 1, ""},  // -f: the directory itself
      {"/proc", name_scope::file_systems, 0, 0, ""},
      {"proc", name_scope::file_systems, 0, 0, ""},  // +f: a device name, block device or not
      {"/proc/self", name_scope::file_systems, 1, -1, ": not a file system: /proc/"},
      {"/nonexistent/vexa", name_scope::either, 1, -1,
       ": status error on /nonexistent/vexa: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " mode " + std::to_string(static_cast<int>(c.mode)));
    reset_all();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.want_rc, enter({c.name}, c.mode));
    std::string err = testing::internal::GetCapturedStderr();
    if (c.want_is_file < 0) {
      EXPECT_EQ(nullptr, search_files);
      EXPECT_EQ(1, error_status);
      // Only part of the message is compared. /proc/self is a link to a directory named after the
      // process, so the text after "/proc/" differs from run to run.
      EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    } else {
      ASSERT_NE(nullptr, search_files);
      EXPECT_EQ(c.want_is_file, search_files->is_file);
      EXPECT_EQ(0, error_status);
      EXPECT_EQ("", err);
    }
  }
}

TEST(FilesNamed, FileSystemMatchesEveryFileOnIt) {
  reset_all();
  ASSERT_EQ(0, enter({"/proc"}));
  ASSERT_NE(nullptr, search_files->mount);
  EXPECT_STREQ("proc", search_files->fs_device_name);
  hash_search_files();
  struct stat proc_st, self_st, tmp_st;
  ASSERT_EQ(0, stat("/proc", &proc_st));
  ASSERT_EQ(0, stat("/proc/self/status", &self_st));
  ASSERT_EQ(0, stat("/tmp", &tmp_st));
  // One record on the proc file system and one on /tmp; the device number is what tells them
  // apart, as neither has the inode of /proc itself.
  local_file on = file_at(self_st);
  local_file off = file_at(tmp_st);
  EXPECT_EQ(
      0, match(&on, match_kind::device_inode, "/proc/self/status", nullptr));  // kind 0: files only
  EXPECT_EQ(0, search_files->located);
  // Before the match that succeeds, so that the located mark checked later can come only from the
  // file on /proc.
  EXPECT_EQ(0, match(&off, match_kind::device_inode_or_fs, "/tmp", nullptr));
  EXPECT_EQ(1, match(&on, match_kind::device_inode_or_fs, "/proc/self/status", nullptr));
  EXPECT_STREQ("", test_table.name.text);  // the file keeps its own name
  EXPECT_EQ(1, search_files->located);
  // One file on the file system is enough for the name to count as used.
  EXPECT_EQ(0, report_unlocated_files(false));
}

// NFS files match a file-system name only through their own mount point;
// a local file never matches an NFS name by device alone.
TEST(FilesNamed, NfsFileSystemRules) {
  reset_all();
  mount_entry nfs = {};
  nfs.mount_point = const_cast<char*>("/net/a");
  // The length of "/net/a", kept beside the text. The copy made for "/net/b" needs no change, as
  // that is six characters too.
  nfs.mount_point_len = 6;
  nfs.node_type = ntype::nfs;
  mount_entry other = nfs;
  other.mount_point = const_cast<char*>("/net/b");
  struct stat st = {};
  // All records in this test share device 0x2b, so the device cannot separate the cases and the
  // outcome rests on the node type and the mount entry alone.
  st.st_dev = 0x2b;
  st.st_ino = 7;

  search_file named = {};
  named.arg_name = strdup("/net/a");
  named.path = strdup("/net/a");
  named.dev = 0x2b;
  named.mount = &nfs;
  // The record is a local variable put straight into the global list, which avoids the need for a
  // real NFS mount.
  search_files = &named;
  hash_search_files();
  struct Case {
    const char* what;
    ntype node_type;
    const char* path;
    const mount_entry* mount;
    int want;
  };
  const Case cases[] = {
      {"local file, NFS name", ntype::other, "/x", nullptr, 0},
      {"NFS file, no mount", ntype::nfs, "/net/a/f", nullptr, 0},
      {"NFS file, other mount", ntype::nfs, "/net/b/f", &other, 0},
      {"NFS file, its mount", ntype::nfs, "/net/a/f", &nfs, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    local_file f = file_at(st, c.node_type);
    EXPECT_EQ(c.want, match(&f, match_kind::device_inode_or_fs, c.path, c.mount));
  }
  // Has to come before reset_named_files: the record lives on the stack and must not be in the
  // list when that list is cleaned up. Its two strings are then freed by hand.
  search_files = nullptr;
  reset_named_files();
  free(named.arg_name);
  free(named.path);
}

TEST(FilesNamed, MatchByName) {
  reset_all();
  temp_tree t;
  std::string f = t.file("sock");
  ASSERT_EQ(0, enter({f}));
  hash_search_files();
  // With no device or inode in the record, the path text is all there is to compare. A null path
  // finds nothing.
  local_file none = {};
  EXPECT_EQ(0, match(&none, match_kind::path_name, "/other", nullptr));
  EXPECT_EQ(0, match(&none, match_kind::path_name, nullptr, nullptr));
  EXPECT_EQ(1, match(&none, match_kind::path_name, f.c_str(), nullptr));
  EXPECT_EQ(f, test_table.name.text);
  EXPECT_EQ(1, search_files->located);
}

// A thousand names, each found by its own lookup, and a name given twice
// located only once.
TEST(FilesNamed, ManyNamesAndDuplicates) {
  reset_all();
  temp_tree t;
  std::vector<std::string> names;
  for (int i = 0; i < 1000; i++) names.push_back(t.file("f" + std::to_string(i)));
  // The first name is entered again as record 1001, with the same device and inode as record 1.
  names.push_back(names[0]);
  ASSERT_EQ(0, enter(names));
  hash_search_files();
  for (int i = 0; i < 1000; i++) {
    struct stat st;
    ASSERT_EQ(0, stat(names[i].c_str(), &st));
    local_file f = file_at(st);
    ASSERT_EQ(1, match(&f, match_kind::device_inode_or_fs, names[i].c_str(), nullptr)) << names[i];
    ASSERT_EQ(names[i], test_table.name.text);
  }
  // A match marks one record, so of the two made from the first name one stays unlocated and is
  // reported.
  EXPECT_EQ(1, report_unlocated_files(false));
  testing::internal::CaptureStdout();
  report_unlocated_files(true);
  fflush(stdout);
  EXPECT_EQ(std::string(progname) + ": no file use located: " + names[0] + "\n",
            testing::internal::GetCapturedStdout());
}

TEST(FilesNamed, ReportWording) {
  reset_all();
  temp_tree t;
  std::string f = t.file("a\tb");
  ASSERT_EQ(0, enter({f, "/proc"}));
  testing::internal::CaptureStdout();
  // Both names are unused, so the count is 2 and the newest, /proc, comes first. The wording
  // follows the kind of record, and the tab in the file name is printed as backslash and t so that
  // the report stays on one line.
  EXPECT_EQ(2, report_unlocated_files(true));
  fflush(stdout);
  EXPECT_EQ(std::string(progname) + ": no file system use located: /proc\n" + progname +
                ": no file use located: " + t.path() + "/a\\tb\n",
            testing::internal::GetCapturedStdout());
}

TEST(FilesNamed, NameBufEnd) {
  reset_all();
  strcpy(test_table.name.text, "abc");
  size_t room = 0;
  // Returns the position of the terminator, where more text can be appended. The room excludes the
  // text and its terminator: with 4097 bytes and "abc", 4097 - 4 = 4093.
  EXPECT_EQ(test_table.name.text + 3, name_buf_end(test_table.name, &room));
  EXPECT_EQ(sizeof test_name_buf - 4, room);
}

TEST(FilesExempt, AddAndLink) {
  reset_all();
  temp_tree t;
  std::string d = t.dir("d");
  ASSERT_EQ(0, symlink("/proc", t.path("lnk").c_str()));
  struct Case {
    std::string path;
    bool plus;
    int want;
    const char* want_path;  // of the newest entry, when accepted
  };
  // Order matters here, because want_path is compared with the newest entry after each call. The
  // link given without plus resolves to /proc, which is already listed, so nothing is added and
  // /proc is still the newest. With plus it is stored unresolved and becomes an entry of its own.
  const Case cases[] = {
      {"relative", false, 1, nullptr},
      {"", true, 1, nullptr},
      {"/proc//", false, 0, "/proc"},
      {"/proc", true, 0, "/proc"},  // already present
      {t.path("lnk"), false, 0, "/proc"},
      {t.path("lnk") + "/", true, 0, nullptr},  // +e keeps the link as written
      {"/", false, 0, "/"},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, add_exempt_fs(c.path.c_str(), c.plus));
    if (c.want_path) {
      EXPECT_STREQ(c.want_path, exempt_list->path);
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find(": -e not followed by a file system path: \"relative\"\n"));
  int count = 0;
  for (exempt_fs* e = exempt_list; e; e = e->next) count++;
  EXPECT_EQ(3, count);  // /proc, the link, /
  // The list is newest first, so the link stands second, behind "/". Its trailing slash has been
  // removed.
  EXPECT_EQ(t.path("lnk"), exempt_list->next->path);
  EXPECT_TRUE(exempt_list->next->plus);

  // The +e link is no mount point.
  testing::internal::CaptureStderr();
  // One entry without a mount makes the whole call return 1, but the others are still tied to
  // their mounts, as the check on "/" shows.
  EXPECT_EQ(1, link_exempt_fs());
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      std::string(progname) + ": \"-e " + t.path("lnk") + "\" is not a mounted file system.\n",
      err);
  EXPECT_NE(nullptr, exempt_list->mount);
  EXPECT_STREQ("/", exempt_list->mount->mount_point);
  opt.no_warnings = true;
  testing::internal::CaptureStderr();
  // The option silences the message and not the refusal.
  EXPECT_EQ(1, add_exempt_fs("x", 0));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// The names a walk enters, relative to the tree's root.
std::set<std::string> walk_names(const temp_tree& t) {
  std::set<std::string> names;
  for (search_file* sf = search_files; sf; sf = sf->next) {
    std::string p = sf->arg_name;
    // Cuts the root and the slash after it, so root/sub/b becomes "sub/b"; the root itself is
    // shown as ".". The names must all lie below the root for this to work.
    names.insert(p == t.path() ? "." : p.substr(t.path().size() + 1));
  }
  return names;
}

// A plain +d enters the directory and what lies directly in it, while +D goes all the way down.
// Links are left out unless following is on. The link to "other" is then walked as well, so the
// same file appears as both "other/o" and "lnk/o".
TEST(FilesWalk, DirectoryAndTree) {
  temp_tree t;
  t.file("a");
  t.dir("sub");
  t.file("sub/b");
  t.dir("sub/deeper");
  t.file("sub/deeper/c");
  t.dir("other");
  t.file("other/o");
  ASSERT_EQ(0, symlink(t.path("other").c_str(), t.path("lnk").c_str()));
  // This link leads back to the root of the tree. When followed it is entered as "sub/up" but not
  // descended into, otherwise the walk would never end.
  ASSERT_EQ(0, symlink("..", t.path("sub/up").c_str()));  // back up the tree
  struct Case {
    const char* what;
    int recurse;
    bool follow;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"+d", 0, false, {".", "a", "other", "sub"}},
      {"+D",
       1,
       false,
       {".", "a", "other", "other/o", "sub", "sub/b", "sub/deeper", "sub/deeper/c"}},
      {"+d -x l", 0, true, {".", "a", "lnk", "other", "sub"}},
      {"+D -x l",
       1,
       true,
       {".", "a", "lnk", "lnk/o", "other", "other/o", "sub", "sub/b", "sub/deeper", "sub/deeper/c",
        "sub/up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_all();
    opt.follow_links = c.follow;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, walk_directory(t.path().c_str(), c.recurse));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.want, walk_names(t));
  }
  // The followed link is entered with its target's status.
  struct stat st;
  ASSERT_EQ(0, stat(t.path("other").c_str(), &st));
  // Reads the list left by the last case, the one that follows links; the earlier cases have been
  // cleared by reset_all.
  for (search_file* sf = search_files; sf; sf = sf->next) {
    if (t.path("lnk") == sf->arg_name) {
      EXPECT_EQ(static_cast<uint64_t>(st.st_ino), sf->inode);
    }
  }
}

TEST(FilesWalk, EmptyDirectoryAndRefusals) {
  temp_tree t;
  std::string empty = t.dir("empty");
  std::string f = t.file("f");
  struct Case {
    std::string path;
    int want;
    const char* message;
  };
  // The paths that are empty or start with - are refused as a missing argument before any file is
  // looked at, so they share one message. The others fail on what stat finds.
  const Case cases[] = {
      {empty, 0, ""},
      {"", 1, ": +d not followed by a directory path\n"},
      {"-x", 1, ": +d not followed by a directory path\n"},
      {f, 1, ": WARNING: not a directory: "},
      {"/nonexistent/vexa", 1, ": WARNING: can't stat(/nonexistent/vexa): No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    reset_all();
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.want, walk_directory(c.path.c_str(), 1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
    if (c.want == 0) {
      ASSERT_NE(nullptr, search_files);
      // An empty directory still yields one record, for the directory itself.
      EXPECT_EQ(nullptr, search_files->next);
    }
  }
}

// Without -x f the walk stays on the directory's file system.
TEST(FilesWalk, MountInsideTheTree) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  temp_tree t;
  std::string m = t.dir("m");
  // The guard's child must see the mount too: fork a new one after the move.
  if (!e2e::private_mount_namespace()) GTEST_SKIP() << "no mount namespace of our own";
  stop_child();
  // The tmpfs gives directory m a device number of its own, which is the boundary the walk has to
  // notice.
  if (mount("vexa-test", m.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Created after the mount, so the file lies on the tmpfs and not in the directory underneath it.
  t.file("m/inside");
  struct Case {
    bool cross;
    bool want_inside;
  };
  const Case cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cross);
    reset_all();
    opt.cross_fs = c.cross;
    EXPECT_EQ(0, walk_directory(t.path().c_str(), 1));
    std::set<std::string> names = walk_names(t);
    EXPECT_EQ(c.want_inside, names.count("m/inside") == 1);
    // Without crossing, the mount point itself is left out as well as its contents, because its
    // status already shows the other device.
    EXPECT_EQ(c.cross, names.count("m") == 1);
  }
  // The directory cannot be removed while something is mounted on it, so this has to come before
  // the scratch tree goes away at the end of the test.
  EXPECT_EQ(0, umount(m.c_str()));
}

}  // namespace
}  // namespace vexa
