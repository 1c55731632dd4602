// End to end: a file system that stops answering. vexa_hangfs mounts a FUSE
// file system whose getattr never answers, in a private mount namespace,
// and runs vexa inside it. Every path call that reaches the mount must come
// back within about the -S time-out with its warning; -b must avoid the
// calls, -O must make them in vexa itself; the guard's child must not be
// left behind, and one that cannot be killed must be reported. vexa_hangfs
// aborts the connection when vexa has ended (and the kernel does so when
// vexa_hangfs dies), so nothing here can hang the suite.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

#ifdef VEXA_HANGFS
const char* hangfs_path() { return VEXA_HANGFS; }
#else
const char* hangfs_path() { return nullptr; }
#endif

// One run of vexa beside the hung file system, as vexa_hangfs logged it.
struct hung_run {
  e2e::run_result r;
  std::string skip;                             // why FUSE could not be mounted
  pid_t program = -1;                           // vexa's PID
  pid_t holder = -1;                            // with a holder: its PID
  std::vector<int> held_fds;                    // and its file's and directory's descriptors
  long ms = -1;                                 // how long vexa ran
  std::vector<std::pair<int, pid_t>> getattrs;  // inode, caller
  std::vector<std::string> left;                // "pid=N state=C kill-pending=K"
  std::vector<pid_t> reaped;
  bool aborted = false;
  long connection = -1;  // the minor of the mount's anonymous device
};

long number_after(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size() + 1));
}

class ReliabilityHungFs : public testing::Test {
 protected:
  void SetUp() override {
    if (hangfs_path() == nullptr) GTEST_SKIP() << "libfuse3 was not found when this was built";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
    mnt_ = dir_.path("mnt");
    ASSERT_EQ(0, mkdir(mnt_.c_str(), 0755));
  }

  // Runs vexa with args inside the namespace; "@SELF@" names vexa_hangfs.
  // With hold, the file system answers until a holder has opened "file"
  // and "dir" and works in "dir"; "@HOLDER@" names the holder. fs_options
  // go to vexa_hangfs as they are (--detach, --hold-for=MS).
  hung_run run(const std::vector<std::string>& args, bool ignore_interrupts = false,
               bool hold = false, const std::vector<std::string>& fs_options = {}) {
    std::string log = dir_.path("log" + std::to_string(runs_++));
    std::vector<std::string> a;
    if (ignore_interrupts) a.push_back("--ignore-interrupts");
    if (hold) a.push_back("--hold");
    a.insert(a.end(), fs_options.begin(), fs_options.end());
    a.insert(a.end(), {"--timeout=60", mnt_, log, "--"});
    a.insert(a.end(), launcher_.begin(), launcher_.end());
    a.push_back(e2e::vexa_path());
    a.insert(a.end(), args.begin(), args.end());
    e2e::run_options o;
    o.timeout_seconds = 90;
    o.env = {"LC_ALL=C"};
    hung_run h;
    h.r = e2e::run_program(hangfs_path(), a, o);
    FILE* f = fopen(log.c_str(), "r");
    char buf[512];
    while (f != nullptr && fgets(buf, sizeof buf, f)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.rfind("skip ", 0) == 0) h.skip = line.substr(5);
      if (line.rfind("program ", 0) == 0) h.program = static_cast<pid_t>(number_after(line, "pid"));
      if (line.rfind("holder ", 0) == 0) {
        h.holder = static_cast<pid_t>(number_after(line, "pid"));
        std::string fds = line.substr(line.find("fd=") + 3);
        h.held_fds = {std::stoi(fds), std::stoi(fds.substr(fds.find(',') + 1))};
      }
      if (line.rfind("exit ", 0) == 0) h.ms = number_after(line, "ms");
      if (line.rfind("getattr ", 0) == 0)
        h.getattrs.emplace_back(number_after(line, "ino"), number_after(line, "pid"));
      if (line.rfind("left ", 0) == 0) h.left.push_back(line.substr(5));
      if (line.rfind("reaped ", 0) == 0)
        h.reaped.push_back(static_cast<pid_t>(number_after(line, "pid")));
      if (line.rfind("aborted ", 0) == 0) h.aborted = true;
      if (line.rfind("mounted ", 0) == 0) h.connection = number_after(line, "conn");
    }
    if (f != nullptr) fclose(f);
    if (h.skip.empty()) {
      EXPECT_TRUE(h.aborted) << "connection not aborted";
      EXPECT_LE(0, h.ms) << "vexa did not end: " << h.r.err;
    }
    printf("hung file system: vexa %s-> status %d after %ld ms\n", join(args).c_str(), h.r.status,
           h.ms);
    return h;
  }

  static std::string join(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += a + " ";
    return s;
  }

  // getattr requests for inode ino, and whether vexa itself made them.
  static size_t calls(const hung_run& h, int ino, bool by_vexa) {
    size_t n = 0;
    for (const auto& [i, pid] : h.getattrs) n += i == ino && (pid == h.program) == by_vexa;
    return n;
  }

  std::string mount_warning() const {
    return "vexa: WARNING: can't stat() fuse.hangfs file system " + mnt_ +
           "\n      Output information may be incomplete.\n";
  }

  e2e::tmpdir dir_;
  std::string mnt_;
  int runs_ = 0;
  std::vector<std::string> launcher_;  // runs vexa (a command and its options)
};

