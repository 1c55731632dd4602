// Named files, file systems, directories, exempt file systems, the mount
// supplement and lock characters, seen through the whole program.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// The names (NAME column) a run lists for a process.
std::set<std::string> names_of(const e2e::run_result& r, pid_t pid) {
  // Repeated names collapse, so callers learn which names appear but not on how many rows.
  std::set<std::string> names;
  for (const e2e::row& row : e2e::rows_of(e2e::parse_columns(r.out), pid))
    names.insert(row.at("NAME"));
  return names;
}

// PIDs are kept as text, ready to compare with a helper's pid_text().
std::set<std::string> pids_in(const e2e::run_result& r) {
  std::set<std::string> pids;
  for (const e2e::row& row : e2e::parse_columns(r.out)) pids.insert(row.at("PID"));
  return pids;
}

// A tmpfs mounted on a fresh directory for the test, in the test's own
// mount namespace, unmounted at the end.
struct test_mount {
  // Declared before path, whose initialiser uses it. It is also destroyed after the destructor
  // body has run, so the file system is unmounted before its parent directory goes.
  e2e::tmpdir dir;
  std::string path = dir.path("m");
  bool mounted = false;
  test_mount() {
    // Leaving early keeps mounted false, which tells the test to skip and the destructor to
    // unmount nothing.
    if (geteuid() != 0 || !e2e::private_mount_namespace()) return;
    mkdir(path.c_str(), 0755);
    mounted = mount("vexa-test", path.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  ~test_mount() {
    // umount fails as busy while a process still has a file open there, so a test declares its
    // test_mount before its helpers, which then end first.
    if (mounted && umount(path.c_str()) != 0) ADD_FAILURE() << "umount " << path;
  }
};

// The first helper holds both files, so finding only f among its names shows that the selection
// works per descriptor and not per process. The third holds only g and must not appear.
TEST(FilesE2E, NamedFileSelectsExactlyItsHolders) {
  e2e::tmpdir dir;
  std::string f = dir.write("held", "x");
  std::string g = dir.write("other", "y");
  e2e::helper a({"file,mode=r,path=" + f, "file,mode=r,path=" + g});
  e2e::helper b({"file,mode=rw,path=" + f});
  e2e::helper c({"file,mode=r,path=" + g});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  e2e::run_result r = e2e::run_vexa({f});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::set<std::string>{a.pid_text(), b.pid_text()}), pids_in(r));
  EXPECT_EQ(std::set<std::string>{f}, names_of(r, a.pid()));
  std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(r.out), b.pid());
  // A single row means that nothing else of the process is listed, such as its current directory
  // or mapped files.
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(std::to_string(b[0].fd()) + "u", rows[0].at("FD"));
  EXPECT_EQ("REG", rows[0].at("TYPE"));
}

TEST(FilesE2E, NamedFileAsAnOrdinaryUser) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root to change users";
  // The mode gives others search permission, which uid 65534 needs to reach the file by its path.
  e2e::tmpdir dir(0755);
  std::string f = dir.write("held", "x");
  e2e::run_options nobody;
  nobody.uid = 65534;
  e2e::helper h({"file,mode=r,path=" + f}, nobody);
  ASSERT_TRUE(h.ok()) << h.error();
  // Runs as the helper's own user, since an ordinary user can't read the descriptor links of
  // another user's process.
  e2e::run_result r = e2e::run_vexa({f}, nobody);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::set<std::string>{h.pid_text()}, pids_in(r));
}

TEST(FilesE2E, DirectoryWithTrailingSlashes) {
  e2e::tmpdir dir;
  std::string d = dir.path("d");
  mkdir(d.c_str(), 0755);
  e2e::helper h({"dir,path=" + d});
  ASSERT_TRUE(h.ok()) << h.error();
  for (const std::string& name : {d, d + "/", d + "//"}) {
    SCOPED_TRACE(name);
    e2e::run_result r = e2e::run_vexa({name});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::set<std::string>{h.pid_text()}, pids_in(r));
    // NAME has no trailing slash in any round, however the argument was spelled.
    EXPECT_EQ(std::set<std::string>{d}, names_of(r, h.pid()));
  }
}

TEST(FilesE2E, MountPointSelectsItsFileSystem) {
  test_mount m;
  if (!m.mounted) GTEST_SKIP() << "needs root and a tmpfs mount";
  {
    // Two files lie on the mounted tmpfs and the third beside the mount point, on the parent's
    // file system, so it must not be selected. The helper ends with this block, which leaves the
    // file system unused for the second run.
    e2e::helper h({"file,mode=rw,create,path=" + m.path + "/one",
                   "file,mode=w,create,path=" + m.path + "/two",
                   "file,mode=rw,create,path=" + m.dir.path("outside")});
    ASSERT_TRUE(h.ok()) << h.error();
    e2e::run_result r = e2e::run_vexa({m.path + "/"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::set<std::string>{h.pid_text()}, pids_in(r));
    EXPECT_EQ((std::set<std::string>{m.path + "/one", m.path + "/two"}), names_of(r, h.pid()));
  }
  // Nobody holds a file there any more.
  e2e::run_result r = e2e::run_vexa({"-V", m.path});
  // A name without a holder gives status 1. With -V the reason goes to standard output, and it
  // speaks of a file system because the name is a mount point; an ordinary file gets "no file use
  // located".
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("vexa: no file system use located: " + m.path + "\n"))
      << r.out;
}

