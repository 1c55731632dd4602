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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

constexpr char churn_name[] = "vexa-churn";

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Starts and ends short-lived processes (named vexa-churn, each opening a
// few descriptors and exiting at once, reaped a little later so that some
// are zombies) and short-lived threads, until stopped or until its time or
// process count runs out. A few longer-lived processes of the same name are
// replaced all the time, so that one always exists while the churn runs.
// Threads come and go in this process and in one vexa-churn process, which
// also keeps one thread for the churn's whole life.
class churn {
 public:
  churn(double max_seconds, long max_processes)
      : limit_(max_seconds), max_processes_(max_processes), start_(now_seconds()) {
    void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) child_threads_ = new (shared) std::atomic<long>(0);
    tasker_ = task_anchor(child_threads_);
    procs_ = std::thread([this] { run_processes(); });
    tasks_ = std::thread([this] { run_threads(); });
  }
  ~churn() {
    stop();
    if (child_threads_ != nullptr) munmap(child_threads_, sizeof(std::atomic<long>));
  }
  void stop() {
    stop_ = true;
    if (procs_.joinable()) procs_.join();
    if (tasks_.joinable()) tasks_.join();
    if (tasker_.pid > 0) end_anchor(tasker_);
    tasker_.pid = -1;
    if (end_ == 0) end_ = now_seconds();
  }
  // Waits until the churn has ended by itself.
  void wait() {
    if (procs_.joinable()) procs_.join();
    stop();
  }
  long processes() const { return processes_; }
  long threads() const { return threads_ + (child_threads_ ? child_threads_->load() : 0); }
  double seconds() const {
    double end = end_;
    return (end != 0 ? end : now_seconds()) - start_;
  }
  std::string report() const {
    char buf[160];
    snprintf(buf, sizeof buf, "%ld processes and %ld threads in %.1f s (%.0f processes/s)",
             processes(), threads(), seconds(), processes() / seconds());
    return buf;
  }

 private:
  struct anchor {
    pid_t pid;
    int wfd;
  };

  bool over() const {
    return stop_ || processes_ >= max_processes_ || now_seconds() - start_ > limit_;
  }

  // Only async-signal-safe calls happen in the children: this process has
  // other threads.
  static pid_t short_lived() {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, churn_name);
      int fd = open("/dev/null", O_RDONLY);
      int p[2];
      if (pipe(p) == 0) close(p[1]);
      (void)fd;
      _exit(0);
    }
    return pid;
  }

  // A child that lives until its pipe closes; it keeps no other descriptor,
  // so it holds no pipe of a vexa run open.
  static anchor long_lived() {
    int p[2];
    if (pipe(p) != 0) return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
      if (dup2(p[0], 0) != 0) _exit(1);
      syscall(SYS_close_range, 3, ~0U, 0);
      prctl(PR_SET_NAME, churn_name);
      char c;
      while (read(0, &c, 1) > 0) {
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

  static void* churn_threads(std::atomic<long>* count, bool (*done)()) {
    while (!done()) {
      pthread_t t[4];
      int made = 0;
      for (pthread_t& x : t)
        if (pthread_create(&x, nullptr, [](void*) -> void* {
              for (int i = 0; i < 10; ++i) sched_yield();
              return nullptr;
            }, nullptr) == 0)
          ++made;
      for (int i = 0; i < made; ++i) pthread_join(t[i], nullptr);
      if (count != nullptr) *count += made;
    }
    return nullptr;
  }

  // The vexa-churn process whose threads come and go; it ends when its
  // pipe closes, keeping one thread of its own to the end.
  static anchor task_anchor(std::atomic<long>* count) {
    int p[2];
    if (pipe(p) != 0) return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
      if (dup2(p[0], 0) != 0) _exit(1);
      syscall(SYS_close_range, 3, ~0U, 0);
      prctl(PR_SET_NAME, churn_name);
      pthread_t keeper;
      pthread_create(&keeper, nullptr, [](void*) -> void* {
        pause();
        return nullptr;
      }, nullptr);
      churn_threads(count, [] {
        pollfd in = {0, POLLIN, 0};
        return poll(&in, 1, 0) != 0;
      });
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
    close(a.wfd);
    waitpid(a.pid, nullptr, 0);
  }

  void run_processes() {
    std::deque<anchor> anchors;
    std::deque<pid_t> pending;
    for (int i = 0; i < 4; ++i) anchors.push_back(long_lived());
    while (!over()) {
      pid_t pid = short_lived();
      if (pid > 0) {
        pending.push_back(pid);
        ++processes_;
      }
      if (pending.size() > 32) {
        waitpid(pending.front(), nullptr, 0);
        pending.pop_front();
      }
      if (processes_ % 16 == 0) {
        anchors.push_back(long_lived());
        ++processes_;
        end_anchor(anchors.front());
        anchors.pop_front();
      }
    }
    for (pid_t pid : pending) waitpid(pid, nullptr, 0);
    for (const anchor& a : anchors) end_anchor(a);
    if (tasker_.pid > 0) end_anchor(tasker_);
    tasker_.pid = -1;
    stop_ = true;
    end_ = now_seconds();
  }

  void run_threads() {
    while (!over()) {
      pthread_t t[4];
      int made = 0;
      for (pthread_t& x : t)
        if (pthread_create(&x, nullptr, [](void*) -> void* {
              for (int i = 0; i < 10; ++i) sched_yield();
              return nullptr;
            }, nullptr) == 0)
          ++made;
      for (int i = 0; i < made; ++i) pthread_join(t[i], nullptr);
      threads_ += made;
    }
  }

  double limit_;
  long max_processes_;
  double start_;
  std::atomic<bool> stop_{false};
  std::atomic<long> processes_{0};
  std::atomic<long> threads_{0};
  std::atomic<double> end_{0};
  std::atomic<long>* child_threads_ = nullptr;
  anchor tasker_{-1, -1};
  std::thread procs_, tasks_;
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
// warnings.
void expect_only_warnings(const std::string& err) {
  for (const std::string& line : e2e::lines(err))
    EXPECT_NE(std::string::npos, line.find(": WARNING")) << line;
}

TEST(ReliabilityChurn, SinglePassesWhileProcessesAndThreadsComeAndGo) {
  churn c(120, 1000000);
  struct Case {
    std::vector<std::string> args;
    bool fields;
  };
  const std::string self = std::to_string(getpid());
  const Case cases[] = {
      {{}, false},
      {{"-K", "-F", "pcfnK"}, true},
      {{"-K", "-p", self}, false},
      {{"-c", churn_name, "-F", "pcfn"}, true},
  };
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
    EXPECT_LT(1000, c.processes()) << c.report();
    printf("churn during %zu passes: %s\n", markers, c.report().c_str());
  }
  // A pass that never lists anything ends the run at once with status 1.
  e2e::run_result none = e2e::run_vexa({"+r", "1", "-c", "vexa-no-such"});
  EXPECT_EQ(1, none.status);
  EXPECT_EQ("", none.out);
}

}  // namespace
