// vexa_hangfs: runs one program beside a FUSE file system that never
// answers getattr, in a mount namespace of its own, so that no process
// outside it can stumble on the hung mount.
//
//   vexa_hangfs [--ignore-interrupts] [--timeout=SECONDS]
//               [--hold | --hold-for=MS] [--detach] MOUNTPOINT LOG -- PROGRAM [ARG...]
//
// It unshares the mount namespace (propagation private), mounts the file
// system on MOUNTPOINT (an existing empty directory), serves it from a
// thread, and runs PROGRAM with its own standard descriptors; "@SELF@" in
// an argument is replaced by this process's ID. The root directory holds a
// regular file, "file", and a directory, "dir". Every getattr request of
// PROGRAM or of a descendant of it is logged and left unanswered; any other
// process (a listing of the whole machine run beside the test, which may
// reach the mount through /proc) is answered at once. By default an interrupt of the caller (a
// signal while it waits) answers the request with EINTR, as a soft network
// mount would; with --ignore-interrupts nothing ever answers, so the caller
// stays in uninterruptible sleep until the connection is aborted.
//
// With --hold the file system answers at first, as a remote one does while
// its server is up: a holder process (its ID replaces "@HOLDER@") opens
// "file" and "dir" and makes "dir" its working directory; only then does
// getattr stop answering, and PROGRAM starts. The holder ends when PROGRAM
// has ended, before the processes left behind are looked for; with
// --hold-for it ends MS milliseconds after it has opened its files. With
// --detach the mount is detached (umount -l) before PROGRAM starts: the
// holder keeps its files on it, which no mount list shows any more.
//
// When PROGRAM has ended (or after the time-out, 60 s by default, when it
// is killed), the processes it left behind (this process is their
// subreaper) are logged with their state, the connection is aborted
// through the fuse control file system, they are reaped, and the file
// system is unmounted. The exit status is PROGRAM's (128 + signal when it
// was killed); 77 with a "skip" line in LOG when FUSE cannot be mounted
// here. Should this process die, its /dev/fuse descriptor closes and the
// kernel aborts the connection by itself, so a hang never outlives it.
//
// LOG lines, appended as they happen:
//   skip REASON | mounted conn=N | holder pid=N fd=N,N | program pid=N
//   getattr ino=N pid=N (the caller's process) | interrupt ino=N pid=N
//   exit status=N ms=N | timeout
//   left pid=N state=C kill-pending=0|1 | aborted conn=N | reaped pid=N
#define FUSE_USE_VERSION 34
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

int log_fd = -1;
bool ignore_interrupts = false;
std::atomic<bool> answering{false};
std::atomic<pid_t> program_pid{0};
constexpr fuse_ino_t file_ino = 2;
constexpr fuse_ino_t dir_ino = 3;

[[gnu::format(printf, 1, 2)]] void log_line(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof buf) - 2) n = sizeof buf - 2;
  buf[n++] = '\n';
  if (log_fd >= 0) (void)!write(log_fd, buf, static_cast<size_t>(n));
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

struct stat attributes(fuse_ino_t ino) {
  struct stat st;
  memset(&st, 0, sizeof st);
  st.st_ino = ino;
  bool dir = ino == FUSE_ROOT_ID || ino == dir_ino;
  st.st_mode = dir ? S_IFDIR | 0755 : S_IFREG | 0644;
  st.st_nlink = dir ? 2 : 1;
  return st;
}

void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_ino_t ino = 0;
  if (parent == FUSE_ROOT_ID && strcmp(name, "file") == 0) ino = file_ino;
  if (parent == FUSE_ROOT_ID && strcmp(name, "dir") == 0) ino = dir_ino;
  if (ino == 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e;
  memset(&e, 0, sizeof e);
  e.ino = ino;
  e.attr = attributes(ino);
  // The entry stays, its attributes never do: every stat asks getattr.
  e.attr_timeout = 0;
  e.entry_timeout = 3600;
  fuse_reply_entry(req, &e);
}

