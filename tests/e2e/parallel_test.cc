// End to end: processes collected on several workers give exactly the bytes
// one worker gives (listing, field output, diagnostics and status),
// processes that vanish while the workers read them leave neither torn nor
// repeated records, and field output streams: a process is written while a
// later one is still being collected.
#include <ctype.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <regex>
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

// Runs args at each worker count and expects the status, standard error
// and standard output of the one-worker run one.
void expect_same_at_workers(const std::vector<std::string>& args, const e2e::run_result& one,
                            std::initializer_list<int> counts) {
  for (int workers : counts) {
    SCOPED_TRACE(workers);
    e2e::run_result many = run_with_workers(args, workers);
    EXPECT_EQ(one.status, many.status);
    EXPECT_TRUE(one.err == many.err) << "standard error: " << first_difference(one.err, many.err);
    EXPECT_TRUE(one.out == many.out)
        << "standard output: " << first_difference(one.out, many.out);
  }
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
    expect_same_at_workers(args, one, {2, 3, 7, 16});
  }
}

// The column listing of a pass with more lines than one round of the
// workers' shares is measured and formatted on the workers: its bytes, its
// warnings (a user without a password entry, warned about once where the
// first of its processes is listed, in listing order, not UID order) and
// its status are those of one worker.
TEST(ParallelE2E, ColumnListingOnWorkersGivesTheBytesOfOne) {
  constexpr int holders = 6, per_holder = 1500;
  struct rlimit fds;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &fds));
  if (fds.rlim_max != RLIM_INFINITY && fds.rlim_max < per_holder + 64)
    GTEST_SKIP() << "the descriptor limit " << fds.rlim_max << " is below " << per_holder + 64;
  e2e::tmpdir dir;
  dir.write("shared", std::string(8192, 'x'));
  struct rlimit raised = fds;
  raised.rlim_cur = per_holder + 64;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  std::vector<std::unique_ptr<e2e::helper>> held;
  std::vector<std::string> pids;
  for (int i = 0; i < holders; i++) {
    std::vector<std::string> items = harness_items(dir, i);
    items.push_back("dups,count=" + std::to_string(per_holder));
    held.push_back(std::make_unique<e2e::helper>(items));
    if (!held.back()->ok()) break;
    pids.push_back(held.back()->pid_text());
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &fds));
  ASSERT_TRUE(held.back()->ok()) << held.back()->error();
  // Users without a password entry, started in an order that is not theirs.
  std::vector<int> nameless;
  for (int uid = 54321; uid < 54400 && nameless.size() < 3; uid++)
    if (!getpwuid(static_cast<uid_t>(uid))) nameless.push_back(uid);
  if (!e2e::can_setuid() || nameless.size() < 3) nameless.clear();
  if (!nameless.empty()) {
    for (int uid : {nameless[2], nameless[0], nameless[1], nameless[0]}) {
      e2e::run_options o;
      o.uid = uid;
      held.push_back(
          std::make_unique<e2e::helper>(std::vector<std::string>{"pipe", "dups,count=300"}, o));
      ASSERT_TRUE(held.back()->ok()) << held.back()->error();
      pids.push_back(held.back()->pid_text());
    }
  }
  const std::string list = join(pids, ",");
  const std::vector<std::vector<std::string>> cases = {
      {"-n", "-P", "-p", list},
      {"-n", "-P", "-l", "-p", list},
      {"-n", "-P", "+c", "0", "-o", "3", "+L", "-R", "-g", "+fg", "-p", list},
      {"-n", "-P", "-s", "-T", "-p", list},
      {"-n", "-P", "-a", "-K", "-p", list},
      {"-n", "-P", "-V", "-p", list + ",2147483646"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(join(args, " ").substr(0, 80));
    e2e::run_result one = run_with_workers(args, 1);
    EXPECT_GT(e2e::lines(one.out).size(), static_cast<size_t>(holders * per_holder));
    // The nameless users' helpers have no task for -a -K to list; -l
    // shows UIDs without a look-up.
    bool listed_by_name = std::find(args.begin(), args.end(), "-K") == args.end();
    bool numeric = std::find(args.begin(), args.end(), "-l") != args.end();
    for (int uid : nameless) {
      if (!listed_by_name) break;
      const std::string warning = "vexa: no pwd entry for UID " + std::to_string(uid) + "\n";
      size_t at = one.err.find(warning);
      bool warned = at != std::string::npos;
      EXPECT_EQ(!numeric, warned) << one.err;
      if (warned) {
        EXPECT_EQ(std::string::npos, one.err.find(warning, at + 1)) << one.err;
      }
    }
    expect_same_at_workers(args, one, {2, 4, 15});
  }
}

