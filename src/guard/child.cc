// Path calls that can block on a dead file server (stat, lstat, readlink)
// run in helper child processes fed over two pipes each, under the -S
// time-out; and the single exit path, which gets rid of those children
// first and makes sure the listing reached standard output.
//
// Calls about the files of one mount take that mount's lane: the lane has
// a child of its own, so a mount that stops answering holds up only its own
// calls, and the first calls on several hung mounts time out together
// rather than one after the other. A lane whose call timed out stays timed
// out for the run: later calls on it fail at once, and its child, still
// waiting for the file system, is kept with the request pending; when that
// request comes back at last (checked between passes), the mount answers
// again and the lane is opened once more. Calls that name no mount share
// the general lane's child.
//
// The time-out is a poll on the response pipe, so calls on several calls.table.lanes
// can wait at once. Only -O (the call made in this process) uses the alarm:
// it leaves a blocked call with siglongjmp, so no frame between a sigsetjmp
// there and the handler may hold an object with a non-trivial destructor.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "guard/guard.h"

namespace vexa {

namespace {

constexpr int max_buffer = 4097;    // the child's path and response buffers
constexpr int max_response = 4096;  // the most a caller may ask for
constexpr int max_adapters = 8;
// Lanes beyond this many share the general lane's child.
constexpr int max_lane_children = 64;

// One helper child and the parent's ends of its two pipes.
struct helper {
  pid_t pid;
  int request_wr;   // the parent writes requests here
  int response_rd;  // the parent reads responses here
  int adapters;     // the adapters known when it was forked
};
constexpr helper no_helper = {0, -1, -1, 0};

// The calls about the files of one mount (or of the general lane).
struct lane {
  int64_t key;
  helper own;       // its child (none for the general lane's keys past the cap)
  bool answered;    // a call on it came back
  bool timed_out;   // a call on it timed out: it fails at once for the run
  bool counted;     // it holds one of the lane_children (calls.table.lock)
  std::mutex busy;  // one call at a time on its child
};

// A child whose call did not come back, with the lane it belongs to.
struct stuck_helper {
  helper h;
  int64_t key;
};

// The lane table: lock guards every other member and each lane's flags;
// it is never held across a call. A child reads its own copy of calls.table.adapters,
// taken at its fork, without a lock.
struct lane_table {
  std::mutex lock;
  // The operation field of a request is an index into calls.table.adapters; the child
  // is a copy of the parent, so the same index names the same adapter.
  guard_adapter adapters[max_adapters];
  int adapter_count;
  std::vector<lane*> lanes;
  std::vector<stuck_helper> stuck;
  int lane_children;
};

// The general lane's child: busy is held for each call on it and whenever
// its record changes.
struct general_child {
  std::mutex busy;
  helper h;
};

// -O: the call is made in this process under the alarm, which is the
// process's own, so one such call runs at a time: lock is held for it and
// guards calls.direct.jump_point.
struct direct_call {
  std::recursive_mutex lock;
  sigjmp_buf jump_point;
};
// How path calls are made: the lanes, the general lane's child and the -O
// call, each part with its own lock. Never destroyed: a worker's call may
// still be under way while the run exits.
struct path_calls {
  lane_table table;
  general_child general;
  direct_call direct;
};
path_calls& calls = *new path_calls{
    {{}, {call_stat, call_lstat, call_readlink}, 3, {}, {}, 0}, {{}, no_helper}, {}};

// While a -O call waits under the alarm, SIGALRM must reach that thread
// alone: every worker (and the thread waiting for them) blocks it, and the
// calling thread lets it through for the length of the call.
class alarm_through {
 public:
  alarm_through() {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, &saved_);
  }
  ~alarm_through() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  alarm_through(const alarm_through&) = delete;
  alarm_through& operator=(const alarm_through&) = delete;

 private:
  sigset_t saved_;
};

void alarm_jump(int) { siglongjmp(calls.direct.jump_point, 1); }

void arm_alarm(int seconds) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = alarm_jump;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  alarm(seconds);
}