struct pending {
  fuse_ino_t ino;
  pid_t pid;
};

void fs_interrupted(fuse_req_t req, void* data) {
  pending* p = static_cast<pending*>(data);
  log_line("interrupt ino=%lu pid=%d", static_cast<unsigned long>(p->ino), p->pid);
  delete p;
  fuse_reply_err(req, EINTR);
}

// The thread group and parent of a thread; false when it is gone.
bool group_and_parent(pid_t tid, long* tgid, long* ppid) {
  FILE* f = fopen(("/proc/" + std::to_string(tid) + "/status").c_str(), "r");
  if (f == nullptr) return false;
  char line[256];
  *tgid = *ppid = -1;
  while (fgets(line, sizeof line, f)) {
    sscanf(line, "Tgid: %ld", tgid);
    sscanf(line, "PPid: %ld", ppid);
  }
  fclose(f);
  return true;
}

// Whether the thread tid belongs to PROGRAM or to a descendant of it (so
// that a vexa_hangfs run as PROGRAM passes the hang on to its own PROGRAM).
bool from_program(pid_t tid) {
  pid_t program = program_pid;
  if (program <= 0) return false;
  long tgid, ppid;
  if (!group_and_parent(tid, &tgid, &ppid)) return false;
  for (int depth = 0; depth < 16 && tgid > 1; depth++) {
    if (tgid == program || ppid == program) return true;
    if (!group_and_parent(static_cast<pid_t>(ppid), &tgid, &ppid)) return false;
  }
  return false;
}

void fs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  pid_t pid = fuse_req_ctx(req)->pid;
  if (answering || !from_program(pid)) {
    struct stat st = attributes(ino);
    fuse_reply_attr(req, &st, 0);
    return;
  }
  // The caller's process, not its thread: a call that vexa makes itself
  // (-O) may come from any of its threads.
  long tgid, ppid;
  if (!group_and_parent(pid, &tgid, &ppid) || tgid <= 0) tgid = pid;
  log_line("getattr ino=%lu pid=%ld", static_cast<unsigned long>(ino), tgid);
  // No answer: the request stays with the caller until an interrupt (when
  // allowed) or the abort of the connection ends it.
  if (!ignore_interrupts) fuse_req_interrupt_func(req, fs_interrupted, new pending{ino, pid});
}

void* serve(void* se) {
  fuse_session_loop(static_cast<fuse_session*>(se));
  return nullptr;
}

// mountinfo writes blanks, tabs, newlines and backslashes of a path as
// octal escapes.
std::string decode_octal(const char* s) {
  std::string out;
  for (; *s != '\0'; ++s) {
    if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' &&
        s[3] <= '7') {
      out += static_cast<char>((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
      s += 3;
    } else {
      out += *s;
    }
  }
  return out;
}

// The connection's number is the minor of the mount's anonymous device,
// read from mountinfo: a stat of the mount point would hang.
long connection_of(const std::string& mountpoint) {
  FILE* f = fopen("/proc/self/mountinfo", "r");
  if (f == nullptr) return -1;
  char line[8192];
  long conn = -1;
  while (fgets(line, sizeof line, f)) {
    unsigned major, minor;
    char point[4096];
    if (sscanf(line, "%*d %*d %u:%u %*s %4095s", &major, &minor, point) == 3 &&
        mountpoint == decode_octal(point))
      conn = minor;
  }
  fclose(f);
  return conn;
}

bool abort_connection(long conn) {
  std::string path = "/sys/fs/fuse/connections/" + std::to_string(conn) + "/abort";
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, "1", 1) == 1;
  close(fd);
  return ok;
}

// Children of this process other than the ones already reaped: processes
// the program left behind are reparented here.
std::vector<pid_t> children_left() {
  std::vector<pid_t> pids;
  std::string me = std::to_string(getpid());
  FILE* f = fopen(("/proc/self/task/" + me + "/children").c_str(), "r");
  if (f == nullptr) return pids;
  int pid;
  while (fscanf(f, "%d", &pid) == 1) pids.push_back(pid);
  fclose(f);
  return pids;
}