// Makes short-lived processes named name (each exits at once, reaped at
// once) and keeps one long-lived one of that name, until it is killed.
// Forked before any thread of this process exists in it.
// Returns once the churner and its long-lived child carry the name, so
// that the first listing finds them.
pid_t start_churn(const std::string& name) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    char c;
    ssize_t got = pid > 0 ? read(ready[0], &c, 1) : 0;
    close(ready[0]);
    return got == 1 ? pid : -1;
  }
  close(ready[0]);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_NAME, name.c_str());
  pid_t keeper = fork();
  if (keeper == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  if (write(ready[1], "r", 1) != 1) _exit(1);
  close(ready[1]);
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

// vexa under a limit on its address space (sh's ulimit -v, in KB), with
// the given number of workers.
e2e::run_result run_limited(long kb, int workers, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"-c", "ulimit -v " + std::to_string(kb) + " && exec \"$0\" \"$@\"",
                                e2e::vexa_path()};
  a.insert(a.end(), args.begin(), args.end());
  e2e::run_options o;
  o.env = {"VEXA_WORKERS=" + std::to_string(workers), "LC_ALL=C"};
  return e2e::run_program("/bin/sh", a, o);
}

// Sixteen workers list under a limit on the address space where one
// worker does (their allocator arenas and stacks are kept small), and when
// memory does run out, the run ends with one whole fatal line, however many
// workers met the failure.
TEST(WorkerMemoryE2E, SixteenWorkersWithinTheMemoryOfOne) {
  if (e2e::address_sanitizer() || getenv("VEXA_TEST_BINARY") != nullptr)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
  e2e::helper h({"file,mode=r,path=/dev/null"});
  ASSERT_TRUE(h.ok()) << h.error();
  const std::vector<std::string> args = {"-n", "-P", "-p", h.pid_text()};
  constexpr long limit_kb = 64 * 1024;
  e2e::run_result one = run_limited(limit_kb, 1, args);
  if (one.status != 0) GTEST_SKIP() << "one worker cannot list under 64 MB here: " << one.err;
  e2e::run_result many = run_limited(limit_kb, 16, args);
  EXPECT_EQ(0, many.status) << many.err;
  EXPECT_EQ(one.out, many.out);
  EXPECT_EQ("", many.err);

  size_t failed = 0;
  for (long kb = 4096; kb <= 16384; kb += 256) {
    e2e::run_result r = run_limited(kb, 16, {"-n", "-P", "-w"});
    if (r.status != 1) continue;
    SCOPED_TRACE(kb);
    failed++;
    std::vector<std::string> lines = e2e::lines(r.err);
    // One message; the dev_ch message's fixed text ends its line, and the
    // text it could not copy follows on a line of its own.
    bool text_follows =
        lines.size() == 2 && lines[0].find(": no more dev_ch space at PID ") != std::string::npos;
    ASSERT_EQ(text_follows ? 2u : 1u, lines.size()) << r.err;
    EXPECT_EQ(0u, lines[0].find("vexa: ")) << r.err;
    EXPECT_EQ(std::string::npos, lines[0].find("vexa: ", 1)) << r.err;
    if (text_follows) {
      EXPECT_EQ(std::string::npos, lines[1].find("vexa: ")) << r.err;
    }
  }
  EXPECT_LT(0u, failed) << "no limit made the run fail";
}

