// Path calls that can block on a dead file server (stat, lstat, readlink)
// run in a helper child process fed over two pipes, under a SIGALRM
// time-out; and the single exit path, which gets rid of that child first
// and makes sure the listing reached standard output.
//
// The time-out leaves a blocked read or write with siglongjmp, so no frame
// between a sigsetjmp here and the handler may hold an object with a
// non-trivial destructor.
#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "guard/guard.h"

namespace vexa {

namespace {

constexpr int max_buffer = 4097;    // the child's path and response buffers
constexpr int max_response = 4096;  // the most a caller may ask for
constexpr int max_adapters = 8;

// The operation field of a request is an index into this table; the child
// is a copy of the parent, so the same index names the same adapter.
guard_adapter adapters[max_adapters] = {call_stat, call_lstat, call_readlink};
int adapter_count = 3;

pid_t child_pid = 0;
int request_rd = -1;   // the child reads requests here
int request_wr = -1;   // the parent writes them here
int response_rd = -1;  // the parent reads responses here
int response_wr = -1;  // the child writes them here

// Shared by doinchild and stop_child; the alarm handler returns here.
sigjmp_buf jump_point;

// One guarded call at a time: collection workers share the child, its
// pipes, the jump point and the process's alarm. Recursive, since a
// time-out inside doinchild stops the child.
std::recursive_mutex guard_lock;

// While a worker's call waits under the alarm, SIGALRM must reach that
// thread alone: every worker (and the thread waiting for them) blocks it,
// and the calling thread lets it through for the length of the call.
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

struct sigaction saved_sigpipe;
bool sigpipe_ignored = false;

void alarm_jump(int) { siglongjmp(jump_point, 1); }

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

// A write to a child that has just exited must fail with EPIPE rather than
// end the program, so SIGPIPE is ignored while a request is in flight.
void ignore_sigpipe() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, &saved_sigpipe) == 0) sigpipe_ignored = true;
}

void restore_sigpipe() {
  if (!sigpipe_ignored) return;
  sigaction(SIGPIPE, &saved_sigpipe, nullptr);
  sigpipe_ignored = false;
}

// Every path out of a request: no alarm, default SIGALRM, SIGPIPE as before.
void leave_request() {
  disarm_alarm();
  restore_sigpipe();
}

// True when all n bytes were transferred.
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

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void close_pipes() {
  close_fd(request_rd);
  close_fd(request_wr);
  close_fd(response_rd);
  close_fd(response_wr);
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
    if (!read_full(in, &op, sizeof op) || op < 0 || op >= adapter_count) _exit(0);
    if (!read_full(in, &path_len, sizeof path_len) || path_len < 1 || path_len > max_buffer)
      _exit(0);
    if (!read_full(in, path, static_cast<size_t>(path_len))) _exit(0);
    path[path_len - 1] = '\0';
    if (!read_full(in, &response_len, sizeof response_len) || response_len < 1 ||
        response_len > max_buffer)
      _exit(0);
    memset(response, 0, static_cast<size_t>(response_len));
    errno = 0;
    int32_t result = adapters[op](path, response, response_len);
    int32_t error = errno;
    if (!write_full(out, &result, sizeof result) || !write_full(out, &error, sizeof error) ||
        !write_full(out, response, static_cast<size_t>(response_len)))
      _exit(0);
  }
}

void start_child() {
  int request[2], response[2];
  if (pipe(request) != 0) {
    fprintf(stderr, "%s: can't open pipes: %s\n", progname, strerror(errno));
    exit_program(1);
  }
  if (pipe(response) != 0) {
    int err = errno;
    close(request[0]);
    close(request[1]);
    fprintf(stderr, "%s: can't open pipes: %s\n", progname, strerror(err));
    exit_program(1);
  }
  request_rd = request[0];
  request_wr = request[1];
  response_rd = response[0];
  response_wr = response[1];
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close_pipes();
    fprintf(stderr, "%s: can't fork: %s\n", progname, strerror(err));
    exit_program(1);
  }
  if (pid == 0) {
    // stop_child's second attempt is SIGINT; make sure it can end us even
    // when the program was started with SIGINT ignored.
    signal(SIGINT, SIG_DFL);
    close_all_but(request_rd, response_wr);
    serve_requests(request_rd, response_wr);
  }
  child_pid = pid;
  close_fd(request_rd);
  close_fd(response_wr);
}

// The table index of the adapter, registering it when new; -1 when full.
// Kept out of line so that its locals never live in the frame of a caller
// that the time-out jumps back into.
[[gnu::noinline]] int adapter_index(guard_adapter adapter) {
  for (int i = 0; i < adapter_count; ++i)
    if (adapters[i] == adapter) return i;
  if (adapter_count == max_adapters) return -1;
  // A child forked before the adapter was known cannot run it.
  stop_child();
  adapters[adapter_count] = adapter;
  return adapter_count++;
}