void log_left(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char state = '?';
  bool kill_pending = false;
  FILE* f = fopen((base + "/status").c_str(), "r");
  if (f != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
      unsigned long long mask;
      if (strncmp(line, "State:", 6) == 0) sscanf(line + 6, " %c", &state);
      if ((sscanf(line, "SigPnd: %llx", &mask) == 1 || sscanf(line, "ShdPnd: %llx", &mask) == 1) &&
          (mask & (1ULL << (SIGKILL - 1))))
        kill_pending = true;
    }
    fclose(f);
  }
  log_line("left pid=%d state=%c kill-pending=%d", pid, state, kill_pending ? 1 : 0);
}

// Waits for pid for up to ms milliseconds; true when it was reaped.
bool wait_for(pid_t pid, int* status, int ms) {
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p = {pfd, POLLIN, 0};
    poll(&p, 1, ms);
    close(pfd);
  }
  return waitpid(pid, status, WNOHANG) == pid;
}

[[noreturn]] void skip(const char* what) {
  log_line("skip %s: %s", what, strerror(errno));
  _exit(77);
}

// The holder: opens the file and the directory, works in the directory,
// reports on ready and waits until done is closed.
// With a hold time (ms, 0: none) it ends after that time instead.
[[noreturn]] void hold(const std::string& mountpoint, int ready, int done, int hold_ms) {
  int file = open((mountpoint + "/file").c_str(), O_RDONLY);
  int dir = open((mountpoint + "/dir").c_str(), O_RDONLY | O_DIRECTORY);
  bool ok = file >= 0 && dir >= 0 && chdir((mountpoint + "/dir").c_str()) == 0;
  char line[64];
  int n = snprintf(line, sizeof line, "%d,%d\n", file, dir);
  if (ok) (void)!write(ready, line, static_cast<size_t>(n));
  close(ready);
  if (hold_ms > 0) {
    pollfd p = {done, POLLIN, 0};
    poll(&p, 1, hold_ms);
    _exit(0);
  }
  char c;
  while (read(done, &c, 1) > 0) {
  }
  _exit(0);
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

// Unanswered requests are never freed, by design; in sanitizer builds the
// leak report must not replace the program's exit status.
// The sanitizer runtime declares and calls it.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  int timeout = 60;
  bool with_holder = false;
  bool detach = false;
  int hold_ms = 0;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0'; ++i) {
    if (strcmp(argv[i], "--ignore-interrupts") == 0)
      ignore_interrupts = true;
    else if (strncmp(argv[i], "--timeout=", 10) == 0)
      timeout = atoi(argv[i] + 10);
    else if (strcmp(argv[i], "--hold") == 0)
      with_holder = true;
    else if (strncmp(argv[i], "--hold-for=", 11) == 0)
      with_holder = true, hold_ms = atoi(argv[i] + 11);
    else if (strcmp(argv[i], "--detach") == 0)
      detach = true;
    else
      break;
  }
  if (argc - i < 4 || strcmp(argv[i + 2], "--") != 0) {
    fprintf(stderr,
            "usage: vexa_hangfs [--ignore-interrupts] [--timeout=S] [--hold|--hold-for=MS] "
            "[--detach] MOUNTPOINT LOG -- "
            "PROGRAM [ARG...]\n");
    return 2;
  }
  std::string mountpoint = argv[i];
  log_fd = open(argv[i + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) {
    perror(argv[i + 1]);
    return 2;
  }
  char** program = argv + i + 3;

  if (unshare(CLONE_NEWNS) != 0) skip("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    skip("making mounts private");
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  const char* fuse_argv[] = {"vexa_hangfs", "-o", "fsname=hangfs,subtype=hangfs", nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuse_argv));
  fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.lookup = fs_lookup;
  ops.getattr = fs_getattr;
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (se == nullptr) skip("fuse_session_new");
  if (fuse_session_mount(se, mountpoint.c_str()) != 0) skip("mounting the FUSE file system");
  // The control file system lets the connection be aborted; in this
  // namespace only.
  mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
  long conn = connection_of(mountpoint);
  log_line("mounted conn=%ld", conn);
  answering = with_holder;
  pthread_t server;
  if (pthread_create(&server, nullptr, serve, se) != 0) skip("starting the server thread");

  pid_t holder = -1;
  int holder_done = -1;
  if (with_holder) {
    int ready[2], done[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) skip("pipe");
    holder = fork();
    if (holder == 0) {
      close(ready[0]);
      close(done[1]);
      hold(mountpoint, ready[1], done[0], hold_ms);
    }
    close(ready[1]);
    close(done[0]);
    holder_done = done[1];
    char fds[64] = {0};
    ssize_t n = read(ready[0], fds, sizeof fds - 1);
    close(ready[0]);
    if (n <= 1) skip("the holder could not open its files");
    fds[n - 1] = '\0';
    log_line("holder pid=%d fd=%s", holder, fds);
    // From now on the server is gone, as far as getattr tells.
    answering = false;
  }
  if (detach) {
    if (umount2(mountpoint.c_str(), MNT_DETACH) != 0) skip("detaching the mount");
    log_line("detached");
  }

  std::string self = std::to_string(getpid());
  std::string held = std::to_string(holder);
  std::vector<std::string> words(program, argv + argc);
  std::vector<char*> child_argv;
  for (std::string& w : words) {
    for (size_t at; (at = w.find("@SELF@")) != std::string::npos;) w.replace(at, 6, self);
    for (size_t at; (at = w.find("@HOLDER@")) != std::string::npos;) w.replace(at, 8, held);
    child_argv.push_back(w.data());
  }
  child_argv.push_back(nullptr);

  long long start = now_ms();
  // The child waits until its ID is known to the server, so that none of
  // its requests is taken for a stranger's.
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) skip("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    char c;
    (void)!read(go[0], &c, 1);
    syscall(SYS_close_range, 3, ~0U, 0);
    execv(child_argv[0], child_argv.data());
    _exit(127);
  }
  program_pid = pid;
  close(go[0]);
  close(go[1]);
  log_line("program pid=%d", pid);
  int status = 0, result;
  if (wait_for(pid, &status, timeout * 1000)) {
    result = decode(status);
    log_line("exit status=%d ms=%lld", result, now_ms() - start);
  } else {
    log_line("timeout");
    kill(pid, SIGKILL);
    result = 124;
  }

  if (holder > 0) {
    close(holder_done);
    int st;
    if (!wait_for(holder, &st, 10000)) log_line("holder did not end");
  }
  std::vector<pid_t> left = children_left();
  for (pid_t p : left)
    if (p != pid) log_left(p);
  bool aborted = conn >= 0 && abort_connection(conn);
  if (aborted) log_line("aborted conn=%ld", conn);
  // A detached mount whose last holder has ended is gone with its
  // connection: nothing is left to wait on it.
  std::string control = "/sys/fs/fuse/connections/" + std::to_string(conn);
  if (!aborted && detach && conn >= 0 && access(control.c_str(), F_OK) != 0)
    log_line("aborted conn=%ld gone", conn);
  fuse_session_exit(se);
  // Everything still waiting on the file system is released by the abort
  // and, its kill pending, ends; reap it all.
  if (result == 124) waitpid(pid, &status, 0);
  for (pid_t p : left) {
    if (p == pid) continue;
    int st;
    if (wait_for(p, &st, 10000)) log_line("reaped pid=%d", p);
  }
  // Without the abort the server never wakes; ending this process closes
  // the device, which aborts the connection all the same.
  if (!aborted) _exit(result);
  pthread_join(server, nullptr);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  return result;
}