TEST(FilesE2E, NameNobodyHolds) {
  e2e::tmpdir dir;
  std::string f = dir.write("idle", "x");
  // Without -V an unused name is reported by the exit status alone. A name that doesn't exist,
  // tried last, is an error on standard error instead.
  e2e::run_result quiet = e2e::run_vexa({f});
  EXPECT_EQ(1, quiet.status);
  EXPECT_EQ("", quiet.out);
  e2e::run_result r = e2e::run_vexa({"-V", f});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("vexa: no file use located: " + f + "\n", r.out);
  e2e::run_result missing = e2e::run_vexa({dir.path("missing")});
  EXPECT_EQ(1, missing.status);
  EXPECT_NE(std::string::npos, missing.err.find("vexa: status error on " + dir.path("missing")))
      << missing.err;
}

TEST(FilesE2E, DirectoriesAndTrees) {
  e2e::tmpdir dir;
  std::string t = dir.path("tree");
  mkdir(t.c_str(), 0755);
  mkdir((t + "/sub").c_str(), 0755);
  mkdir(dir.path("elsewhere").c_str(), 0755);
  std::string a = dir.write("tree/a", "a");
  std::string b = dir.write("tree/sub/b", "b");
  std::string o = dir.write("elsewhere/o", "o");
  // The link leads out of the tree to a directory beside it, so o is reached only by a walk that
  // follows links.
  ASSERT_EQ(0, symlink(dir.path("elsewhere").c_str(), (t + "/lnk").c_str()));
  e2e::helper h({"file,mode=r,path=" + a, "file,mode=r,path=" + b, "file,mode=r,path=" + o});
  ASSERT_TRUE(h.ok()) << h.error();
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> want;
  };
  // +d takes the directory's direct entries and +D the whole tree, which adds sub/b. With -x l the
  // walk also crosses lnk, and o is then named by the path the walk took, tree/lnk/o, although the
  // helper opened it as elsewhere/o.
  const Case cases[] = {
      {{"+d", t}, {a}},
      {{"+D", t}, {a, b}},
      {{"-x", "l", "+D", t}, {a, b, t + "/lnk/o"}},
      {{"+D", t, "-x", "l"}, {a, b, t + "/lnk/o"}},  // -x applies wherever it stands
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-a", "-p", h.pid_text()});
    SCOPED_TRACE(testing::PrintToString(args));
    e2e::run_result r = e2e::run_vexa(args);
    EXPECT_EQ(c.want, names_of(r, h.pid())) << r.out << r.err;
  }
}

// A chain of directories below top, each named by a long run of one
// letter, deep enough that its lowest paths are longer than any path call
// takes. The paths are too long for ordinary removal, so the chain is taken
// down through directory descriptors.
struct deep_chain {
  std::string top;
  int depth;
  // 200 letters fit within the 255 bytes a single name may have, and each level adds 201
  // characters to the path with its slash.
  std::string name = std::string(200, 'd');
  deep_chain(const std::string& t, int d) : top(t), depth(d) {
    mkdir(top.c_str(), 0755);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    // Each step names only the next directory relative to the open one, so no call sees the full
    // path. The child is opened before its parent is closed, and a failed open leaves -1, which
    // ends the loop.
    for (int i = 0; i < depth && fd >= 0; i++) {
      mkdirat(fd, name.c_str(), 0755);
      int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
    }
    if (fd >= 0) close(fd);
  }
  ~deep_chain() {
    // fds[i] is the directory at level i. With depth 24 the vector holds levels 0 to 23, each the
    // parent of one directory to remove. A failed open is stored as -1 and stops the descent.
    std::vector<int> fds = {open(top.c_str(), O_RDONLY | O_DIRECTORY)};
    while (fds.back() >= 0 && static_cast<int>(fds.size()) < depth)
      fds.push_back(openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY));
    // Goes from the deepest parent up, because a directory can be removed only once it is empty.
    // The decrement inside the condition lets the unsigned index reach 0 without wrapping.
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i] < 0) continue;
      unlinkat(fds[i], name.c_str(), AT_REMOVEDIR);
      close(fds[i]);
    }
    // top itself is the last to go, once its child has been removed through fds[0].
    rmdir(top.c_str());
  }
  // The path of the chain's directory at level k (0 is top).
  std::string level(int k) const {
    std::string p = top;
    for (int i = 0; i < k; i++) p += "/" + name;
    return p;
  }
};