std::map<std::string, e2e::row> held_rows(const hung_run& h);

#define SKIP_WITHOUT_FUSE(h) \
  if (!(h).skip.empty()) GTEST_SKIP() << "FUSE cannot be mounted here: " << (h).skip

// A hung stat costs the time-out, then the child's stop: the wait of one
// attempt, after which SIGINT ends it. Well within this bound for -S 2.
constexpr long bound_ms_per_hang = 10000;

TEST_F(ReliabilityHungFs, MountTableAsksNothingOfAHungMount) {
  // The hung mount's device comes from the mount list: reading the mount
  // table makes no call on it, so a run that asks nothing about it waits
  // for nothing, and nothing warns about it.
  hung_run h = run({"-S", "40", "-p", "@SELF@"});
  SKIP_WITHOUT_FUSE(h);
  EXPECT_EQ(0, h.r.status) << h.r.err;
  EXPECT_EQ(std::string::npos, h.r.err.find(mnt_)) << h.r.err;
  EXPECT_TRUE(h.getattrs.empty()) << h.getattrs.size() << " getattr calls";
  EXPECT_TRUE(h.left.empty()) << h.left[0];
  // The run walks every process of the machine, however loaded: a time-out
  // would take the 40 seconds.
  EXPECT_LT(h.ms, 30000);
  // The listing itself goes on: vexa_hangfs's own files are there.
  EXPECT_FALSE(e2e::parse_columns(h.r.out).empty()) << h.r.out;
}

TEST_F(ReliabilityHungFs, NamedFileAndDirectoryTimeOut) {
  hung_run file = run({"-S", "2", mnt_ + "/file"});
  SKIP_WITHOUT_FUSE(file);
  EXPECT_EQ(1, file.r.status);
  EXPECT_NE(std::string::npos,
            file.r.err.find("vexa: status error on " + mnt_ + "/file: Connection timed out\n"))
      << file.r.err;
  // One time-out in all, the named file's own stat; the mount table does
  // not ask the mount point, so it does not warn about it either.
  EXPECT_EQ(std::string::npos, file.r.err.find(mount_warning())) << file.r.err;
  EXPECT_EQ(0u, calls(file, 1, false));
  EXPECT_EQ(1u, calls(file, 2, false));
  EXPECT_TRUE(file.left.empty()) << file.left[0];
  EXPECT_LT(file.ms, bound_ms_per_hang);

  hung_run dir = run({"-S", "2", "+d", mnt_});
  EXPECT_EQ(1, dir.r.status);
  EXPECT_NE(std::string::npos,
            dir.r.err.find("vexa: WARNING: can't stat(" + mnt_ + "): Connection timed out\n"))
      << dir.r.err;
  EXPECT_EQ(1u, calls(dir, 1, false));
  EXPECT_TRUE(dir.left.empty()) << dir.left[0];
  EXPECT_LT(dir.ms, 2 * bound_ms_per_hang);
}