// Eight processes of 4,000 descriptors each: workers that collect them
// at once need many times the memory of one. Under limits on the address
// space from where one worker lists them up to where every worker count
// does, a pass whose worker runs out of memory is tried again on fewer
// workers, then on one thread: every run either lists exactly what an
// unlimited run lists (each process once, in every form, streamed or not)
// or ends with one whole fatal line, what it had written before a prefix
// of the listing. The last thread, short of memory where a run on one
// thread alone would not be (the workers' memory stays taken), may show a
// process's descriptors as a directory that could not be opened, with the
// system's "Cannot allocate memory" note, as a one-thread run does.
TEST(WorkerMemoryE2E, PassRetriedOnFewerWorkersWhenMemoryRunsOut) {
  if (e2e::address_sanitizer() || getenv("VEXA_TEST_BINARY") != nullptr)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under ulimit -v";
  constexpr int holders = 8, per_holder = 4000;
  struct rlimit fds;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &fds));
  if (fds.rlim_max != RLIM_INFINITY && fds.rlim_max < per_holder + 64)
    GTEST_SKIP() << "the descriptor limit " << fds.rlim_max << " is below " << per_holder + 64;
  struct rlimit raised = fds;
  raised.rlim_cur = per_holder + 64;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  std::vector<std::unique_ptr<e2e::helper>> held;
  std::string pids;
  for (int i = 0; i < holders; i++) {
    held.push_back(
        std::make_unique<e2e::helper>(std::vector<std::string>{"dups,count=" + std::to_string(per_holder)}));
    ASSERT_TRUE(held.back()->ok()) << held.back()->error();
    pids += (i ? "," : "") + held.back()->pid_text();
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &fds));
  struct Form {
    const char* name;
    std::vector<std::string> args;
  };
  const Form forms[] = {
      {"-F pcfn", {"-F", "pcfn"}}, {"--json", {"--json"}}, {"columns", {}}};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::vector<std::string> args = {"-n", "-P", "-p", pids};
    args.insert(args.end(), form.args.begin(), form.args.end());
    e2e::run_result want = run_limited(1 << 22, 1, args);
    ASSERT_EQ(0, want.status) << want.err;
    ASSERT_LT(static_cast<size_t>(holders * per_holder), e2e::lines(want.out).size());
    for (int workers : {4, 8, 16}) {
      std::string table;
      int listed = 0;
      for (long mb : {10, 14, 20, 28}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(mb) + " MB");
        e2e::run_result r = run_limited(mb * 1024, workers, args);
        table += " " + std::to_string(mb) + (r.status == 0 ? "+" : "-");
        if (form.args.size() == 2 && form.args[0] == "-F") {
          std::set<std::string> seen;
          for (const std::string& line : e2e::lines(r.out))
            if (line[0] == 'p') {
              EXPECT_TRUE(seen.insert(line).second) << line << " twice";
            }
        }
        if (r.status == 0) {
          listed++;
          EXPECT_EQ("", r.err);
          if (r.out != want.out && r.out.find("(opendir: Cannot allocate memory)") == std::string::npos) {
            std::vector<std::string> got = e2e::lines(r.out), all = e2e::lines(want.out);
            size_t i = 0;
            while (i < got.size() && i < all.size() && got[i] == all[i]) i++;
            ADD_FAILURE() << "the listing differs at line " << i + 1 << " of " << all.size()
                          << ": " << (i < got.size() ? got[i] : "(none)") << " for "
                          << (i < all.size() ? all[i] : "(none)");
          }
          continue;
        }
        EXPECT_EQ(1, r.status) << r.err;
        std::vector<std::string> lines = e2e::lines(r.err);
        bool text_follows = lines.size() == 2 &&
                            lines[0].find(": no more dev_ch space at PID ") != std::string::npos;
        ASSERT_EQ(text_follows ? 2u : 1u, lines.size()) << r.err;
        EXPECT_EQ(0u, lines[0].find("vexa: ")) << r.err;
        EXPECT_EQ(std::string::npos, lines[0].find("vexa: ", 1)) << r.err;
        EXPECT_EQ(0u, want.out.compare(0, r.out.size(), r.out))
            << "what was written before the fatal line is not the listing's start";
      }
      printf("%s, %d workers: listed (+) or ended (-) at%s MB\n", form.name, workers,
             table.c_str());
      EXPECT_LT(0, listed) << "no limit let " << workers << " workers list";
    }
  }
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