TEST(FilesE2E, TreeWithPathsTooLongForAPathCall) {
  // The walk meets a path of 4096 characters or more: its lstat fails as the
  // kernel fails it, whether the call goes through the guard's child or is
  // made in vexa itself (-O), and the walk goes on with the rest.
  e2e::tmpdir dir;
  deep_chain chain(dir.path("deep"), 24);
  // Finds the first level whose path no longer fits: the limit of 4096 bytes includes the final
  // NUL, so 4095 characters is the longest usable path. With a top of 20 characters, level 20 has
  // 4040 and level 21 has 4241, so the result is 21.
  int too_long = 1;
  while (chain.level(too_long).size() < 4096) too_long++;
  // The chain must reach past that level, or the walk would never meet the expected failure.
  ASSERT_LT(too_long, chain.depth);
  // Lies directly in top beside the chain, so it is found only if the walk survives the failure.
  std::string held = dir.write("deep/held", "x");
  e2e::helper h({"file,mode=r,path=" + held});
  ASSERT_TRUE(h.ok()) << h.error();
  std::string warning =
      "vexa: WARNING: can't lstat(" + chain.level(too_long) + "): File name too long\n";
  for (const char* o : {"-S", "-O"}) {
    std::vector<std::string> args = {o, "+D", chain.top, "-a", "-p", h.pid_text()};
    // -S takes a value, which has to stand right behind it; -O takes none.
    if (std::string(o) == "-S") args.insert(args.begin() + 1, "5");
    SCOPED_TRACE(testing::PrintToString(args));
    e2e::run_result r = e2e::run_vexa(args);
    // The chain's directories are named files that no process holds.
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(warning)) << r.err;
    // That is the text for ECHILD. Its absence shows that the reported error is the one from
    // lstat, not one from waiting for the guard's child.
    EXPECT_EQ(std::string::npos, r.err.find("No child processes")) << r.err;
    EXPECT_EQ(std::set<std::string>{held}, names_of(r, h.pid())) << r.out;
  }
}

TEST(FilesE2E, MountSupplementWritten) {
  e2e::run_result r = e2e::run_vexa({"+m"});
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::string> lines = e2e::lines(r.out);
  ASSERT_FALSE(lines.empty());
  // The pattern must cover the whole line: a path without blanks, one space and a lower-case
  // hexadecimal device.
  const std::regex line_form("/\\S* 0x[0-9a-f]+");
  std::set<std::string> points;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, line_form)) << line;
    points.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(lines.size(), points.size());  // one line per mount point
  struct stat st;
  ASSERT_EQ(0, stat("/proc", &st));
  char want[64];
  // The expected line is built from the test's own stat of /proc; %#lx adds the 0x, so device 22
  // gives "/proc 0x16".
  snprintf(want, sizeof want, "/proc %#lx", static_cast<unsigned long>(st.st_dev));
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), want)) << r.out;
}

// An exempt file system is never stat'ed, so its device comes from the
// supplement, unless one faulty line makes the whole supplement unusable.
TEST(FilesE2E, ExemptFileSystemAndSupplement) {
  test_mount m;
  if (!m.mounted) GTEST_SKIP() << "needs root and a tmpfs mount";
  // Both supplements are written beside the mount point, outside the exempt file system. The
  // second repeats the valid line and adds one whose device lacks 0x, so it shows that the valid
  // line is dropped too.
  std::string good = m.dir.write("good", m.path + " 0x1234\n");
  std::string bad = m.dir.write("bad", m.path + " 0x1234\n/other 1234\n");
  {
    e2e::helper h({"file,mode=rw,create,path=" + m.path + "/held"});
    ASSERT_TRUE(h.ok()) << h.error();
    struct Case {
      std::vector<std::string> extra;
      std::string device;
      std::string message;
    };
    // Device 0x1234 splits into major 0x12 and minor 0x34, which is "18,52". An empty device means
    // that none may be assumed from a supplement.
    const Case cases[] = {
        {{}, "", ""},
        {{"+m", good}, "18,52", "vexa: assuming dev=0x1234 for " + m.path + " from " + good},
        {{"+m", bad}, "", "vexa: " + bad + " line 2: no device: \"/other 1234\""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.extra));
      std::vector<std::string> args = {"-e", m.path, "-p", h.pid_text()};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      e2e::run_result r = e2e::run_vexa(args);
      EXPECT_EQ(0, r.status) << r.err;
      // The first case has an empty message, which is found in every text, so this check bears
      // only on the other two.
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
      std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(r.out), h.pid());
      const e2e::row* held = nullptr;
      // Only the start of the FD cell is compared, which leaves open the character that follows
      // the number.
      for (const e2e::row& row : rows)
        if (row.at("FD").rfind(std::to_string(h[0].fd()), 0) == 0) held = &row;
      ASSERT_NE(nullptr, held) << r.out;
      // Without a stat the file's type stays unknown, and NAME carries a note with the -e path
      // that caused it.
      EXPECT_EQ("UNKNfd", held->at("TYPE"));
      EXPECT_EQ(m.path + "/held (-e " + m.path + ")", held->at("NAME"));
      if (c.device.empty()) {
        EXPECT_EQ(std::string::npos, r.err.find("assuming"));
        EXPECT_NE("18,52", held->at("DEVICE"));
      } else {
        EXPECT_EQ(c.device, held->at("DEVICE"));
      }
    }
  }
  // The parent directory exists but is no mount point, so -e must refuse it.
  e2e::run_result r = e2e::run_vexa({"-e", m.dir.path(), "-p", "1"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos,
            r.err.find("vexa: \"-e " + m.dir.path() + "\" is not a mounted file system.\n"))
      << r.err;
}