TEST_F(ReliabilityHungFs, AvoidingBlocksMakesNoCall) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The mount table takes the hung mount's device from the mount list:
  // with nothing named on it, nothing about it is avoided or said.
  const Case cases[] = {
      {{"-b", "-S", "2", "-p", "@SELF@"}, 0, ""},
      {{"-b", "-S", "2", mnt_ + "/file"},
       1,
       "vexa: status error on " + mnt_ + "/file: Resource temporarily unavailable\n"},
      {{"-b", "-S", "2", "+d", mnt_}, 1, "vexa: avoiding stat(" + mnt_ + "): -b was specified.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    hung_run h = run(c.args);
    SKIP_WITHOUT_FUSE(h);
    EXPECT_EQ(c.status, h.r.status) << h.r.err;
    if (c.err.empty()) {
      EXPECT_EQ(std::string::npos, h.r.err.find(mnt_)) << h.r.err;
    } else {
      EXPECT_NE(std::string::npos, h.r.err.find(c.err)) << h.r.err;
    }
    EXPECT_TRUE(h.getattrs.empty()) << h.getattrs.size() << " getattr calls";
    EXPECT_TRUE(h.left.empty()) << h.left[0];
    EXPECT_LT(h.ms, bound_ms_per_hang);
  }
}

TEST_F(ReliabilityHungFs, NoOverheadCallsInTheProcessUnderTheAlarm) {
  // Reading the mount table asks the hung mount nothing, -O or not.
  hung_run h = run({"-O", "-S", "2", "-p", "@SELF@"});
  SKIP_WITHOUT_FUSE(h);
  EXPECT_EQ(0, h.r.status) << h.r.err;
  EXPECT_EQ(std::string::npos, h.r.err.find(mnt_)) << h.r.err;
  EXPECT_TRUE(h.getattrs.empty()) << h.getattrs.size() << " getattr calls";
  EXPECT_TRUE(h.left.empty()) << h.left[0];
  EXPECT_LT(h.ms, bound_ms_per_hang);

  hung_run file = run({"-O", "-S", "2", mnt_ + "/file"});
  EXPECT_EQ(1, file.r.status);
  EXPECT_NE(std::string::npos,
            file.r.err.find("vexa: status error on " + mnt_ + "/file: Connection timed out\n"))
      << file.r.err;
  EXPECT_EQ(0u, calls(file, 1, true));
  EXPECT_EQ(1u, calls(file, 2, true));
  EXPECT_EQ(0u, calls(file, 1, false) + calls(file, 2, false));
  EXPECT_TRUE(file.left.empty()) << file.left[0];
}

