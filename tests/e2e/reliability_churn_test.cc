// End to end: vexa lists the whole machine while processes and threads
// appear and vanish under it by the thousand. It must not crash, every line
// it prints must be whole and well formed, and the exit status must follow
// the rules.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// The churn processes' command name, unique to this test process: tests
// run in parallel, and a +r run selecting by name must not see another
// test's churn.
const std::string churn_name_text = "vchurn" + std::to_string(getpid());
const char* const churn_name = churn_name_text.c_str();

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Starts and ends short-lived processes (named vchurnPID, each opening a
// few descriptors and exiting at once, reaped a little later so that some
// are zombies) and short-lived threads, until stopped or until its time or
// process count runs out. A few longer-lived processes of the same name are
// replaced all the time, so that one always exists while the churn runs.
// Threads come and go in one more such process, which also keeps one
// thread for the churn's whole life.
//
// Every fork happens in a single-threaded process (a fork beside running
// threads can leave the child stuck on a lock another thread held, as
// sanitizer run-times show): a churn master forked from this process before
// anything else makes the processes, and the thread churner never forks.
class churn {
 public:
  churn(double max_seconds, long max_processes) : start_(now_seconds()) {
    void* shared =
        mmap(nullptr, sizeof(counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      ADD_FAILURE() << "mmap: " << strerror(errno);
      return;
    }
    counts_ = new (shared) counts{};
    int ctl[2];
    if (pipe(ctl) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    master_ = fork();
    if (master_ == 0) {
      if (dup2(ctl[0], 0) != 0) _exit(1);
      syscall(SYS_close_range, 3, ~0U, 0);
      run_master(counts_, max_seconds, max_processes);
      _exit(0);
    }
    close(ctl[0]);
    ctl_ = ctl[1];
    // The thread churner is known once the master has made it.
    while (counts_->tasker == 0 && master_ > 0 && waitpid(master_, nullptr, WNOHANG) == 0)
      sched_yield();
  }
  ~churn() {
    stop();
    if (counts_ != nullptr) munmap(counts_, sizeof(counts));
  }
  // Ends the churn now.
  void stop() {
    if (ctl_ >= 0) close(ctl_);
    ctl_ = -1;
    wait();
  }
  // Waits until the churn has ended (by itself, or after stop).
  void wait() {
    if (master_ > 0) waitpid(master_, nullptr, 0);
    master_ = -1;
  }
  pid_t tasker() const { return counts_ ? counts_->tasker.load() : -1; }
  long processes() const { return counts_ ? counts_->processes.load() : 0; }
  long threads() const { return counts_ ? counts_->threads.load() : 0; }
  double seconds() const {
    double end = counts_ != nullptr ? counts_->ended.load() : 0;
    return (end != 0 ? end : now_seconds()) - start_;
  }
  std::string report() const {
    char buf[160];
    snprintf(buf, sizeof buf, "%ld processes and %ld threads in %.1f s (%.0f processes/s)",
             processes(), threads(), seconds(), static_cast<double>(processes()) / seconds());
    return buf;
  }

 private:
  struct counts {
    std::atomic<long> processes{0};
    std::atomic<long> threads{0};
    std::atomic<pid_t> tasker{0};
    std::atomic<double> ended{0};  // monotonic time the master stopped
  };
  struct anchor {
    pid_t pid;
    int wfd;
  };

  // True once the test has closed the control pipe (standard input).
  static bool told_to_stop() {
    pollfd in = {0, POLLIN, 0};
    return poll(&in, 1, 0) != 0;
  }

  // A child that lives until its pipe closes; it keeps no other
  // descriptor. body runs in it (with the pipe as standard input) when
  // given, else it waits for the end of the pipe.
  static anchor long_lived(void (*body)(counts*), counts* c) {
    int p[2];
    if (pipe(p) != 0) return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
      if (dup2(p[0], 0) != 0) _exit(1);
      syscall(SYS_close_range, 3, ~0U, 0);
      prctl(PR_SET_NAME, churn_name);
      if (body != nullptr) {
        body(c);
      } else {
        char ch;
        while (read(0, &ch, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(p[0]);
    if (pid < 0) {
      close(p[1]);
      return {-1, -1};
    }
    return {pid, p[1]};
  }

  static void end_anchor(const anchor& a) {
    if (a.pid <= 0) return;
    close(a.wfd);
    waitpid(a.pid, nullptr, 0);
  }

  // The thread churner: four short threads at a time, and one that stays.
  static void churn_threads(counts* c) {
    pthread_t keeper;
    pthread_create(
        &keeper, nullptr,
        [](void*) -> void* {
          pause();
          return nullptr;
        },
        nullptr);
    while (!told_to_stop()) {
      pthread_t t[4];
      int made = 0;
      for (pthread_t& x : t)
        if (pthread_create(
                &x, nullptr,
                [](void*) -> void* {
                  for (int i = 0; i < 10; ++i) sched_yield();
                  return nullptr;
                },
                nullptr) == 0)
          ++made;
      for (int i = 0; i < made; ++i) pthread_join(t[i], nullptr);
      c->threads += made;
    }
  }

  static void run_master(counts* c, double max_seconds, long max_processes) {
    prctl(PR_SET_NAME, "vexa-churner");
    double start = now_seconds();
    anchor tasker = long_lived(churn_threads, c);
    c->tasker = tasker.pid > 0 ? tasker.pid : -1;
    std::deque<anchor> anchors;
    std::deque<pid_t> pending;
    for (int i = 0; i < 4; ++i) anchors.push_back(long_lived(nullptr, nullptr));
    while (!told_to_stop() && c->processes < max_processes && now_seconds() - start < max_seconds) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_NAME, churn_name);
        int fd = open("/dev/null", O_RDONLY);
        int p[2];
        if (pipe(p) == 0) close(p[1]);
        (void)fd;
        _exit(0);
      }
      if (pid > 0) {
        pending.push_back(pid);
        ++c->processes;
      }
      if (pending.size() > 32) {
        waitpid(pending.front(), nullptr, 0);
        pending.pop_front();
      }
      if (c->processes % 16 == 0) {
        anchors.push_back(long_lived(nullptr, nullptr));
        ++c->processes;
        end_anchor(anchors.front());
        anchors.pop_front();
      }
    }
    for (pid_t pid : pending) waitpid(pid, nullptr, 0);
    for (const anchor& a : anchors) end_anchor(a);
    end_anchor(tasker);
    c->ended = now_seconds();
  }

  double start_;
  counts* counts_ = nullptr;
  pid_t master_ = -1;
  int ctl_ = -1;
};

size_t count_lines(const std::string& out, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : e2e::lines(out)) n += l == line;
  return n;
}

// Column output: every pass starts with a header; every other line is a
// marker (when repeating) or a file line whose cells before NAME fill the
// header's width, with a number under PID. Returns the number of file
// lines; failures name the first bad line.
size_t check_columns(const std::string& out, bool repeat) {
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "last line cut";
  size_t files = 0, bad = 0;
  std::string header;
  size_t pid_edge = 0, node_edge = 0;
  for (const std::string& line : e2e::lines(out)) {
    if (line.rfind("COMMAND ", 0) == 0) {
      header = line;
      pid_edge = line.find(" PID ") + 4;
      node_edge = line.find(" NODE NAME") + 5;
      EXPECT_NE(std::string::npos, line.find(" NODE NAME")) << line;
      continue;
    }
    if (repeat && line == "=======") {
      header.clear();
      continue;
    }
    bool ok = !header.empty() && line.size() > node_edge && line[node_edge] == ' ' &&
              isdigit(static_cast<unsigned char>(line[pid_edge - 1])) && line[pid_edge] == ' ';
    if (!ok && bad++ == 0) ADD_FAILURE() << "malformed line: " << line << "\nunder: " << header;
    ++files;
  }
  EXPECT_EQ(0u, bad);
  return files;
}

// Field output: every line is one field with a known identifier; a process
// set begins with p and a PID, every file set of a process with f.
size_t check_fields(const std::string& out) {
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "last line cut";
  const std::string ids = "acdDfGiklLmnoPpgrRsStTuKL";
  size_t files = 0, bad = 0;
  bool in_proc = false;
  for (const std::string& line : e2e::lines(out)) {
    bool ok = !line.empty() && ids.find(line[0]) != std::string::npos;
    if (ok && line[0] == 'p') {
      ok = line.size() > 1 && line.find_first_not_of("0123456789", 1) == std::string::npos;
      in_proc = true;
    } else if (ok && line[0] == 'f') {
      ok = in_proc && line.size() > 1;
      ++files;
    } else if (ok && line[0] == 'm') {
      in_proc = false;
    } else if (ok) {
      ok = in_proc;
    }
    if (!ok && bad++ == 0) ADD_FAILURE() << "malformed field line: " << line;
  }
  EXPECT_EQ(0u, bad);
  return files;
}

// Diagnostics a listing may give while processes vanish: none but
// warnings (and the note on a user without a password entry, which another
// program on the machine may run as).
void expect_only_warnings(const std::string& err) {
  for (const std::string& line : e2e::lines(e2e::without_no_login_notes(err)))
    EXPECT_NE(std::string::npos, line.find(": WARNING")) << line;
}

TEST(ReliabilityChurn, SinglePassesWhileProcessesAndThreadsComeAndGo) {
  churn c(120, 1000000);
  struct Case {
    std::vector<std::string> args;
    bool fields;
  };
  const Case cases[] = {
      {{}, false},
      {{"-K", "-F", "pcfnK"}, true},
      {{"-K", "-p", std::to_string(c.tasker())}, false},
      {{"-c", churn_name, "-F", "pcfn"}, true},
  };
  // Rounds of every case until thousands of processes have come and gone
  // during the listings (at most ten rounds).
  for (int round = 0; round < 10 && (round == 0 || c.processes() < 5000); ++round) {
    for (const Case& k : cases) {
      std::string text;
      for (const std::string& a : k.args) text += a + " ";
      SCOPED_TRACE(text);
      e2e::run_result r = e2e::run_vexa(k.args);
      EXPECT_EQ(0, r.status) << r.err.substr(0, 2000);
      expect_only_warnings(r.err);
      size_t files = k.fields ? check_fields(r.out) : check_columns(r.out, false);
      EXPECT_LT(0u, files);
    }
    if (HasFailure()) break;
  }
  c.stop();
  EXPECT_LT(1000, c.processes()) << c.report();
  RecordProperty("churn", c.report());
  printf("churn: %s\n", c.report().c_str());
}

TEST(ReliabilityChurn, RepeatPassesEndWhenTheChurnEnds) {
  // +r 1 lists every second until a pass lists nothing: that is the first
  // pass after the churn has stopped, since one churn process always
  // exists until then. Some pass listed something, so the status is 0.
  struct Case {
    std::vector<std::string> args;
    bool fields;
  };
  const Case cases[] = {
      {{"+r", "1", "-c", churn_name}, false},
      {{"+r", "1", "-a", "-K", "-c", churn_name, "-F", "pcfnK"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args.back());
    churn c(3.5, 1000000);
    e2e::run_result r = e2e::run_vexa(k.args);
    c.wait();
    EXPECT_EQ(0, r.status) << r.err.substr(0, 2000);
    expect_only_warnings(r.err);
    size_t markers = k.fields ? count_lines(r.out, "m") : count_lines(r.out, "=======");
    EXPECT_LE(2u, markers) << "passes that listed something";
    size_t files = k.fields ? check_fields(r.out) : check_columns(r.out, true);
    EXPECT_LE(markers, files);
    // The rate depends on the machine (two CPUs under a sanitizer make
    // about fifty a second); a few dozen show that processes came and went
    // during the passes.
    EXPECT_LT(50, c.processes()) << c.report();
    printf("churn during %zu passes: %s\n", markers, c.report().c_str());
  }
  // A pass that never lists anything ends the run at once with status 1.
  e2e::run_result none = e2e::run_vexa({"+r", "1", "-c", "vexa-no-such"});
  EXPECT_EQ(1, none.status);
  EXPECT_EQ("", none.out);
}

}  // namespace
