// Checks of the end-to-end harness itself: the helper really holds what it
// reports, subprocess runs capture everything, and processes are reaped.
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// A failed readlink gives an empty string, and the tests below rely on that: comparing with "" is
// how they check that a descriptor number is closed in the process. readlink adds no terminating
// NUL, so the string is built from the returned length.
std::string link_of(pid_t pid, int fd) {
  std::string p = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = readlink(p.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of zero. A file that cannot be opened gives an empty string, so a search in the result then
// fails the check.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(HarnessHelper, ItemsExistInProcFd) {
  e2e::tmpdir dir;
  std::string file = dir.path("plain file, with comma");
  // The order of the last two items matters: the dup2 case below expects the link of the unlinked
  // file "gone", which is the item just before it.
  e2e::helper h({"file,mode=rw,create,size=100,seek=42,path=" + file, "dir,path=" + dir.path(),
                 "pipe", "fifo,path=" + dir.path("fifo"), "tcp-listen,addr=127.0.0.1",
                 "tcp-pair,send=10", "udp-connect", "unix,listen,path=" + dir.path("sock"),
                 "unix-pair,type=dgram", "eventfd", "epoll", "signalfd", "timerfd",
                 "lock,type=w,start=10,len=5,path=" + dir.path("locked"),
                 "file,mode=r,create,unlink,path=" + dir.path("gone"), "dup2,to=200,close"});
  ASSERT_TRUE(h.ok()) << h.error();
  struct Case {
    const char* kind;
    // Selects one descriptor of an item that has several, such as 0 and 1 for the two ends of a
    // pipe.
    size_t fd_index;
    // Only a prefix, because the links of pipes and sockets go on with an inode number that
    // differs from run to run.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"file", 0, file},
      {"dir", 0, dir.path()},
      {"pipe", 0, "pipe:["},
      {"pipe", 1, "pipe:["},
      {"fifo", 0, dir.path("fifo")},
      {"tcp-listen", 0, "socket:["},
      {"tcp-pair", 0, "socket:["},
      {"tcp-pair", 1, "socket:["},
      {"udp-connect", 1, "socket:["},
      {"unix", 0, "socket:["},
      {"unix-pair", 1, "socket:["},
      {"eventfd", 0, "anon_inode:[eventfd]"},
      {"epoll", 0, "anon_inode:[eventpoll]"},
      {"signalfd", 0, "anon_inode:[signalfd]"},
      {"timerfd", 0, "anon_inode:[timerfd]"},
      {"lock", 0, dir.path("locked")},
      {"dup2", 0, dir.path("gone") + " (deleted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " #" + std::to_string(c.fd_index));
    const e2e::item* it = h.find(c.kind);
    // ASSERT leaves the test here, so the null pointer is not dereferenced below.
    ASSERT_NE(it, nullptr);
    ASSERT_GE(it->fd(c.fd_index), 0) << it->line;
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. The empty string of a failed readlink does not match, as no prefix in the table is
    // empty.
    EXPECT_EQ(link_of(h.pid(), it->fd(c.fd_index)).rfind(c.want_prefix, 0), 0u)
        << link_of(h.pid(), it->fd(c.fd_index));
  }
  EXPECT_EQ(h.find("file")->path(), file);
  EXPECT_GT(h.find("tcp-listen")->port(), 0);
  EXPECT_NE(h.find("tcp-pair")->get("cport"), "");
  // The moved descriptor left its old number.
  EXPECT_EQ(link_of(h.pid(), std::stoi(h.find("dup2")->get("from"))), "");
  std::string fdinfo =
      slurp("/proc/" + h.pid_text() + "/fdinfo/" + std::to_string(h.find("file")->fd()));
  // 42 is the seek= of the first item. The newline in the pattern keeps a position such as 420
  // from matching.
  EXPECT_NE(fdinfo.find("pos:\t42\n"), std::string::npos) << fdinfo;
  // The blank after the process ID keeps ID 123 from matching a lock held by 1234.
  EXPECT_NE(slurp("/proc/locks").find("POSIX  ADVISORY  WRITE " + h.pid_text() + " "),
            std::string::npos);
}

TEST(HarnessHelper, ProcessWideItems) {
  e2e::tmpdir dir;
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The limit is one more than the highest usable descriptor, so a limit of exactly 10000 would
  // end at 9999 and dup2 to 10000 would fail.
  bool high_fd = rl.rlim_max > 10000;
  std::vector<std::string> items = {
      "chdir,path=" + dir.path(), "comm,name=e2e name", "mmap-deleted,path=" + dir.path("mapped"),
      "threads,count=3",          "dups,count=50",      "fork"};
  if (high_fd) items.push_back("dup2,to=10000");
  e2e::helper h(items);
  ASSERT_TRUE(h.ok()) << h.error();
  std::string proc = "/proc/" + h.pid_text();
  EXPECT_EQ(slurp(proc + "/comm"), "e2e name\n");
  char cwd[4096];
  ssize_t n = readlink((proc + "/cwd").c_str(), cwd, sizeof cwd);
  EXPECT_EQ(std::string(cwd, n > 0 ? static_cast<size_t>(n) : 0), dir.path());
  EXPECT_NE(slurp(proc + "/maps").find(dir.path("mapped") + " (deleted)"), std::string::npos);
  EXPECT_EQ(h.find("threads")->all("tid").size(), 3u);
  for (const std::string& tid : h.find("threads")->all("tid")) {
    // The task directory lists only threads of this process, so the reported IDs are checked to be
    // its own.
    EXPECT_EQ(access((proc + "/task/" + tid).c_str(), F_OK), 0) << tid;
  }
  const e2e::item* d = h.find("dups");
  EXPECT_EQ(link_of(h.pid(), std::stoi(d->get("last"))), "/dev/null");
  pid_t child = std::stoi(h.find("fork")->get("pid"));
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(kill(child, 0), 0);
  if (high_fd) {
    EXPECT_EQ(link_of(h.pid(), 10000), "/dev/null");
  }
  EXPECT_EQ(h.stop(), 0);
}

TEST(HarnessHelper, ReapedAndFailuresReported) {
  // Declared outside the block so that the ID can still be probed after the helper's destructor
  // has run.
  pid_t pid;
  {
    e2e::helper h({"pipe"});
    ASSERT_TRUE(h.ok()) << h.error();
    pid = h.pid();
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // Reaped: the PID no longer names our child.
  EXPECT_EQ(kill(pid, 0), -1);
  // A process that has ended but was not waited for still accepts signal 0, so ESRCH shows that it
  // was reaped and not merely ended.
  EXPECT_EQ(errno, ESRCH);

  // A good item comes first, yet the helper as a whole must fail, and its error must hold both the
  // FATAL line and the exit status.
  e2e::helper bad({"pipe", "no-such-kind"}, {}, false);
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("FATAL no-such-kind"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("status 2"), std::string::npos) << bad.error();
}

TEST(HarnessHelper, CommandsAfterReady) {
  e2e::helper h({"2*pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  ASSERT_EQ(h.items().size(), 2u);
  // A count makes separate items: 2*pipe gave two above, and this command must return three.
  std::vector<e2e::item> got = h.command("item 3*eventfd");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(link_of(h.pid(), got[2].fd()), "anon_inode:[eventfd]");
  int fd = h[0].fd(1);
  got = h.command("close " + std::to_string(fd));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "closed");
  EXPECT_EQ(link_of(h.pid(), fd), "");
  // Filling the table ends at the hard limit, raised to at start.
  rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  got = h.command("item dups,fill");
  ASSERT_EQ(got.size(), 1u);
  // Descriptors count from 0, so a hard limit of 4096 makes 4095 the last one. With a limit of
  // 100000 or more, no particular last number is expected.
  if (rl.rlim_max < 100000) {
    EXPECT_EQ(got[0].get("last"), std::to_string(rl.rlim_max - 1));
  }
  EXPECT_EQ(h.stop(), 0);
}

TEST(HarnessRun, CapturesOutputStatusAndOptions) {
  // Both streams large at once: a reader that drained one pipe at a time
  // would deadlock here.
  e2e::run_result big = e2e::run_program(
      "/bin/sh", {"-c", "head -c 3000000 /dev/zero & head -c 2000000 /dev/zero >&2; wait; exit 3"});
  EXPECT_EQ(big.out.size(), 3000000u);
  EXPECT_EQ(big.err.size(), 2000000u);
  EXPECT_EQ(big.status, 3);
  // The shell kills itself, and death by a signal is reported as 128 plus its number, here 128 + 9
  // = 137.
  EXPECT_EQ(e2e::run_program("/bin/sh", {"-c", "kill -9 $$"}).status, 128 + SIGKILL);

  e2e::tmpdir dir;
  e2e::run_options o;
  o.env = {"LC_ALL=C.UTF-8"};
  o.cwd = dir.path();
  o.extra_fds = 4;
  // It has no final newline, so the expected output ends without one too. cat runs last and passes
  // on what the commands before it left unread.
  o.input = "from stdin";
  e2e::run_result r = e2e::run_program(
      "/bin/sh", {"-c", "echo \"$LC_ALL\"; pwd; ls /proc/self/fd | wc -l; cat"}, o);
  // 0-2, three through six, and the descriptor ls reads its directory with.
  EXPECT_EQ(r.out, "C.UTF-8\n" + dir.path() + "\n8\nfrom stdin");
  EXPECT_EQ(r.status, 0);

  e2e::run_options closed;
  closed.close_stdout = true;
  r = e2e::run_program("/bin/sh", {"-c", "echo out; echo err >&2"}, closed);
  EXPECT_EQ(r.out, "");
  // The shell may first complain here that it could not write "out", so only the last four
  // characters are compared. The size check keeps the subtraction from wrapping around on a
  // shorter text, where substr would throw.
  EXPECT_EQ(r.err.substr(r.err.size() >= 4 ? r.err.size() - 4 : 0), "err\n");

  e2e::run_result v = e2e::run_vexa({});
  EXPECT_GE(v.status, 0);
  // 127 is the usual status for a program that could not be started. Any other exit status will
  // do, since the point is only that the binary runs.
  EXPECT_NE(v.status, 127) << v.err;
}

TEST(HarnessRun, OtherUser) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root that can change its user id";
  e2e::run_options o;
  // Only the user ID is set, yet the group and the supplementary groups are expected to change
  // with it, so none of root's groups may remain.
  o.uid = 65534;
  e2e::run_result r = e2e::run_program("/bin/sh", {"-c", "id -u; id -g; id -G"}, o);
  EXPECT_EQ(r.out, "65534\n65534\n65534\n");
  e2e::helper h({"pipe"}, o);
  ASSERT_TRUE(h.ok()) << h.error();
  // The four columns are the real, effective, saved and file system user IDs.
  EXPECT_NE(slurp("/proc/" + h.pid_text() + "/status").find("Uid:\t65534\t65534\t65534\t65534"),
            std::string::npos);
}

TEST(HarnessRun, NoLoginNotesAreTakenOutOfStandardError) {
  // The real note, from a listing of a process whose user has no password
  // entry, goes; everything else stays.
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root that can change its user id";
  int uid = 54321;
  while (getpwuid(static_cast<uid_t>(uid)) && uid < 54400) uid++;
  // The loop above also stops at 54400 whether or not that ID is taken, so the last candidate is
  // looked up once more.
  if (getpwuid(static_cast<uid_t>(uid))) GTEST_SKIP() << "no free UID without a password entry";
  e2e::run_options o;
  o.uid = uid;
  e2e::helper h({"pipe"}, o);
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result r = e2e::run_vexa({"-n", "-p", h.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  // Proves that the note was really printed; without this, an empty standard error would pass the
  // next check.
  EXPECT_NE(std::string::npos, r.err.find(std::to_string(uid))) << r.err;
  EXPECT_EQ("", e2e::without_no_login_notes(r.err)) << r.err;

  // Near misses that must survive: another warning, a number with a letter after it, a line
  // without the program's name, and a note without a number.
  const std::string kept[] = {
      "vexa: WARNING: can't stat() tmpfs file system /x\n",
      "vexa: no pwd entry for UID 12x\n",
      "no pwd entry for UID 5\n",
      "vexa: no pwd entry for UID \n",
  };
  for (const std::string& line : kept) {
    SCOPED_TRACE(line);
    // The real notes are appended twice, so repeated ones must all go while the line before them
    // stays whole.
    EXPECT_EQ(line, e2e::without_no_login_notes(line + r.err + r.err));
  }
}

TEST(HarnessParse, ColumnsAndFields) {
  // Laid out with the column printer's own formats: every cell but the
  // command right-aligned, FD followed by its two mode characters.
  struct Line {
    const char *cmd, *pid, *user, *fd;
    char access, lock;
    const char *type, *dev, *size, *node, *name;
  };
  const Line in[] = {
      {"vexa_help", "41234", "root", "cwd", ' ', ' ', "DIR", "8,1", "4096", "2", "/tmp/a b"},
      {"vexa_help", "41234", "root", "3", 'u', 'W', "REG", "8,1", "0", "17", "/tmp/x"},
      {"x\\x20y", "7", "nobody", "10", 'r', ' ', "FIFO", "0,13", "0t0", "999", " pipe"},
  };
  char buf[512];
  // Three blanks follow FD where the other columns have one: two stand over the access and lock
  // characters of the rows, so that TYPE lines up again.
  snprintf(buf, sizeof buf, "%-*.*s %*s %*s %*s   %*s %*s %*s %*s %s\n", 9, 9, "COMMAND", 5, "PID",
           6, "USER", 3, "FD", 4, "TYPE", 6, "DEVICE", 8, "SIZE/OFF", 4, "NODE", "NAME");
  // The line before the header must not become a row, nor must the line of equals signs added
  // after the rows; three rows are expected.
  std::string cols = std::string("ignored preamble\n") + buf;
  for (const Line& l : in) {
    snprintf(buf, sizeof buf, "%-9.9s %*s %*.*s %*.*s%c%c %*.*s %*.*s %*.*s %*.*s %s\n", l.cmd, 5,
             l.pid, 6, 6, l.user, 3, 3, l.fd, l.access, l.lock, 4, 4, l.type, 6, 6, l.dev, 8, 8,
             l.size, 4, 4, l.node, l.name);
    cols += buf;
  }
  cols += "=======\n";
  std::vector<e2e::row> rows = e2e::parse_columns(cols);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("FD"), "cwd");
  EXPECT_EQ(rows[0].at("NAME"), "/tmp/a b");
  // The name starts exactly one blank after NODE, so a blank of its own at the front has to be
  // kept.
  EXPECT_EQ(rows[2].at("NAME"), " pipe");
  EXPECT_EQ(rows[1].at("FD"), "3uW");
  EXPECT_EQ(rows[2].at("FD"), "10r");
  EXPECT_EQ(rows[1].at("TYPE"), "REG");
  // The escape is four literal characters in the output and must come back undecoded.
  EXPECT_EQ(rows[2].at("COMMAND"), "x\\x20y");
  EXPECT_EQ(rows[2].at("PID"), "7");
  EXPECT_EQ(rows[2].at("USER"), "nobody");
  EXPECT_EQ(rows[2].at("SIZE/OFF"), "0t0");
  EXPECT_EQ(rows[2].at("DEVICE"), "0,13");
  EXPECT_EQ(e2e::rows_of(rows, 41234).size(), 2u);

  // Here each field ends in NUL and each set of fields also in a newline, which must not become
  // part of the next field. An octal escape takes up to three digits, so a field starting with a
  // digit must not directly follow \0 in this literal. The array's size includes the implicit
  // final NUL, hence the minus one below, and the explicit length keeps the string from ending at
  // the first NUL.
  const char nul[] = "p12\0csh\0\nfcwd\0n/\0\nf3\0n/x\0TST=LISTEN\0TQR=0\0\np13\0\nn/y\0\nn/z\0\n";
  struct Case {
    std::string out;
    char term;
  };
  const Case cases[] = {
      {"p12\ncsh\nfcwd\nn/\nf3\nn/x\nTST=LISTEN\nTQR=0\np13\nn/y\nn/z\n", '\n'},
      {std::string(nul, sizeof nul - 1), '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term == '\n' ? "newline" : "NUL");
    std::vector<e2e::field_proc> procs = e2e::parse_fields(c.out, c.term);
    ASSERT_EQ(procs.size(), 2u);
    EXPECT_EQ(procs[0].get('c'), "sh");
    ASSERT_EQ(procs[0].files.size(), 2u);
    EXPECT_EQ(procs[0].files[1].get('n'), "/x");
    // The four are f, n and two T fields: a repeated T stays with its file, unlike the repeated n
    // below.
    EXPECT_EQ(procs[0].files[1].fields.size(), 4u);
    // Without 'f' a repeated field starts the next file.
    ASSERT_EQ(procs[1].files.size(), 2u);
    EXPECT_EQ(procs[1].files[1].get('n'), "/z");
    EXPECT_FALSE(procs[1].files[1].has('f'));
  }
}

}  // namespace
