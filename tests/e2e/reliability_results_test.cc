// End to end: listings that used to be wrong without saying so. Each test
// holds a case where an earlier build printed a plausible but wrong result
// or reported success after a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// The descriptor column cuts numbers of 10000 and above to their last three
// digits; the 'f' field must still tell 12345 from 13345.
TEST(ResultsE2e, FieldOutputCarriesWholeHighDescriptorNumbers) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_max < 13346)
    GTEST_SKIP() << "the descriptor limit does not reach 13345";
  e2e::helper h({"dup2,to=12345", "dup2,to=13345"});
  ASSERT_TRUE(h.ok()) << h.error();

  e2e::run_result f = e2e::run_vexa({"-F", "f", "-p", h.pid_text(), "-n", "-P"});
  ASSERT_EQ(0, f.status) << f.err;
  std::vector<e2e::field_proc> procs = e2e::parse_fields(f.out);
  ASSERT_EQ(1u, procs.size()) << f.out;
  int seen = 0;
  for (const e2e::field_file& file : procs[0].files) {
    SCOPED_TRACE(file.get('f'));
    EXPECT_NE('*', file.get('f').empty() ? ' ' : file.get('f')[0]);
    if (file.get('f') == "12345" || file.get('f') == "13345") ++seen;
  }
  EXPECT_EQ(2, seen) << f.out;

  // The column keeps its cut form.
  e2e::run_result c = e2e::run_vexa({"-p", h.pid_text(), "-n", "-P"});
  ASSERT_EQ(0, c.status) << c.err;
  int starred = 0;
  for (const e2e::row& r : e2e::rows_of(e2e::parse_columns(c.out), h.pid()))
    if (r.at("FD").rfind("*345", 0) == 0) ++starred;
  EXPECT_EQ(2, starred) << c.out;
}

// A digit count near the int maximum used to overflow the comparison that
// chooses hexadecimal offsets, printing offset 0 as "0".
TEST(ResultsE2e, HugeOffsetDigitCountKeepsDecimalOffsets) {
  e2e::tmpdir dir;
  e2e::helper h({"file,mode=rw,create,path=" + dir.path("zero"),
                 "file,mode=rw,create,size=100,seek=77,path=" + dir.path("seek")});
  ASSERT_TRUE(h.ok()) << h.error();
  struct Case {
    const char* digits;
    const char* zero;
    const char* seek;
  };
  const Case cases[] = {
      {"2147483647", "0t0", "0t77"},
      {"2147483646", "0t0", "0t77"},
      {"1", "0t0", "0x4d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    e2e::run_result r = e2e::run_vexa({"-o", "-o", c.digits, "-p", h.pid_text(), "-n", "-P"});
    ASSERT_EQ(0, r.status) << r.err;
    std::map<int, e2e::row> rows = e2e::rows_by_fd(r.out, h.pid());
    ASSERT_EQ(1u, rows.count(h[0].fd())) << r.out;
    ASSERT_EQ(1u, rows.count(h[1].fd())) << r.out;
    EXPECT_EQ(c.zero, rows[h[0].fd()].at("OFFSET"));
    EXPECT_EQ(c.seek, rows[h[1].fd()].at("OFFSET"));
  }
}

}  // namespace