TEST_F(ReliabilityHungFs, SupplementGivesTheMountPointsDevice) {
  // The supplement claims the hung mount lives on the device of this
  // directory. For a mount point that is not stat'ed (exempted by -e),
  // naming it then selects the helper's file there, which only that device
  // number can do. Otherwise the mount list's true device wins, without a
  // call: the supplement is not read, and the helper's file is not taken
  // for one on the hung mount.
  std::string held = dir_.path("held");
  e2e::helper helper({"file,mode=w,create,path=" + held});
  ASSERT_TRUE(helper.ok()) << helper.error();
  struct stat st;
  ASSERT_EQ(0, stat(held.c_str(), &st));
  char dev[32];
  snprintf(dev, sizeof dev, "%#lx", static_cast<unsigned long>(st.st_dev));
  std::string supplement = dir_.write("supplement", mnt_ + " " + dev + "\n");
  const std::string assuming =
      "vexa: assuming dev=" + std::string(dev) + " for " + mnt_ + " from " + supplement + "\n";
  struct Case {
    std::vector<std::string> extra;
    bool supplemented;  // the supplement's device is used, and the file listed
  };
  const Case cases[] = {{{"-e", mnt_}, true}, {{}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.extra));
    std::vector<std::string> args = {"-S", "2", "+m", supplement, "-a", "-p", helper.pid_text()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(mnt_);
    hung_run h = run(args);
    SKIP_WITHOUT_FUSE(h);
    EXPECT_EQ(c.supplemented ? 0 : 1, h.r.status) << h.r.err;
    EXPECT_EQ(std::string::npos, h.r.err.find(mount_warning())) << h.r.err;
    EXPECT_EQ(c.supplemented, h.r.err.find(assuming) != std::string::npos) << h.r.err;
    bool listed = false;
    for (const e2e::row& r : e2e::rows_of(e2e::parse_columns(h.r.out), helper.pid()))
      listed |= r.at("NAME") == held;
    EXPECT_EQ(c.supplemented, listed) << h.r.out;
    EXPECT_TRUE(h.getattrs.empty()) << h.getattrs.size() << " getattr calls";
    EXPECT_TRUE(h.left.empty()) << h.left[0];
    EXPECT_LT(h.ms, bound_ms_per_hang);
  }

  // +m alone writes the hung mount's line with its true device (the
  // connection's anonymous device), where a stat would have timed out.
  hung_run written = run({"-S", "5", "+m"});
  ASSERT_LE(0, written.connection);
  snprintf(dev, sizeof dev, "%#lx", static_cast<unsigned long>(makedev(0, static_cast<unsigned>(written.connection))));
  EXPECT_EQ(0, written.r.status) << written.r.err;
  EXPECT_NE(std::string::npos, written.r.out.find("\n" + mnt_ + " " + dev + "\n")) << written.r.out;
  EXPECT_TRUE(written.getattrs.empty()) << written.getattrs.size() << " getattr calls";
  EXPECT_LT(written.ms, 4000);
}

TEST_F(ReliabilityHungFs, UnkillableChildIsReportedAndTheRunGoesOn) {
  // Interrupts go unanswered too: the guard's child sleeps uninterruptibly
  // through SIGINT and SIGKILL. vexa names it and finishes its listing; the
  // child, its kill pending, ends once the connection is aborted. The stat
  // that hangs is of the holder's files on the mount.
  hung_run h = run({"-S", "2", "-p", "@SELF@,@HOLDER@"}, true, true);
  SKIP_WITHOUT_FUSE(h);
  EXPECT_EQ(0, h.r.status) << h.r.err;
  ASSERT_EQ(1u, h.getattrs.size());
  pid_t child = h.getattrs[0].second;
  EXPECT_NE(h.program, child);
  EXPECT_NE(std::string::npos, h.r.err.find("vexa: WARNING -- child process " +
                                            std::to_string(child) + " may be hung.\n"))
      << h.r.err;
  std::map<std::string, e2e::row> held = held_rows(h);
  EXPECT_EQ(mnt_ + "/dir (stat: Connection timed out)", held["cwd"].at("NAME")) << h.r.out;
  EXPECT_EQ("/dev/null", held["0"].at("NAME")) << h.r.out;
  ASSERT_EQ(1u, h.left.size());
  EXPECT_EQ("pid=" + std::to_string(child) + " state=D kill-pending=1", h.left[0]);
  EXPECT_EQ(std::vector<pid_t>{child}, h.reaped);
  EXPECT_LT(h.ms, 2 * bound_ms_per_hang);
}

