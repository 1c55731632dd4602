// End to end: processes collected on several workers give exactly the bytes
// one worker gives (listing, field output, diagnostics and status),
// processes that vanish while the workers read them leave neither torn nor
// repeated records, and field output streams: a process is written while a
// later one is still being collected.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// Where two outputs first part: the line number and both lines (NULs shown
// as \0), or "" when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
  if (a == b) return "";
  std::vector<std::string> la = e2e::lines(a), lb = e2e::lines(b);
  size_t i = 0;
  while (i < la.size() && i < lb.size() && la[i] == lb[i]) i++;
  auto shown = [](const std::vector<std::string>& l, size_t at) {
    if (at >= l.size()) return std::string("(end of output)");
    std::string t;
    for (char c : l[at]) t += c == '\0' ? std::string("\\0") : std::string(1, c);
    return "\"" + t + "\"";
  };
  if (i == la.size() && i == lb.size()) return "only the final line end differs";
  return "first difference at line " + std::to_string(i + 1) + " of " + std::to_string(la.size()) +
         "/" + std::to_string(lb.size()) + ":\n  one worker: " + shown(la, i) +
         "\n  many:       " + shown(lb, i);
}

e2e::run_result run_with_workers(const std::vector<std::string>& args, int workers) {
  e2e::run_options o;
  o.env = {"VEXA_WORKERS=" + std::to_string(workers)};
  return e2e::run_vexa(args, o);
}

// Items of one harness process: files of the test's own directory, pipes,
// sockets of each family, a mapping, a second thread, and its working
// directory in the test's directory, so that nothing another test does
// changes what it shows.
std::vector<std::string> harness_items(const e2e::tmpdir& dir, int i) {
  std::string n = std::to_string(i);
  return {"file,mode=rw,create,size=100,seek=7,path=" + dir.path("f" + n),
          "file,mode=r,path=" + dir.path("shared"),
          "dir,path=" + dir.path(""),
          "pipe",
          "eventfd",
          "unix-pair",
          "unix,listen,path=" + dir.path("s" + n),
          "tcp-pair,addr=127.0.0.1",
          "udp,addr=127.0.0.1",
          "mmap,path=" + dir.path("shared"),
          "threads,count=1",
          "chdir,path=" + dir.path("")};
}

TEST(ParallelE2E, ManyWorkersGiveTheBytesOfOne) {
  e2e::tmpdir dir;
  dir.write("shared", std::string(8192, 'x'));
  constexpr int harness_count = 24;
  std::vector<std::unique_ptr<e2e::helper>> procs;
  std::vector<std::string> pids;
  for (int i = 0; i < harness_count; i++) {
    procs.push_back(std::make_unique<e2e::helper>(harness_items(dir, i)));
    ASSERT_TRUE(procs.back()->ok()) << procs.back()->error();
    pids.push_back(procs.back()->pid_text());
  }
  const std::string list = join(pids, ",");
  // A PID that cannot exist, so that the not-located report has a line too.
  const std::string with_missing = list + ",2147483646";
  const std::vector<std::vector<std::string>> cases = {
      {"-n", "-P", "-p", list},
      {"-n", "-P", "-F", "-p", list},
      {"-n", "-P", "-F0", "-p", list},
      {"-n", "-P", "-o", "+L", "-R", "-g", "-p", list},
      {"-n", "-P", "-a", "-K", "-p", list},
      {"-n", "-P", "-a", "-i", "-p", list},
      {"-n", "-P", "-a", "-U", "-p", list},
      {"-n", "-P", "-a", "-p", list, dir.path("shared")},
      {"-n", "-P", "-t", "-p", list},
      {"-n", "-P", "-a", "-K", "-t", "-p", list},
      {"-n", "-P", "-a", "-K", "-F", "pcfnK", "-p", list},
      {"-n", "-P", "-V", "-p", with_missing},
      {"-n", "-P", "-V", "-F", "-p", with_missing},
      {"-n", "-P", "-V", "-t", "-p", with_missing},
      {"-n", "-P", "--json", "-p", list},
      {"-n", "-P", "-a", "-K", "--json", "-p", list},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(join(args, " ").substr(0, 80));
    e2e::run_result one = run_with_workers(args, 1);
    EXPECT_FALSE(one.out.empty());
    for (int workers : {2, 3, 7, 16}) {
      SCOPED_TRACE(workers);
      e2e::run_result many = run_with_workers(args, workers);
      EXPECT_EQ(one.status, many.status);
      EXPECT_TRUE(one.err == many.err) << "standard error: " << first_difference(one.err, many.err);
      EXPECT_TRUE(one.out == many.out)
          << "standard output: " << first_difference(one.out, many.out);
    }
  }
}