namespace {

// +m alone writes the supplement and exits; +m PATH reads one. Given both,
// in either order, the run used to print nothing and exit 0.
TEST(ResultsE2e, CreateAndReadSupplementTogetherAreRefused) {
  e2e::tmpdir dir;
  std::string supp = dir.write("supp", "");
  const std::vector<std::vector<std::string>> cases = {
      {"+m", supp, "+m"},
      {"+m", "+m", supp},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    e2e::run_result r = e2e::run_vexa(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos,
              r.err.find("vexa: +m and +m " + supp + " are mutually exclusive\n"))
        << r.err;
  }
}

// The marker format's trial buffer held 8 bytes per format byte, too few
// for %c, so valid formats were refused as illegal.
TEST(ResultsE2e, EveryMarkerFormatThatFormatsIsAccepted) {
  e2e::helper h({"pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  for (const char* format : {"%c", "%c%c%c%c", "%x %X %c", "%A %B %c"}) {
    SCOPED_TRACE(format);
    e2e::run_options o;
    o.env = {"LC_ALL=C"};
    e2e::run_result r =
        e2e::run_vexa({"-r", std::string("0m") + format, "-p", h.pid_text(), "-n", "-P"}, o);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_FALSE(e2e::rows_of(e2e::parse_columns(r.out), h.pid()).empty()) << r.out;
  }
}

}  // namespace

namespace {

// A UID without a login: the warning used to come twice per listed file
// (46 lines for one process). Now once per UID per run, in every output form.
TEST(ResultsE2e, MissingLoginWarnedOncePerUid) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root to start helpers as another user";
  int uid = -1;
  for (int u = 390000000; u < 390000100; ++u)
    if (getpwuid(u) == nullptr) {
      uid = u;
      break;
    }
  if (uid < 0) GTEST_SKIP() << "every UID tried has a password entry";
  e2e::run_options as;
  as.uid = uid;
  e2e::helper a({"5*pipe", "eventfd"}, as);
  ASSERT_TRUE(a.ok()) << a.error();
  e2e::helper b({"pipe"}, as);
  ASSERT_TRUE(b.ok()) << b.error();
  const std::string pids = a.pid_text() + "," + b.pid_text();
  const std::string warning = "vexa: no pwd entry for UID " + std::to_string(uid) + "\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-n", "-p", pids}, {"-n", "-F", "puLn", "-p", pids}}) {
    SCOPED_TRACE(args[1]);
    e2e::run_result r = e2e::run_vexa(args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(warning, r.err);
    EXPECT_GE(e2e::lines(r.out).size(), 12u) << r.out;
  }
}

}  // namespace

namespace {

// UTF-8 of one code point below U+10000.
std::string utf8(unsigned cp) {
  std::string s;
  if (cp < 0x800) {
    s += static_cast<char>(0xc0 | (cp >> 6));
  } else {
    s += static_cast<char>(0xe0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  }
  s += static_cast<char>(0x80 | (cp & 0x3f));
  return s;
}

// The escaped form of every byte of a text.
std::string escaped_bytes(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  }
  return out;
}

// Bidirectional and invisible format characters are printable to the
// locale, so "bidi-<U+202E>gnp.exe" reached a terminal as "bidi-exe.png".
// They are escaped in every output form; other printable characters are not.
TEST(ResultsE2e, BidirectionalControlsAreEscaped) {
  const unsigned controls[] = {0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066,
                               0x2067, 0x2068, 0x2069, 0x200e, 0x200f, 0x061c};
  e2e::tmpdir dir;
  std::vector<std::string> items;
  for (unsigned cp : controls)
    items.push_back("file,mode=r,create,path=" + dir.path("bidi-" + utf8(cp) + "gnp.\xc3\xa9xe"));
  items.push_back("unix,path=" + dir.path("s" + utf8(0x202e) + "kcos"));
  e2e::helper h(items);
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_options o;
  o.env = {"LC_ALL=C.UTF-8"};
  struct Form {
    std::vector<std::string> args;
    bool fields;
    char term;
  };
  const Form forms[] = {
      {{}, false, '\n'}, {{"-F", "pfn"}, true, '\n'}, {{"-F", "0pfn"}, true, '\0'}};
  for (const Form& form : forms) {
    std::vector<std::string> args = {"-n", "-P", "-p", h.pid_text()};
    args.insert(args.end(), form.args.begin(), form.args.end());
    SCOPED_TRACE(args.back());
    e2e::run_result r = e2e::run_vexa(args, o);
    ASSERT_EQ(0, r.status) << r.err;
    for (size_t i = 0; i < items.size(); ++i) {
      unsigned cp = i < std::size(controls) ? controls[i] : 0x202e;
      SCOPED_TRACE(cp);
      EXPECT_EQ(std::string::npos, r.out.find(utf8(cp)));
      std::string name = h[i].path();
      std::string shown = name.substr(0, name.find(utf8(cp))) + escaped_bytes(utf8(cp)) +
                          name.substr(name.find(utf8(cp)) + utf8(cp).size());
      if (!form.fields) {
        std::map<int, e2e::row> rows = e2e::rows_by_fd(r.out, h.pid());
        ASSERT_EQ(1u, rows.count(h[i].fd())) << r.out;
        EXPECT_EQ(0u, rows[h[i].fd()].at("NAME").rfind(shown, 0)) << rows[h[i].fd()].at("NAME");
      } else {
        std::vector<e2e::field_proc> procs = e2e::parse_fields(r.out, form.term);
        ASSERT_EQ(1u, procs.size());
        bool found = false;
        for (const e2e::field_file& f : procs[0].files)
          if (f.get('f') == std::to_string(h[i].fd())) found = f.get('n').rfind(shown, 0) == 0;
        EXPECT_TRUE(found) << shown;
      }
    }
  }
}

}  // namespace