bool waiting_in_lock_list(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    // A waiter's line reads like "1: -> POSIX ADVISORY WRITE 1234 ...", which puts the PID in the
    // sixth word. A granted lock has no arrow, so its second word is the lock class and the line
    // can't match.
    std::string n, arrow, cls, mode, type, p;
    words >> n >> arrow >> cls >> mode >> type >> p;
    if (arrow == "->" && p == std::to_string(pid)) return true;
  }
  return false;
}

TEST(FilesE2E, LockCharactersInTheFdColumn) {
  e2e::tmpdir dir;
  std::string whole = dir.path("whole");
  // The last item opens the fully locked file again for reading only, so one file has two
  // descriptors with different access.
  e2e::helper h(
      {"lock,type=w,path=" + whole, "lock,type=w,start=0,len=100,path=" + dir.path("part"),
       "lock,type=r,path=" + dir.path("read"),
       "lock,type=r,start=5,len=1,path=" + dir.path("readpart"), "file,mode=r,path=" + whole});
  ASSERT_TRUE(h.ok()) << h.error();

  // A process that waits for the whole-file lock: its line in the lock
  // list says "->" and gives it no lock character.
  pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    int fd = open(whole.c_str(), O_RDWR);
    // Zeroed start and length mean from the first byte to the end of the file, so the request
    // collides with the helper's lock and F_SETLKW blocks.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd, F_SETLKW, &fl);
    // _exit keeps the child from running exit handlers and flushing buffers it inherited from the
    // test process.
    _exit(0);
  }
  // Polls for up to about two seconds, because vexa must not run before the child is really
  // blocked.
  for (int i = 0; i < 2000 && !waiting_in_lock_list(waiter); i++) usleep(1000);
  EXPECT_TRUE(waiting_in_lock_list(waiter));

  e2e::run_result r = e2e::run_vexa({"-p", h.pid_text() + "," + std::to_string(waiter)});
  // The waiter is ended and reaped right after the run, ahead of the checks, as it would otherwise
  // stay blocked while the lock is held.
  kill(waiter, SIGKILL);
  waitpid(waiter, nullptr, 0);
  std::map<std::string, std::string> fd_by_name;
  // Cells of the same name are joined in row order with a blank after each, so two descriptors of
  // one file might give "3uW 7rW ".
  for (const e2e::row& row : e2e::rows_of(e2e::parse_columns(r.out), h.pid()))
    fd_by_name[row.at("NAME")] += row.at("FD") + " ";
  auto fd = [&](size_t i, const char* suffix) { return std::to_string(h[i].fd()) + suffix; };
  EXPECT_EQ(fd(0, "uW ") + fd(4, "rW "), fd_by_name[whole]);  // the lock is the file's
  // A capital letter marks a lock on the whole file and a small one a lock on part of it: bytes 0
  // to 99 give w, and the single byte 5 gives r.
  EXPECT_EQ(fd(1, "uw "), fd_by_name[dir.path("part")]);
  EXPECT_EQ(fd(2, "uR "), fd_by_name[dir.path("read")]);
  EXPECT_EQ(fd(3, "ur "), fd_by_name[dir.path("readpart")]);
  int waiter_rows = 0;
  for (const e2e::row& row : e2e::rows_of(e2e::parse_columns(r.out), waiter)) {
    if (row.at("NAME") != whole) continue;
    waiter_rows++;
    // Nothing may follow the access character, since a lock only waited for is not held.
    EXPECT_TRUE(std::regex_match(row.at("FD"), std::regex("[0-9]+u"))) << row.at("FD");
  }
  // Exactly one row also proves that the check in the loop was made.
  EXPECT_EQ(1, waiter_rows) << r.out;
}

}  // namespace