// -O: the call is made here, still under the alarm.
int call_directly(guard_adapter adapter, const char* path, void* buf, int len) {
  if (sigsetjmp(jump_point, 1) != 0) {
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

// One attempt of stop_child: send the signal, then wait up to wait_time
// seconds. True when there is no child left to wait for.
bool wait_attempt(pid_t pid, int attempt, int wait_time) {
  if (sigsetjmp(jump_point, 1) != 0) {
    disarm_alarm();
    if (attempt == 2 && !opt.no_warnings && !opt.terse)
      fprintf(diag(), "%s: WARNING -- child process %d may be hung.\n", progname,
              static_cast<int>(pid));
    return false;
  }
  if (attempt == 1) kill(pid, SIGINT);
  if (attempt == 2) kill(pid, SIGKILL);
  arm_alarm(wait_time);
  int status;
  pid_t ended = waitpid(pid, &status, 0);
  int error = errno;
  disarm_alarm();
  // ECHILD: it is gone already (reaped elsewhere); never signal a PID that
  // may have been reused.
  return ended == pid || (ended < 0 && error == ECHILD);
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

namespace {

// doinchild with the guard held; the time-out jumps back into this frame,
// never across the caller's lock.
int doinchild_held(guard_adapter adapter, const char* path, void* buf, int len) {
  if (opt.no_overhead || guard_direct_calls) return call_directly(adapter, path, buf, len);
  if (len > max_response) {
    fprintf(stderr, "%s: doinchild error; response buffer too large: %d\n", progname, len);
    exit_program(1);
  }
  // A path longer than the child's buffer is refused here, as the kernel
  // would refuse it, rather than sent to end the child.
  size_t n = strlen(path) + 1;
  if (n > static_cast<size_t>(max_buffer)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int op = adapter_index(adapter);
  if (op < 0) {
    errno = ECHILD;
    return -1;
  }
  if (sigsetjmp(jump_point, 1) != 0) {
    leave_request();
    stop_child();
    errno = ETIMEDOUT;
    return -1;
  }
  if (child_pid == 0) start_child();
  ignore_sigpipe();
  arm_alarm(opt.timeout);
  int32_t path_len = static_cast<int32_t>(n);
  int32_t fields[2] = {op, path_len};
  int32_t response_len = len;
  int32_t result = -1, error = 0;
  bool ok = write_full(request_wr, &fields[0], 4) && write_full(request_wr, &fields[1], 4) &&
            write_full(request_wr, path, static_cast<size_t>(path_len)) &&
            write_full(request_wr, &response_len, 4) && read_full(response_rd, &result, 4) &&
            read_full(response_rd, &error, 4) &&
            read_full(response_rd, buf, static_cast<size_t>(len > 0 ? len : 0));
  leave_request();
  if (!ok) {
    stop_child();
    errno = ECHILD;
    return -1;
  }
  errno = error;
  return result;
}

}  // namespace

void lock_guarded_calls() { guard_lock.lock(); }
void unlock_guarded_calls() { guard_lock.unlock(); }

int doinchild(guard_adapter adapter, const char* path, void* buf, int len) {
  std::lock_guard<std::recursive_mutex> hold(guard_lock);
  alarm_through through;
  return doinchild_held(adapter, path, buf, len);
}

namespace {

// guarded_stat and guarded_lstat, told apart by their adapter.
int guarded_status(guard_adapter adapter, const char* path, struct stat* st) {
  if (opt.avoid_blocking) {
    if (!opt.no_warnings)
      fprintf(diag(), "%s: avoiding stat(%s): -b was specified.\n", progname, path);
    errno = EAGAIN;
    return 1;
  }
  return doinchild(adapter, path, st, static_cast<int>(sizeof(struct stat)));
}

}  // namespace

int guarded_stat(const char* path, struct stat* st) { return guarded_status(call_stat, path, st); }

int guarded_lstat(const char* path, struct stat* st) {
  return guarded_status(call_lstat, path, st);
}

void stop_child() {
  std::lock_guard<std::recursive_mutex> hold(guard_lock);
  alarm_through through;
  close_pipes();
  pid_t pid = child_pid;
  child_pid = 0;
  if (pid <= 1) return;
  int wait_time = opt.timeout / 3;
  if (wait_time < 2) wait_time = 2;
  for (int attempt = 0; attempt < 3; ++attempt)
    if (wait_attempt(pid, attempt, wait_time)) break;
}

pid_t guard_child_pid() { return child_pid; }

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

void exit_program(int status) {
  stop_child();
  if (!flush_output()) status = 1;
  exit(status);
}

}  // namespace vexa