// Makes short-lived processes named name (each exits at once, reaped at
// once) and keeps one long-lived one of that name, until it is killed.
// Forked before any thread of this process exists in it.
pid_t start_churn(const std::string& name) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_NAME, name.c_str());
  pid_t keeper = fork();
  if (keeper == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  for (;;) {
    for (int i = 0; i < 20; i++) {
      pid_t c = fork();
      if (c == 0) _exit(0);
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    timespec pause_a_little = {0, 200000};
    nanosleep(&pause_a_little, nullptr);
  }
}

TEST(ParallelE2E, VanishingProcessesLeaveWholeRecordsOnce) {
  const std::string name = "vpar" + std::to_string(getpid() % 100000);
  pid_t churner = start_churn(name);
  ASSERT_GT(churner, 0);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(round);
    e2e::run_result r = run_with_workers({"-n", "-P", "-F", "pcfn", "-c", name}, 8);
    // The long-lived process of that name is always there.
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << "last line cut";
    std::set<std::string> seen;
    for (const e2e::field_proc& p : e2e::parse_fields(r.out)) {
      EXPECT_EQ(name, p.get('c'));
      EXPECT_TRUE(seen.insert(p.get('p')).second) << "process " << p.get('p') << " twice";
      for (const e2e::field_file& f : p.files) EXPECT_TRUE(f.has('f'));
    }
    EXPECT_FALSE(seen.empty());
  }
  kill(churner, SIGKILL);
  waitpid(churner, nullptr, 0);
}

#ifdef VEXA_HANGFS
const char* hangfs_path() { return VEXA_HANGFS; }
#else
const char* hangfs_path() { return nullptr; }
#endif

// A holder process keeps its working directory and two descriptors on a
// FUSE mount that stops answering (vexa_hangfs --hold); inside vexa_hangfs's
// mount namespace the mount is detached (the holder keeps its files, so
// vexa's start-up check of the mount table never reaches it), and vexa
// lists PID 1 and the holder (with -F or --json) onto a FIFO. PID 1's first
// line must arrive within 20 s, and then the output must stay open for 2 s
// while vexa is held in a stat of the holder's files (-O makes the stat vexa's own,
// the one the file system holds; -S 3 bounds each). vexa is killed
// afterwards either way.
TEST(ParallelE2E, FieldOutputStreamsWhileALaterProcessIsHeld) {
  if (hangfs_path() == nullptr) GTEST_SKIP() << "libfuse3 was not found when this was built";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse";
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  e2e::tmpdir dir;
  const std::string mnt = dir.path("mnt");
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0755));
  // PID 1 is listed before any holder; the holder's working directory and
  // two descriptors lie on the mount that stops answering. -O makes the
  // held stat vexa's own, the one the file system holds.
  const std::string script =
      "umount -l \"$1\" || { echo umount-failed; exit 9; }\n"
      "mkfifo \"$2\" || exit 9\n"
      "fifo=$2; shift 2\n"
      "\"$@\" > \"$fifo\" & v=$!\n"
      "exec 3< \"$fifo\"\n"
      "if ! IFS= read -r -t 20 first <&3; then echo no-first-line; kill -9 $v; exit 1; fi\n"
      "echo \"first=$first\"\n"
      "IFS= read -r -t 2 -d '' rest <&3; s=$?\n"
      "if [ $s -gt 128 ]; then echo held; else echo ended; fi\n"
      "kill -9 $v; wait $v; exit 0\n";
  struct Case {
    std::vector<std::string> form;
    std::string first;  // what the first line of PID 1 holds
  };
  const Case cases[] = {
      {{"-F", "pcfn"}, "first=p1\n"},
      {{"--json"}, "\"pid\":1,"},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (int workers : {1, 4}) {
      SCOPED_TRACE(c.form[0] + " workers " + std::to_string(workers));
      std::string n = std::to_string(run++);
      e2e::run_options o;
      o.timeout_seconds = 60;
      o.env = {"LC_ALL=C", "VEXA_WORKERS=" + std::to_string(workers)};
      std::vector<std::string> args = {"--hold",
                                       "--timeout=40",
                                       mnt,
                                       dir.path("log" + n),
                                       "--",
                                       "/bin/bash",
                                       "-c",
                                       script,
                                       "bash",
                                       mnt,
                                       dir.path("fifo" + n),
                                       e2e::vexa_path(),
                                       "-O",
                                       "-S",
                                       "3",
                                       "-n",
                                       "-P"};
      args.insert(args.end(), c.form.begin(), c.form.end());
      args.insert(args.end(), {"-p", "1", "-p", "@HOLDER@"});
      e2e::run_result r = e2e::run_program(hangfs_path(), args, o);
      if (r.status == 77) GTEST_SKIP() << "FUSE cannot be mounted here";
      EXPECT_EQ(0, r.status) << r.out << r.err;
      EXPECT_NE(std::string::npos, r.out.find(c.first)) << r.out << r.err;
      EXPECT_NE(std::string::npos, r.out.find("held\n")) << r.out << r.err;
    }
  }
}

}  // namespace