namespace {

// vexa's own entry in a listing of every process, run as a shell that
// prints its PID and becomes vexa: one text line per file ("mem" lines
// sorted, since the order of the mappings follows where the threads'
// stacks fell; the guard's pipes left out), the PID written as PID.
std::vector<std::string> own_entry(const std::vector<std::string>& args, int workers) {
  std::vector<std::string> sh = {"-c", "echo $$; exec \"$0\" \"$@\"", e2e::vexa_path()};
  sh.insert(sh.end(), args.begin(), args.end());
  e2e::run_options o;
  o.env = {"VEXA_WORKERS=" + std::to_string(workers)};
  e2e::run_result r = e2e::run_program("/bin/sh", sh, o);
  EXPECT_EQ(0, r.status) << r.err;
  size_t nl = r.out.find('\n');
  if (nl == std::string::npos) return {"no PID line"};
  std::string pid = r.out.substr(0, nl);
  // The PID wherever a name holds it (/proc/PID/fd, a run-time file).
  const std::regex own_pid("(^|[^0-9])" + pid + "(?![0-9])");
  std::vector<std::string> files, maps;
  for (const e2e::field_proc& p : e2e::parse_fields(r.out.substr(nl + 1))) {
    if (p.get('p') != pid) continue;
    for (const e2e::field_file& f : p.files) {
      std::string line;
      for (const auto& [id, value] : f.fields) line += std::string(1, id) + value + " ";
      line = std::regex_replace(line, own_pid, "$1PID");
      // The numbers of the directories it lists itself through follow
      // whether the guard's pipes came first.
      if (f.get('n') == "/proc/" + pid + "/fd" || f.get('n') == "/proc/" + pid + "/fdinfo")
        line = "f? " + line.substr(line.find(' ') + 1);
      // The guard's pipes to its child are there once any process needed a
      // guarded call, which depends on what else runs on the machine.
      std::string fd = f.get('f');
      bool guard_pipe = f.get('t') == "FIFO" && !fd.empty() && isdigit(fd[0]) && std::stoi(fd) > 2;
      if (guard_pipe) continue;
      (f.get('f') == "mem" ? maps : files).push_back(line);
    }
  }
  std::sort(maps.begin(), maps.end());
  files.insert(files.end(), maps.begin(), maps.end());
  return files;
}

}  // namespace

// vexa lists itself the same at one worker and at fifteen: no descriptor a
// worker or a table reader holds for a moment, and under -K (which lists
// the tasks of processes that have more than one) no worker thread as a
// task, so nothing at all.
TEST(ParallelE2E, OwnEntrySameAtEveryWorkerCount) {
  struct Case {
    std::vector<std::string> args;
    bool listed;
  };
  const Case cases[] = {
      {{"-n", "-P", "-F", "pfatn"}, true},
      {{"-n", "-P", "-K", "-F", "pKfatn"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args, " "));
    std::vector<std::string> one = own_entry(c.args, 1);
    EXPECT_EQ(c.listed, !one.empty());
    for (int attempt = 0; attempt < 3; attempt++) {
      std::vector<std::string> many = own_entry(c.args, 15);
      EXPECT_EQ(one, many);
    }
  }
}