void disarm_alarm() {
  alarm(0);
  signal(SIGALRM, SIG_DFL);
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True when all n bytes were transferred.
bool write_full(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The child's reads wait as long as it takes.
bool read_full(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

enum class reply { whole, broken, late };

// The parent's reads wait until the deadline (CLOCK_MONOTONIC, ms).
reply read_by(int fd, void* buf, size_t n, long long deadline) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    long long left = deadline - now_ms();
    if (left <= 0) return reply::late;
    pollfd pfd = {fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return reply::broken;
    if (ready == 0) continue;
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return reply::broken;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return reply::whole;
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void close_range_or_loop(unsigned first, unsigned last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  long table = sysconf(_SC_OPEN_MAX);
  if (table < 0) table = 1024;
  for (long fd = first; fd < table && fd <= static_cast<long>(last); ++fd)
    close(static_cast<int>(fd));
}

// The child keeps only its two pipe ends; the descriptor table may be large,
// so whole ranges are closed at once where the kernel allows.
void close_all_but(int keep1, int keep2) {
  unsigned lo = static_cast<unsigned>(keep1 < keep2 ? keep1 : keep2);
  unsigned hi = static_cast<unsigned>(keep1 < keep2 ? keep2 : keep1);
  if (lo > 0) close_range_or_loop(0, lo - 1);
  if (hi > lo + 1) close_range_or_loop(lo + 1, hi - 1);
  close_range_or_loop(hi + 1, ~0U);
}

// The child's request loop: any short transfer or refused value ends it
// at once, without exit handlers.
[[noreturn]] void serve_requests(int in, int out) {
  alignas(16) char path[max_buffer];
  alignas(16) char response[max_buffer];
  for (;;) {
    int32_t op, path_len, response_len;
    if (!read_full(in, &op, sizeof op) || op < 0 || op >= calls.table.adapter_count) _exit(0);
    if (!read_full(in, &path_len, sizeof path_len) || path_len < 1 || path_len > max_buffer)
      _exit(0);
    if (!read_full(in, path, static_cast<size_t>(path_len))) _exit(0);
    path[path_len - 1] = '\0';
    if (!read_full(in, &response_len, sizeof response_len) || response_len < 1 ||
        response_len > max_buffer)
      _exit(0);
    memset(response, 0, static_cast<size_t>(response_len));
    errno = 0;
    int32_t result = calls.table.adapters[op](path, response, response_len);
    int32_t error = errno;
    if (!write_full(out, &result, sizeof result) || !write_full(out, &error, sizeof error) ||
        !write_full(out, response, static_cast<size_t>(response_len)))
      _exit(0);
  }
}

// Forks a helper child; ends the run when pipes or fork are unavailable.
helper start_child() {
  int request[2], response[2];
  if (pipe2(request, O_CLOEXEC) != 0) {
    begin_fatal();
    fprintf(stderr, "%s: can't open pipes: %s\n", progname, strerror(errno));
    exit_program(1);
  }
  if (pipe2(response, O_CLOEXEC) != 0) {
    int err = errno;
    close(request[0]);
    close(request[1]);
    begin_fatal();
    fprintf(stderr, "%s: can't open pipes: %s\n", progname, strerror(err));
    exit_program(1);
  }
  int known;
  {
    std::lock_guard<std::mutex> hold(calls.table.lock);
    known = calls.table.adapter_count;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(request[0]);
    close(request[1]);
    close(response[0]);
    close(response[1]);
    begin_fatal();
    fprintf(stderr, "%s: can't fork: %s\n", progname, strerror(err));
    exit_program(1);
  }
  if (pid == 0) {
    // The child is ended with SIGINT and SIGKILL; make sure SIGINT can end
    // it even when the program was started with SIGINT ignored.
    signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    close_all_but(request[0], response[1]);
    serve_requests(request[0], response[1]);
  }
  close(request[0]);
  close(response[1]);
  return {pid, request[1], response[0], known};
}

// The table index of the adapter, registering it when new; -1 when full.
int adapter_index(guard_adapter adapter) {
  std::lock_guard<std::mutex> hold(calls.table.lock);
  for (int i = 0; i < calls.table.adapter_count; ++i)
    if (calls.table.adapters[i] == adapter) return i;
  if (calls.table.adapter_count == max_adapters) return -1;
  calls.table.adapters[calls.table.adapter_count] = adapter;
  return calls.table.adapter_count++;
}

// -O: the call is made here, still under the alarm.
int call_directly(guard_adapter adapter, const char* path, void* buf, int len) {
  if (sigsetjmp(calls.direct.jump_point, 1) != 0) {
    disarm_alarm();
    errno = ETIMEDOUT;
    return -1;
  }
  arm_alarm(opt.timeout);
  int result = adapter(path, static_cast<char*>(buf), len);
  int error = errno;
  disarm_alarm();
  errno = error;
  return result;
}

// Waits until every PID in pids has ended or the deadline has passed;
// those that ended (or are no child of ours) leave the list.
void reap_by(std::vector<pid_t>* pids, long long deadline) {
  for (;;) {
    for (size_t i = 0; i < pids->size();) {
      int status;
      pid_t ended = waitpid((*pids)[i], &status, WNOHANG);
      // ECHILD: it is gone already (reaped elsewhere); never signal a PID
      // that may have been reused.
      if (ended == (*pids)[i] || (ended < 0 && errno == ECHILD)) {
        (*pids)[i] = pids->back();
        pids->pop_back();
      } else {
        ++i;
      }
    }
    if (pids->empty() || now_ms() >= deadline) return;
    timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Ends the children: those whose pipes were closed and that owe no answer
// end by themselves; any still there get SIGINT, then SIGKILL, each
// followed by a wait of a third of the time-out (at least 2 seconds).
// A child that outlives SIGKILL is named and abandoned.
void end_children(std::vector<pid_t> idle, std::vector<pid_t> waiting) {
  int wait_time = opt.timeout / 3;
  if (wait_time < 2) wait_time = 2;
  reap_by(&idle, now_ms() + wait_time * 1000LL);
  waiting.insert(waiting.end(), idle.begin(), idle.end());
  for (int signo : {SIGINT, SIGKILL}) {
    if (waiting.empty()) return;
    for (pid_t pid : waiting) kill(pid, signo);
    reap_by(&waiting, now_ms() + wait_time * 1000LL);
  }
  if (opt.no_warnings || opt.terse) return;
  for (pid_t pid : waiting)
    fprintf(diag(), "%s: WARNING -- child process %d may be hung.\n", progname,
            static_cast<int>(pid));
}

// Closes the helper's pipes and hands its PID to *pids.
void retire(helper* h, std::vector<pid_t>* pids) {
  close_fd(h->request_wr);
  close_fd(h->response_rd);
  if (h->pid > 1) pids->push_back(h->pid);
  *h = no_helper;
}

// The calls.table.lanes' children are counted against the cap; calls.table.lock held.
void count_child(lane* l) {
  if (!l->counted) calls.table.lane_children++;
  l->counted = true;
}

void uncount_child(lane* l) {
  if (l->counted) calls.table.lane_children--;
  l->counted = false;
}

lane* find_lane(int64_t key, bool make) {
  for (lane* l : calls.table.lanes)
    if (l->key == key) return l;
  if (!make) return nullptr;
  auto* l = new lane;
  l->key = key;
  l->own = no_helper;
  l->answered = false;
  l->timed_out = false;
  l->counted = false;
  calls.table.lanes.push_back(l);
  return l;
}

// Writes one request; SIGPIPE from a child that has just ended is kept
// from ending the program (the write fails with EPIPE instead).
bool send_request(const helper& h, int op, const char* path, int32_t path_len, int32_t len) {
  sigset_t pipe_only, saved;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  int32_t fields[2] = {op, path_len};
  bool ok = write_full(h.request_wr, &fields[0], 4) && write_full(h.request_wr, &fields[1], 4) &&
            write_full(h.request_wr, path, static_cast<size_t>(path_len)) &&
            write_full(h.request_wr, &len, 4);
  if (!ok && errno == EPIPE && !sigismember(&saved, SIGPIPE)) {
    timespec zero = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

reply await_response(const helper& h, void* buf, int len, long long deadline, int32_t* result,
                     int32_t* error) {
  reply r = read_by(h.response_rd, result, 4, deadline);
  if (r == reply::whole) r = read_by(h.response_rd, error, 4, deadline);
  if (r == reply::whole) r = read_by(h.response_rd, buf, static_cast<size_t>(len), deadline);
  return r;
}

// Makes sure *h is a child that knows the adapter op, forking one when
// needed (a child forked before the adapter was known cannot run it).
void ready_helper(helper* h, int op) {
  if (h->pid != 0 && op < h->adapters) return;
  if (h->pid != 0) {
    std::vector<pid_t> old;
    retire(h, &old);
    end_children(old, {});
  }
  *h = start_child();
}

// After a call on *h timed out: the child joins the calls.table.stuck ones under the
// key. One of the general lane's owes nothing to anybody and is
// interrupted at once; a mount lane's keeps its request as the probe that
// tells when the mount answers again.
void abandon(helper* h, int64_t key) {
  std::lock_guard<std::mutex> hold(calls.table.lock);
  if (key == general_lane && h->pid > 1) kill(h->pid, SIGINT);
  calls.table.stuck.push_back({*h, key});
  *h = no_helper;
}

// One call on the child *h (its busy lock held) for the lane key.
int call_on(helper* h, int64_t key, int op, const char* path, int32_t path_len, void* buf, int len,
            lane* l) {
  ready_helper(h, op);
  long long deadline = now_ms() + opt.timeout * 1000LL;
  int32_t result = -1, error = 0;
  reply r = send_request(*h, op, path, path_len, len)
                ? await_response(*h, buf, len, deadline, &result, &error)
                : reply::broken;
  if (r == reply::late) {
    if (l) {
      std::lock_guard<std::mutex> hold(calls.table.lock);
      l->timed_out = true;
    }
    abandon(h, key);
    errno = ETIMEDOUT;
    return -1;
  }
  if (r == reply::broken) {
    std::vector<pid_t> old;
    retire(h, &old);
    end_children(old, {});
    errno = ECHILD;
    return -1;
  }
  if (l) {
    std::lock_guard<std::mutex> hold(calls.table.lock);
    l->answered = true;
  }
  errno = error;
  return result;
}

// The checks every call makes before it reaches a child: -1 with errno
// set when it is refused, else 0 with *op the adapter's index.
int admit(guard_adapter adapter, const char* path, int len, int* op) {
  if (len > max_response) {
    fprintf(stderr, "%s: doinchild error; response buffer too large: %d\n", progname, len);
    exit_program(1);
  }
  // A path longer than the child's buffer is refused here, as the kernel
  // would refuse it, rather than sent to end the child.
  if (strlen(path) + 1 > static_cast<size_t>(max_buffer)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  *op = adapter_index(adapter);
  if (*op < 0) {
    errno = ECHILD;
    return -1;
  }
  return 0;
}

// -O (or every path on a file system that cannot block): in this process.
int direct_on(int64_t key, guard_adapter adapter, const char* path, void* buf, int len) {
  if (strlen(path) + 1 > static_cast<size_t>(max_buffer)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (key != general_lane && lane_timed_out(key)) {
    errno = ETIMEDOUT;
    return -1;
  }
  std::lock_guard<std::recursive_mutex> hold(calls.direct.lock);
  alarm_through through;
  int result = call_directly(adapter, path, buf, len);
  if (result < 0 && errno == ETIMEDOUT && key != general_lane) mark_lane_timed_out(key);
  return result;
}

}  // namespace

int call_stat(const char* path, char* buf, int len) {
  if (len < static_cast<int>(sizeof(struct stat))) {
    errno = EINVAL;
    return -1;
  }
  return stat(path, reinterpret_cast<struct stat*>(buf));
}

int call_lstat(const char* path, char* buf, int len) {
  if (len < static_cast<int>(sizeof(struct stat))) {
    errno = EINVAL;
    return -1;
  }
  return lstat(path, reinterpret_cast<struct stat*>(buf));
}

int call_readlink(const char* path, char* buf, int len) {
  if (len < 1) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(readlink(path, buf, static_cast<size_t>(len)));
}

bool guard_direct_calls = false;

int64_t (*path_lane)(const char* path) = nullptr;

int doinchild_on(int64_t key, guard_adapter adapter, const char* path, void* buf, int len) {
  if (opt.no_overhead || guard_direct_calls) {
    if (len > max_response) {
      fprintf(stderr, "%s: doinchild error; response buffer too large: %d\n", progname, len);
      exit_program(1);
    }
    return direct_on(key, adapter, path, buf, len);
  }
  int op;
  if (admit(adapter, path, len, &op) != 0) return -1;
  int32_t path_len = static_cast<int32_t>(strlen(path) + 1);
  lane* l = nullptr;
  bool own_child = false;
  {
    std::lock_guard<std::mutex> hold(calls.table.lock);
    if (key != general_lane) {
      l = find_lane(key, true);
      if (l->timed_out) {
        errno = ETIMEDOUT;
        return -1;
      }
      // A lane past the cap has no child of its own.
      own_child = l->counted || calls.table.lane_children < max_lane_children;
    }
  }
  if (own_child) {
    std::lock_guard<std::mutex> busy(l->busy);
    {
      std::lock_guard<std::mutex> hold(calls.table.lock);
      // A call queued behind one that timed out fails at once.
      if (l->timed_out) {
        errno = ETIMEDOUT;
        return -1;
      }
      count_child(l);
    }
    int result = call_on(&l->own, key, op, path, path_len, buf, len, l);
    if (l->own.pid == 0) {
      std::lock_guard<std::mutex> hold(calls.table.lock);
      uncount_child(l);
    }
    return result;
  }
  std::lock_guard<std::mutex> busy(calls.general.busy);
  if (l && lane_timed_out(key)) {
    errno = ETIMEDOUT;
    return -1;
  }
  return call_on(&calls.general.h, l ? key : general_lane, op, path, path_len, buf, len, l);
}

int doinchild(guard_adapter adapter, const char* path, void* buf, int len) {
  return doinchild_on(path_lane ? path_lane(path) : general_lane, adapter, path, buf, len);
}

bool lane_timed_out(int64_t key) {
  std::lock_guard<std::mutex> hold(calls.table.lock);
  lane* l = key == general_lane ? nullptr : find_lane(key, false);
  return l && l->timed_out;
}

void mark_lane_timed_out(int64_t key) {
  if (key == general_lane) return;
  std::lock_guard<std::mutex> hold(calls.table.lock);
  find_lane(key, true)->timed_out = true;
}

void probe_lanes(int n, const int64_t* keys, const char* const* paths) {
  if (opt.no_overhead || guard_direct_calls || opt.avoid_blocking || n <= 0) return;
  // Each lane not yet heard from gets its stat sent in its own child; then
  // all wait out one time-out together.
  struct sent {
    lane* l;
    std::unique_lock<std::mutex> busy;
  };
  std::vector<sent> out;
  int op = 0;  // call_stat
  for (int i = 0; i < n; i++) {
    if (keys[i] == general_lane || strlen(paths[i]) + 1 > static_cast<size_t>(max_buffer)) continue;
    lane* l;
    {
      std::lock_guard<std::mutex> hold(calls.table.lock);
      l = find_lane(keys[i], true);
      if (l->timed_out || l->answered) continue;
      if (!l->counted && calls.table.lane_children >= max_lane_children) continue;
    }
    bool twice = false;
    for (const sent& s : out) twice |= s.l == l;
    if (twice) continue;
    std::unique_lock<std::mutex> busy(l->busy);
    {
      std::lock_guard<std::mutex> hold(calls.table.lock);
      if (l->timed_out || l->answered) continue;
      count_child(l);
    }
    ready_helper(&l->own, op);
    int32_t path_len = static_cast<int32_t>(strlen(paths[i]) + 1);
    if (!send_request(l->own, op, paths[i], path_len, static_cast<int32_t>(sizeof(struct stat)))) {
      std::vector<pid_t> old;
      retire(&l->own, &old);
      end_children(old, {});
      std::lock_guard<std::mutex> hold(calls.table.lock);
      uncount_child(l);
      continue;
    }
    out.push_back({l, std::move(busy)});
  }
  long long deadline = now_ms() + opt.timeout * 1000LL;
  for (sent& s : out) {
    struct stat st;
    int32_t result, error;
    reply r = await_response(s.l->own, &st, sizeof st, deadline, &result, &error);
    if (r == reply::whole) {
      std::lock_guard<std::mutex> hold(calls.table.lock);
      s.l->answered = true;
      continue;
    }
    if (r == reply::late) {
      {
        std::lock_guard<std::mutex> hold(calls.table.lock);
        s.l->timed_out = true;
      }
      abandon(&s.l->own, s.l->key);
    } else {
      std::vector<pid_t> old;
      retire(&s.l->own, &old);
      end_children(old, {});
    }
    std::lock_guard<std::mutex> hold(calls.table.lock);
    uncount_child(s.l);
  }
}

namespace {

// guarded_stat and guarded_lstat, told apart by their adapter.
int guarded_status(int64_t key, bool by_path, guard_adapter adapter, const char* path,
                   struct stat* st) {
  if (opt.avoid_blocking) {
    if (!opt.no_warnings) {
      FILE* out = diag();
      fprintf(out, "%s: avoiding stat(", progname);
      safe_print(path, out, 0);
      fputs("): -b was specified.\n", out);
    }
    errno = EAGAIN;
    return 1;
  }
  if (by_path) return doinchild(adapter, path, st, static_cast<int>(sizeof(struct stat)));
  return doinchild_on(key, adapter, path, st, static_cast<int>(sizeof(struct stat)));
}

// Every child but the mount calls.table.lanes' calls.table.stuck ones still waiting (those stay,
// unless all is true); a calls.table.stuck one whose call has come back or that has
// ended opens its lane again. At the end of the run (all) a child whose
// call is still in progress on another thread is signalled as it is.
void stop_children(bool all) {
  std::vector<pid_t> idle, waiting;
  auto take = [&](std::mutex& busy, helper* h) {
    std::unique_lock<std::mutex> held(busy, std::defer_lock);
    if (all ? held.try_lock() : (held.lock(), true)) {
      std::lock_guard<std::mutex> hold(calls.table.lock);
      retire(h, &idle);
      return true;
    }
    std::lock_guard<std::mutex> hold(calls.table.lock);
    if (h->pid > 1) waiting.push_back(h->pid);
    return false;
  };
  take(calls.general.busy, &calls.general.h);
  std::vector<lane*> every;
  {
    std::lock_guard<std::mutex> hold(calls.table.lock);
    every = calls.table.lanes;
  }
  for (lane* l : every) {
    if (take(l->busy, &l->own)) {
      std::lock_guard<std::mutex> hold(calls.table.lock);
      uncount_child(l);
    }
  }
  {
    std::lock_guard<std::mutex> hold(calls.table.lock);
    std::vector<stuck_helper> kept;
    for (stuck_helper& s : calls.table.stuck) {
      bool done = s.key == general_lane || all;
      if (!done) {
        pollfd pfd = {s.h.response_rd, POLLIN, 0};
        int status;
        done = poll(&pfd, 1, 0) != 0 || waitpid(s.h.pid, &status, WNOHANG) != 0;
        if (done) {
          lane* l = find_lane(s.key, false);
          if (l) l->timed_out = l->answered = false;
        }
      }
      if (!done) {
        kept.push_back(s);
        continue;
      }
      retire(&s.h, s.key == general_lane || all ? &waiting : &idle);
    }
    calls.table.stuck = kept;
  }
  end_children(idle, waiting);
}

}  // namespace

int guarded_stat(const char* path, struct stat* st) {
  return guarded_status(general_lane, true, call_stat, path, st);
}

int guarded_lstat(const char* path, struct stat* st) {
  return guarded_status(general_lane, true, call_lstat, path, st);
}

int guarded_stat_on(int64_t key, const char* path, struct stat* st) {
  return guarded_status(key, false, call_stat, path, st);
}

int guarded_lstat_on(int64_t key, const char* path, struct stat* st) {
  return guarded_status(key, false, call_lstat, path, st);
}

void stop_child() { stop_children(false); }

void reset_guard() {
  stop_children(true);
  std::lock_guard<std::mutex> hold(calls.table.lock);
  for (lane* l : calls.table.lanes) delete l;
  calls.table.lanes.clear();
  calls.table.lane_children = 0;
}

pid_t guard_child_pid() {
  std::lock_guard<std::mutex> busy(calls.general.busy);
  return calls.general.h.pid;
}

namespace {
// The error of the first write of standard output that failed in
// flush_output_early, for flush_output to report.
int early_write_error = 0;
}  // namespace

void flush_output_early() {
  if (early_write_error != 0) return;
  int saved = errno;
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) early_write_error = errno != 0 ? errno : EIO;
  errno = saved;
}

bool flush_output() {
  // Reported once: the pass check ends the run through exit_program, which
  // checks again.
  static bool failed = false;
  if (failed) return false;
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  // An error met by an earlier buffered write may have left errno behind.
  int err = early_write_error != 0 ? early_write_error : errno != 0 ? errno : EIO;
  failed = true;
  fprintf(stderr, "%s: write error: %s\n", progname, strerror(err));
  return false;
}

void begin_fatal() {
  static std::atomic<bool> taken{false};
  // Whether this thread is the one ending the run: a thread's own answer.
  static thread_local bool mine = false;
  if (mine) return;
  bool expected = false;
  if (taken.compare_exchange_strong(expected, true)) {
    mine = true;
    return;
  }
  // Another thread is ending the run: wait for it, quietly.
  for (;;) pause();
}

std::atomic<bool> threads_at_work{false};

void exit_program(int status) {
  begin_fatal();
  // When memory is what ran out, the lists of children may not be made
  // either: the allocation's exception must not leave this path (a worker
  // would catch it and report a second fatal message). The children end
  // by themselves once their pipes close at the exit.
  try {
    stop_children(true);
  } catch (const std::bad_alloc&) {
  }
  if (!flush_output()) status = 1;
  if (threads_at_work.load()) {
    // Other threads still run: what exit would destroy (the tables, the
    // listing) they may be reading or growing at this moment.
    fflush(nullptr);
    _exit(status);
  }
  exit(status);
}

}  // namespace vexa