TEST_F(ReliabilityHungFs, HeldFilesOnAMountThatStopsAnswering) {
  // The file system answers while the holder opens a file and a directory
  // on it and makes the directory its working directory; then it stops
  // answering, as a remote file system does when its server goes away.
  // Every run must end on its own: the holder's three files carry vexa's
  // outcome for them, the holder's other files and every other process are
  // listed in full, and no child of vexa is left behind.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string note;  // the name addition of the three held files
    bool by_vexa;      // the calls that reach the file system are vexa's own
  };
  const std::string timed_out = "(stat: Connection timed out)";
  const Case cases[] = {
      {{}, 0, timed_out, false},
      {{"-S", "2"}, 0, timed_out, false},
      {{"-b"}, 0, "(stat: Resource temporarily unavailable)", false},
      {{"-O", "-S", "2"}, 0, timed_out, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    // Only the holder and this test's process are listed: a hung mount
    // elsewhere on the machine (another test's) cannot change the outcome.
    std::vector<std::string> args = {"-n", "-P", "-p", "@HOLDER@," + std::to_string(getpid())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    hung_run h = run(args, false, true);
    SKIP_WITHOUT_FUSE(h);
    EXPECT_EQ(c.status, h.r.status) << h.r.err;
    std::vector<e2e::row> rows = e2e::parse_columns(h.r.out);
    std::map<std::string, std::string> held;  // FD (without its mode) -> NAME
    for (const e2e::row& r : e2e::rows_of(rows, h.holder)) {
      std::string fd = r.at("FD");
      while (!fd.empty() && !isdigit(static_cast<unsigned char>(fd.back())) && fd != "cwd")
        fd.pop_back();
      held[fd] = r.at("NAME");
    }
    ASSERT_EQ(2u, h.held_fds.size());
    EXPECT_EQ(mnt_ + "/dir " + c.note, held["cwd"]) << h.r.out;
    EXPECT_EQ(mnt_ + "/file " + c.note, held[std::to_string(h.held_fds[0])]);
    EXPECT_EQ(mnt_ + "/dir " + c.note, held[std::to_string(h.held_fds[1])]);
    EXPECT_EQ("/dev/null", held["0"]);
    // Only those three of this mount are cut short (other tests' hung file
    // systems may show up too): this test's process, among all the others,
    // shows its working directory and program text as usual.
    size_t notes = 0;
    for (const std::string& line : e2e::lines(h.r.out))
      notes += line.find(mnt_ + "/") != std::string::npos && line.find(c.note) != std::string::npos;
    EXPECT_EQ(3u, notes) << h.r.out;
    std::map<std::string, std::string> mine;
    for (const e2e::row& r : e2e::rows_of(rows, getpid())) mine[r.at("FD")] = r.at("TYPE");
    EXPECT_EQ("DIR", mine["cwd"]);
    EXPECT_EQ("REG", mine["txt"]);
    if (c.args.empty() || c.args[0] != "-b") {
      EXPECT_FALSE(h.getattrs.empty());
      for (const auto& [ino, pid] : h.getattrs) EXPECT_EQ(c.by_vexa, pid == h.program) << ino;
    } else {
      EXPECT_TRUE(h.getattrs.empty()) << h.getattrs.size() << " getattr calls";
      EXPECT_NE(std::string::npos,
                h.r.err.find("vexa: avoiding stat(/proc/" + std::to_string(h.holder) + "/fd/" +
                             std::to_string(h.held_fds[0]) + "): -b was specified.\n"))
          << h.r.err;
    }
    EXPECT_TRUE(h.left.empty()) << h.left[0];
  }

  // Naming the file, or walking the directory tree, ends the same way.
  hung_run file = run({"-n", "-P", "-S", "2", mnt_ + "/file"}, false, true);
  SKIP_WITHOUT_FUSE(file);
  EXPECT_EQ(1, file.r.status);
  EXPECT_NE(std::string::npos,
            file.r.err.find("vexa: status error on " + mnt_ + "/file: Connection timed out\n"))
      << file.r.err;
  EXPECT_TRUE(file.left.empty()) << file.left[0];
  // A search for a local file beside the hung mount (vexa_hangfs's own log,
  // which the next run writes, and the holder inherits) finds its holders
  // from the descriptors' fdinfo, and asks the hung mount nothing, in
  // vexa's own mount namespace: the mount table takes the mount's device
  // from the mount list.
  std::string log = dir_.path("log" + std::to_string(runs_));
  hung_run local = run({"-n", "-P", "-S", "40", log}, false, true);
  EXPECT_EQ(0, local.r.status) << local.r.err;
  std::vector<e2e::row> found = e2e::parse_columns(local.r.out);
  EXPECT_EQ(2u, found.size()) << local.r.out;
  for (const e2e::row& r : found) EXPECT_EQ(log, r.at("NAME"));
  EXPECT_EQ(1u, e2e::rows_of(found, local.holder).size()) << local.r.out;
  EXPECT_TRUE(local.getattrs.empty()) << local.getattrs.size() << " getattr calls";
  EXPECT_EQ(std::string::npos, local.r.err.find(mnt_)) << local.r.err;
  // The run walks every process of the machine, however loaded: a time-out
  // would take the 40 seconds.
  EXPECT_LT(local.ms, 30000);
  EXPECT_TRUE(local.left.empty()) << local.left[0];
  hung_run tree = run({"-n", "-P", "-S", "2", "+D", mnt_}, false, true);
  EXPECT_EQ(1, tree.r.status);
  EXPECT_NE(std::string::npos,
            tree.r.err.find("vexa: WARNING: can't stat(" + mnt_ + "): Connection timed out\n"))
      << tree.r.err;
  EXPECT_TRUE(tree.left.empty()) << tree.left[0];
}

TEST_F(ReliabilityHungFs, MountPointNameIsEscapedInWarnings) {
  // The kernel's mount list escapes only blanks, tabs, newlines and
  // backslashes; vexa decodes those, so the warnings naming the hung mount
  // point must escape them and every other unprintable byte itself: the
  // mount table enters the point without a word (its device comes from the
  // mount list), and the walk of it that times out names it.
  std::string name = "m \x1b[2J\x1b]0;t\x07\ttab\nnl\\bs\x7f\xff\x01";
  mnt_ = dir_.path(name);
  ASSERT_EQ(0, mkdir(mnt_.c_str(), 0755));
  hung_run h = run({"-S", "2", "+D", mnt_});
  SKIP_WITHOUT_FUSE(h);
  EXPECT_EQ(1, h.r.status) << h.r.err;
  std::string shown = dir_.path("m ^[[2J^[]0;t^G\\ttab\\nnl\\bs\\x7f^?^A");
  EXPECT_NE(std::string::npos,
            h.r.err.find("vexa: WARNING: can't stat(" + shown + "): Connection timed out\n"))
      << h.r.err;
  std::string raw;
  for (char c : h.r.err + h.r.out)
    if (c != '\n' && (c < 0x20 || c >= 0x7f)) raw += std::to_string(c & 0xff) + " ";
  EXPECT_EQ("", raw) << "raw bytes in the output";
}

// The holder's rows by descriptor (mode letters dropped; "cwd" as it is).
std::map<std::string, e2e::row> held_rows(const hung_run& h) {
  std::map<std::string, e2e::row> held;
  for (const e2e::row& r : e2e::rows_of(e2e::parse_columns(h.r.out), h.holder)) {
    std::string fd = r.at("FD");
    while (!fd.empty() && !isdigit(static_cast<unsigned char>(fd.back())) && fd != "cwd")
      fd.pop_back();
    held[fd] = r;
  }
  return held;
}

TEST_F(ReliabilityHungFs, DetachedMountIsNeverAskedDirectly) {
  // The holder's working directory and files lie on a mount that has been
  // detached (umount -l) and stops answering: no mount list shows it, and
  // its links read as paths of the root. vexa must treat them as on a
  // mount that can block: -b avoids them, -S 2 times out once, and none
  // gets the root's device.
  struct stat root;
  ASSERT_EQ(0, stat("/", &root));
  std::string root_dev =
      std::to_string(major(root.st_dev)) + "," + std::to_string(minor(root.st_dev));
  struct Case {
    std::vector<std::string> args;
    std::string note;
    long bound_ms;
  };
  const Case cases[] = {
      {{"-b"}, "(stat: Resource temporarily unavailable)", 2000},
      {{"-S", "2"}, "(stat: Connection timed out)", bound_ms_per_hang},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    std::vector<std::string> args = {"-n", "-P", "-p", "@HOLDER@," + std::to_string(getpid())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    hung_run h = run(args, false, true, {"--detach"});
    SKIP_WITHOUT_FUSE(h);
    EXPECT_EQ(0, h.r.status) << h.r.err;
    EXPECT_LT(h.ms, c.bound_ms);
    std::map<std::string, e2e::row> held = held_rows(h);
    ASSERT_EQ(2u, h.held_fds.size());
    for (const std::string& fd :
         {std::string("cwd"), std::to_string(h.held_fds[0]), std::to_string(h.held_fds[1])}) {
      SCOPED_TRACE(fd);
      ASSERT_EQ(1u, held.count(fd)) << h.r.out;
      const std::string& name = held[fd].at("NAME");
      EXPECT_NE(std::string::npos, name.find(" " + c.note)) << name;
      EXPECT_NE(root_dev, held[fd].at("DEVICE")) << h.r.out;
    }
    EXPECT_EQ("/dev/null", held["0"].at("NAME"));
    std::map<std::string, std::string> mine;
    for (const e2e::row& r : e2e::rows_of(e2e::parse_columns(h.r.out), getpid()))
      mine[r.at("FD")] = r.at("TYPE");
    EXPECT_EQ("DIR", mine["cwd"]);
    if (c.args[0] == "-b") {
      EXPECT_TRUE(h.getattrs.empty()) << h.getattrs.size();
    }
    for (const auto& [ino, pid] : h.getattrs) EXPECT_NE(h.program, pid) << ino;
    EXPECT_TRUE(h.left.empty()) << h.left[0];
  }
}

TEST_F(ReliabilityHungFs, FiveHungMountsCostOneTimeOut) {
  // Five vexa_hangfs, each running the next, the last running vexa: five
  // hung mounts in vexa's mount table. The named files on them are stat'ed
  // at once, each in a child of its own, so the run takes about one
  // time-out, not five.
  constexpr int mounts = 5;
  std::vector<std::string> a = {"--timeout=60"};
  std::vector<std::string> points, logs;
  for (int i = 0; i < mounts; i++) {
    points.push_back(dir_.path("m" + std::to_string(i)));
    logs.push_back(dir_.path("five" + std::to_string(i)));
    ASSERT_EQ(0, mkdir(points.back().c_str(), 0755));
    if (i > 0) a.insert(a.end(), {hangfs_path(), "--timeout=60"});
    a.insert(a.end(), {points.back(), logs.back(), "--"});
  }
  // vexa names a file on each: their stats wait out one time-out together.
  a.insert(a.end(), {e2e::vexa_path(), "-S", "3"});
  for (const std::string& point : points) a.push_back(point + "/file");
  e2e::run_options o;
  o.timeout_seconds = 120;
  o.env = {"LC_ALL=C"};
  e2e::run_result r = e2e::run_program(hangfs_path(), a, o);
  long ms = -1;
  size_t getattrs = 0, aborted = 0, left = 0;
  for (const std::string& log : logs) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("skip ", 0) == 0) GTEST_SKIP() << "FUSE cannot be mounted here: " << line;
      if (line.rfind("getattr ", 0) == 0) getattrs++;
      if (line.rfind("aborted ", 0) == 0) aborted++;
      if (line.rfind("left ", 0) == 0) left++;
      if (log == logs.back() && line.rfind("exit ", 0) == 0) ms = number_after(line, "ms");
    }
  }
  printf("five hung file systems: vexa -S 3 -> status %d after %ld ms\n", r.status, ms);
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_LE(0, ms) << r.err;
  // One after the other they would take at least five time-outs (15 s).
  EXPECT_LT(ms, 9000);
  EXPECT_EQ(static_cast<size_t>(mounts), getattrs);
  EXPECT_EQ(static_cast<size_t>(mounts), aborted);
  EXPECT_EQ(0u, left);
  for (const std::string& point : points)
    EXPECT_NE(std::string::npos,
              r.err.find("vexa: status error on " + point + "/file: Connection timed out\n"))
        << r.err;
}