namespace {

// Where a run's standard output goes; empty_proc also hides /proc under an
// empty tmpfs (output to /dev/null).
enum class sink { dev_full, full_tmpfs, closed_pipe, empty_proc };

struct sink_result {
  int status = -1;  // exit code, or 128 + signal
  std::string err;
  bool skipped = false;
};

// Runs vexa with its standard output on the sink: /dev/full, a file on a
// one-page tmpfs mounted in a mount namespace of the child's own (gone with
// it), or a pipe whose reading end is already closed.
sink_result run_into(sink kind, const std::string& dir, const std::vector<std::string>& args) {
  sink_result res;
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return res;
  int out_pipe[2] = {-1, -1};
  if (kind == sink::closed_pipe && pipe(out_pipe) != 0) return res;
  if (kind == sink::closed_pipe) close(out_pipe[0]);
  pid_t pid = fork();
  if (pid == 0) {
    int out = -1;
    if (kind == sink::dev_full) {
      out = open("/dev/full", O_WRONLY);
    } else if (kind == sink::full_tmpfs) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", dir.c_str(), "tmpfs", 0, "size=4k") != 0)
        _exit(99);
      out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (kind == sink::empty_proc) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", "/proc", "tmpfs", 0, "size=4k") != 0)
        _exit(99);
      out = open("/dev/null", O_WRONLY);
    } else {
      out = out_pipe[1];
    }
    if (out < 0) _exit(98);
    dup2(out, 1);
    dup2(err_pipe[1], 2);
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv = {const_cast<char*>("vexa")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(e2e::vexa_path(), argv.data());
    _exit(97);
  }
  close(err_pipe[1]);
  if (kind == sink::closed_pipe) close(out_pipe[1]);
  // A run that does not end within 30 s (repeat mode writing on and on) is
  // killed and fails the test.
  char buf[4096];
  for (int waited = 0;;) {
    struct pollfd p = {err_pipe[0], POLLIN, 0};
    int ready = poll(&p, 1, 1000);
    if (ready == 0) {
      if (++waited < 30) continue;
      ADD_FAILURE() << "vexa did not end within 30 s";
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    res.err.append(buf, static_cast<size_t>(n));
  }
  close(err_pipe[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  res.skipped = res.status == 99;
  return res;
}

// A write that fails for want of space used to be reported as success:
// exit 0, no message. A closed pipe still ends the run quietly by SIGPIPE.
TEST(ResultsE2e, WriteErrorsAreReported) {
  e2e::helper h({"300*pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::tmpdir dir;
  struct Case {
    const char* name;
    sink kind;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string enospc = "vexa: write error: " + std::string(strerror(ENOSPC)) + "\n";
  const Case cases[] = {
      {"dev/full", sink::dev_full, {"-n", "-P", "-p", h.pid_text()}, 1, enospc},
      {"dev/full fields", sink::dev_full, {"-n", "-P", "-F", "-p", h.pid_text()}, 1, enospc},
      {"dev/full terse", sink::dev_full, {"-t", "-p", h.pid_text()}, 1, enospc},
      {"dev/full repeat", sink::dev_full, {"-n", "-P", "-r", "1", "-p", h.pid_text()}, 1, enospc},
      {"full tmpfs", sink::full_tmpfs, {"-n", "-P", "-p", h.pid_text()}, 1, enospc},
      {"closed pipe", sink::closed_pipe, {"-n", "-P", "-p", h.pid_text()}, 128 + SIGPIPE, ""},
  };
  bool no_namespace = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_result r = run_into(c.kind, dir.path(), c.args);
    if (r.skipped) {
      no_namespace = true;
      continue;
    }
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
  }
  if (no_namespace) GTEST_SKIP() << "a tmpfs in a private mount namespace is not permitted here";
}

}  // namespace

namespace {

// With no process directories under /proc -i exited 1 without a word.
// Runs that read the mount table first fail on it; the rest must say that
// no process could be read.
TEST(ResultsE2e, EmptyProcIsAFailure) {
  if (e2e::address_sanitizer())
    GTEST_SKIP() << "the address sanitizer's runtime in vexa needs the /proc this test takes away";
  const std::string no_process = "vexa: no process could be read from /proc\n";
  const std::string no_mounts =
      "vexa: can't fopen(/proc/mounts, \"r\"): No such file or directory\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-i", "-n", "-P"}, no_process},
      {{"-i", "-t"}, no_process},
      {{"-i", "-n", "-P", "-r", "1"}, no_process},
      {{"-n", "-P"}, no_mounts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    sink_result r = run_into(sink::empty_proc, "", c.args);
    if (r.skipped)
      GTEST_SKIP() << "a tmpfs over /proc in a private mount namespace is not permitted here";
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.err, r.err);
  }
}

}  // namespace

namespace {

// UNIX socket paths were cut at the first blank or colon, and naming such a
// socket's path selected nothing.
TEST(ResultsE2e, UnixSocketPathsKeepBlanksAndColons) {
  e2e::tmpdir dir;
  const std::string path = dir.path("my sock:1.sock");
  const std::string abstract = "abs name:x\ty";
  e2e::helper h({"unix,listen,path=" + path, "unix-abstract,name=" + abstract});
  ASSERT_TRUE(h.ok()) << h.error();
  const int bound = h[0].fd(), hidden = h[1].fd();
  // In the listing, column and field output.
  e2e::run_result c = e2e::run_vexa({"-n", "-P", "-p", h.pid_text()});
  ASSERT_EQ(0, c.status) << c.err;
  std::map<int, e2e::row> rows = e2e::rows_by_fd(c.out, h.pid());
  ASSERT_EQ(1u, rows.count(bound)) << c.out;
  ASSERT_EQ(1u, rows.count(hidden)) << c.out;
  EXPECT_EQ(path, rows[bound].at("NAME"));
  EXPECT_EQ("@abs name:x\\ty", rows[hidden].at("NAME"));
  e2e::run_result f = e2e::run_vexa({"-n", "-P", "-F", "fn", "-p", h.pid_text()});
  ASSERT_EQ(0, f.status) << f.err;
  std::vector<e2e::field_proc> procs = e2e::parse_fields(f.out);
  ASSERT_EQ(1u, procs.size());
  int seen = 0;
  for (const e2e::field_file& file : procs[0].files) {
    if (file.get('f') == std::to_string(bound) && file.get('n') == path) ++seen;
    if (file.get('f') == std::to_string(hidden) && file.get('n') == "@abs name:x\\ty") ++seen;
  }
  EXPECT_EQ(2, seen) << f.out;
  // Naming the socket file selects the socket bound to it.
  e2e::run_result n = e2e::run_vexa({"-n", "-P", "-a", "-p", h.pid_text(), path});
  ASSERT_EQ(0, n.status) << n.err;
  rows = e2e::rows_by_fd(n.out, h.pid());
  EXPECT_EQ(1u, rows.count(bound)) << n.out;
  EXPECT_EQ(1u, rows.size()) << n.out;
}

}  // namespace

namespace {

// Lock characters by descriptor, from -F fl output of one process.
std::map<int, std::string> locks_by_fd(const std::string& out, pid_t pid) {
  std::map<int, std::string> locks;
  for (const e2e::field_proc& p : e2e::parse_fields(out))
    if (p.get('p') == std::to_string(pid))
      for (const e2e::field_file& f : p.files)
        if (!f.get('f').empty() && isdigit(static_cast<unsigned char>(f.get('f')[0])))
          locks[std::stoi(f.get('f'))] = f.get('l');
  return locks;
}

// flock and open-file-description locks belong to an open file: an OFD
// lock (PID -1 in /proc/locks) showed on no descriptor, an flock showed on
// every open of the file in the locking process and on none in a forked
// child sharing it. POSIX locks keep the process-and-file rule.
TEST(ResultsE2e, LocksShownOnTheDescriptorsHoldingThem) {
  e2e::tmpdir dir;
  e2e::helper h({"flock,type=ex,path=" + dir.path("flocked"),       // 0
                 "dup2,to=60",                                      // 1: same open file
                 "file,mode=r,path=" + dir.path("flocked"),         // 2: second open
                 "lock,type=w,len=10,ofd,path=" + dir.path("ofd"),  // 3
                 "dup2,to=61",                                      // 4: same open file
                 "file,mode=r,path=" + dir.path("ofd"),             // 5: second open
                 "lock,type=r,path=" + dir.path("posix"),           // 6: POSIX
                 "file,mode=r,path=" + dir.path("posix"),           // 7: same process
                 "fork"});
  ASSERT_TRUE(h.ok()) << h.error();
  std::string child = h.find("fork")->get("pid");
  ASSERT_FALSE(child.empty());
  struct Case {
    size_t item;
    const char* parent;
    const char* child;  // a forked child shares the open files, not POSIX locks
  };
  const Case cases[] = {
      {0, "W", "W"}, {1, "W", "W"}, {2, " ", " "}, {3, "w", "w"},
      {4, "w", "w"}, {5, " ", " "}, {6, "R", " "}, {7, "R", " "},
  };
  e2e::run_result r = e2e::run_vexa({"-n", "-P", "-F", "fl", "-p", h.pid_text() + "," + child});
  ASSERT_EQ(0, r.status) << r.err;
  std::map<int, std::string> parent = locks_by_fd(r.out, h.pid());
  std::map<int, std::string> forked = locks_by_fd(r.out, std::stoi(child));
  for (const Case& c : cases) {
    int fd = h[c.item].fd();
    SCOPED_TRACE(h[c.item].line);
    ASSERT_EQ(1u, parent.count(fd)) << r.out;
    ASSERT_EQ(1u, forked.count(fd)) << r.out;
    EXPECT_EQ(c.parent, parent[fd]);
    EXPECT_EQ(c.child, forked[fd]);
  }
}

}  // namespace

namespace {

struct resolver_run {
  std::string skip;  // why the setting could not be made, or empty
  int status = -1;
  long ms = 0;
  int queries = 0;
  std::string out, err;
};

// Brings the loopback interface of the current network namespace up.
bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// In a child with a network and mount namespace of its own: a resolver on
// 127.0.0.1:53 that takes queries and never answers, named by the resolver
// configuration bound over the real one (with an empty hosts file, so that
// every address goes to it), a helper holding TCP pairs on 127.0.0.2 to
// 127.0.0.4, and one run of vexa on that helper with args. Nothing can
// leave the machine: the namespace has only its loopback interface.
resolver_run run_with_silent_resolver(const std::string& dir,
                                      const std::vector<std::string>& args) {
  resolver_run res;
  int report[2];
  if (pipe(report) != 0) {
    res.skip = "no pipe";
    return res;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    auto send = [&](const std::string& text) {
      size_t done = 0;
      while (done < text.size()) {
        ssize_t n = write(report[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      _exit(0);
    };
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !loopback_up())
      send("SKIP no private network and mount namespace here");
    const std::pair<std::string, std::string> files[] = {
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"},
        {"/etc/hosts", ""},
        {"/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\nservices: files\n"},
    };
    for (const auto& [target, text] : files) {
      std::string source = dir + "/" + target.substr(5);
      FILE* f = fopen(source.c_str(), "w");
      if (!f) send("SKIP cannot write " + source);
      fputs(text.c_str(), f);
      fclose(f);
      if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        send("SKIP cannot bind a file over " + target);
    }
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(53);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
      send("SKIP cannot bind 127.0.0.1:53");
    std::string result;
    {
      e2e::helper h(
          {"tcp-pair,addr=127.0.0.2", "tcp-pair,addr=127.0.0.3", "tcp-pair,addr=127.0.0.4"});
      if (!h.ok()) send("FAIL helper: " + h.error());
      std::vector<std::string> all = args;
      all.insert(all.end(), {"-a", "-p", h.pid_text()});
      struct timespec t0, t1;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      e2e::run_result r = e2e::run_vexa(all);
      clock_gettime(CLOCK_MONOTONIC, &t1);
      long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
      int queries = 0;
      char buf[512];
      while (recv(udp, buf, sizeof buf, 0) > 0) ++queries;
      result = "RAN " + std::to_string(r.status) + " " + std::to_string(ms) + " " +
               std::to_string(queries) + " " + std::to_string(r.out.size()) + "\n" + r.out + r.err;
    }
    send(result);
  }
  close(report[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (text.rfind("SKIP ", 0) == 0) {
    res.skip = text.substr(5);
  } else if (text.rfind("RAN ", 0) == 0) {
    size_t nl = text.find('\n');
    size_t out_size = 0;
    sscanf(text.c_str(), "RAN %d %ld %d %zu", &res.status, &res.ms, &res.queries, &out_size);
    res.out = text.substr(nl + 1, out_size);
    res.err = text.substr(nl + 1 + out_size);
  } else {
    ADD_FAILURE() << "the resolver run failed: " << text;
  }
  return res;
}

// A resolver that never answers made every distinct address cost the
// resolver's whole time-out (10 s each here) and -S did not bound it. Now
// a look-up ends within the -S time, the address shows as a number, one
// warning says so, and the resolver is not asked again.
TEST(ResultsE2e, SilentResolverIsBoundedByTheTimeOut) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
  e2e::tmpdir dir;
  resolver_run r = run_with_silent_resolver(dir.path(), {"-i", "-P", "-S", "2"});
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  if (r.queries == 0) GTEST_SKIP() << "the resolver was not asked: host look-ups bypass DNS here";
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_LT(r.ms, 8000) << "three addresses, each bounded by -S 2";
  EXPECT_EQ(
      "vexa: WARNING: no answer from the host name resolver in 2 seconds; addresses are shown as "
      "numbers\n",
      r.err);
  std::vector<e2e::row> rows = e2e::parse_columns(r.out);
  EXPECT_EQ(6u, rows.size()) << r.out;
  for (const e2e::row& row : rows) {
    const std::string& name = row.at("NAME");
    EXPECT_EQ(0u, name.rfind("127.0.0.", 0)) << name;
    EXPECT_NE(std::string::npos, name.find("->127.0.0.")) << name;
  }
}

}  // namespace