TEST_F(ReliabilityHungFs, RepeatPassesTimeOutOnce) {
  // Every pass of -r shows the same true note for the holder's files on
  // the hung mount, and only the first call on the mount waits: no pass
  // asks it again or leaves another child waiting on it.
  hung_run h =
      run({"-n", "-P", "-S", "2", "+r", "1", "-p", "@HOLDER@"}, false, true, {"--hold-for=5500"});
  SKIP_WITHOUT_FUSE(h);
  std::vector<std::string> passes(1);
  for (const std::string& line : e2e::lines(h.r.out)) {
    if (line == "=======")
      passes.emplace_back();
    else
      passes.back() += line + "\n";
  }
  size_t with_holder = 0;
  for (const std::string& pass : passes) {
    std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(pass), h.holder);
    if (rows.empty()) continue;
    SCOPED_TRACE(pass);
    with_holder++;
    size_t notes = 0;
    for (const e2e::row& r : rows) {
      if (r.at("FD") == "cwd") {
        EXPECT_EQ(mnt_ + "/dir (stat: Connection timed out)", r.at("NAME"));
      }
      notes += r.at("NAME").find("(stat: Connection timed out)") != std::string::npos;
    }
    EXPECT_EQ(3u, notes);
  }
  EXPECT_GE(with_holder, 3u) << h.r.out;
  EXPECT_EQ(1u, h.getattrs.size()) << "the mount was asked again";
  EXPECT_TRUE(h.left.empty()) << h.left[0];
}

TEST_F(ReliabilityHungFs, LocalNamedFileBesideAHungMountCostsNoTimeOut) {
  // vexa runs in the hung mount's namespace, where its mount table holds
  // the mount (whose device comes from the mount list), and in this test's
  // namespace, where the mount is not; either way the holder's files and
  // working directory on it are told apart from the named local file
  // (vexa_hangfs's log, which the holder inherits) by their mount's device
  // and inode, without a call on them. A file named on the hung mount
  // costs its one time-out.
  const char* nsenter = "/usr/bin/nsenter";
  struct Case {
    const char* where;
    std::vector<std::string> launcher;
  };
  const Case cases[] = {
      {"own namespace", {}},
      {"another namespace", {nsenter, "--mount=/proc/" + std::to_string(getpid()) + "/ns/mnt", "--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    if (!c.launcher.empty() && access(nsenter, X_OK) != 0) GTEST_SKIP() << "no " << nsenter;
    std::string log = dir_.path("log" + std::to_string(runs_));
    launcher_ = c.launcher;
    hung_run h = run({"-n", "-P", "-S", "40", log}, false, true);
    SKIP_WITHOUT_FUSE(h);
    EXPECT_EQ(0, h.r.status) << h.r.err;
    std::vector<e2e::row> found = e2e::parse_columns(h.r.out);
    EXPECT_EQ(2u, found.size()) << h.r.out;
    for (const e2e::row& r : found) EXPECT_EQ(log, r.at("NAME"));
    EXPECT_EQ(1u, e2e::rows_of(found, h.holder).size()) << h.r.out;
    EXPECT_TRUE(h.getattrs.empty()) << h.getattrs.size() << " getattr calls";
    EXPECT_EQ(std::string::npos, h.r.err.find(mnt_)) << h.r.err;
    // The run walks every process of the machine, however loaded: a
    // time-out would take the 40 seconds.
    EXPECT_LT(h.ms, 30000);
    EXPECT_TRUE(h.left.empty()) << h.left[0];
  }
  launcher_.clear();
  hung_run on = run({"-n", "-P", "-S", "2", mnt_ + "/file"}, false, true);
  EXPECT_EQ(1, on.r.status);
  EXPECT_NE(std::string::npos,
            on.r.err.find("vexa: status error on " + mnt_ + "/file: Connection timed out\n"))
      << on.r.err;
  EXPECT_EQ(1u, on.getattrs.size());
  EXPECT_LE(1900, on.ms);
  EXPECT_LT(on.ms, bound_ms_per_hang);
  EXPECT_TRUE(on.left.empty()) << on.left[0];
}

}  // namespace
