// Subprocess running, the helper process wrapper and temporary directories.
#include "e2e/support/e2e.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

// Starts programs as child processes, talks to them through pipes and finds out what the machine
// lets a test do. A one-shot run and a long-lived helper both begin in spawn; the run drains its
// pipes and waits for the exit in one call, while the helper's pipes stay open for line-by-line
// commands until it is stopped. Descriptors use -1 for "not open", and exit statuses go through
// one decoding. Running under another user first looks for an executable path that user can reach,
// with answers cached for the life of the process. User changes are tried in forked children
// because they cannot be undone, whereas entering a mount namespace changes the calling process
// for good.
extern char** environ;

namespace e2e {

// The choice is made on the first call and kept, so changing the variable later in the process has
// no effect. A variable that is set but empty counts as not set.
const char* vexa_path() {
  // VEXA_TEST_BINARY runs the tests against another build of vexa (one
  // built with ThreadSanitizer, for instance).
  static const char* const path = [] {
    const char* other = getenv("VEXA_TEST_BINARY");
    return other && *other ? other : VEXA_BIN;
  }();
  return path;
}
const char* helper_path() { return VEXA_HELPER; }

namespace {

// A pid of -1 means that nothing was started, which is how spawn reports failure after recording
// it with the test.
struct child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends; -1 when not piped
};

// Uses the monotonic clock, so setting the system time cannot stretch or cut a deadline. For
// example, 5 s and 250000000 ns give 5250.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Turns a raw wait status into one number: exit code 3 gives 3, death by SIGKILL gives 128 + 9 =
// 137. A program that itself exits with 137 looks the same.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// For use in a forked child only. It ends with _exit so that the exit handlers and static
// destructors inherited from the test process do not run a second time.
void child_fail(const char* what) {
  char buf[256];
  int n = snprintf(buf, sizeof buf, "e2e child: %s: %s\n", what, strerror(errno));
  if (n > 0) (void)!write(2, buf, static_cast<size_t>(n));
  _exit(127);
}

// Builds the environment in two passes: inherited entries that are neither unset nor replaced,
// then the new ones. With "LANG=C" in o.env, an inherited "LANG=de" is dropped first, so the child
// does not get both. A name in both env_unset and env ends up set, because removal touches
// inherited entries only.
std::vector<std::string> make_env(const run_options& o) {
  std::vector<std::string> env;
  auto removed = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    for (const std::string& u : o.env_unset)
      if (u == name) return true;
    for (const std::string& e : o.env)
      if (e.substr(0, e.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e; e++)
    if (!removed(*e)) env.push_back(*e);
  for (const std::string& e : o.env) env.push_back(e);
  return env;
}

// Forks and execs path. Standard descriptors that are not closed become
// pipes (stdin only when want_stdin, else /dev/null).
child spawn(const std::string& program, const std::vector<std::string>& args, const run_options& o,
            bool want_stdin) {
  // Resolved before the fork, since it may itself fork a probe or copy the program, and both
  // should happen in the test process.
  std::string path = o.uid >= 0 ? reachable_by(program, o.uid, o.gid) : program;
  std::string arg0 = path.substr(path.rfind('/') + 1);
  std::vector<std::string> env = make_env(o);
  std::vector<char*> argv, envp;
  // argv and envp hold bare pointers into arg0, args and env, so those strings must stay unchanged
  // until the exec. Building them before the fork also keeps this allocation out of the child.
  argv.push_back(arg0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // A child that dies early must not kill the test with SIGPIPE when its
  // stdin is written; the child itself gets the default back before exec.
  signal(SIGPIPE, SIG_IGN);
  // Index 0 is the read end and index 1 the write end. O_CLOEXEC keeps the original pipe
  // descriptors out of the new program; the copies dup2 makes on 0 to 2 do not carry the flag and
  // survive the exec.
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  if ((want_stdin && !o.close_stdin && pipe2(pin, O_CLOEXEC) != 0) ||
      (!o.close_stdout && pipe2(pout, O_CLOEXEC) != 0) ||
      (!o.close_stderr && pipe2(perr, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return {};
  }
  // With uid -1 both values are meaningless casts, but they are used only under the o.uid >= 0
  // test in the child.
  uid_t uid = static_cast<uid_t>(o.uid);
  gid_t gid = static_cast<gid_t>(o.gid >= 0 ? o.gid : o.uid);
  const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return {};
  }
  if (pid == 0) {
    if (pin[0] >= 0 && dup2(pin[0], 0) != 0) child_fail("dup2 stdin");
    if (pout[1] >= 0 && dup2(pout[1], 1) != 1) child_fail("dup2 stdout");
    if (perr[1] >= 0 && dup2(perr[1], 2) != 2) child_fail("dup2 stderr");
    if (pin[0] < 0 && !o.close_stdin) {
      int fd = open("/dev/null", O_RDONLY);
      if (fd < 0 || dup2(fd, 0) != 0) child_fail("stdin /dev/null");
      // When descriptor 0 was already free, open returns 0 itself, and closing it here would take
      // stdin away again.
      if (fd != 0) close(fd);
    }
    if (o.close_stdin) close(0);
    if (o.close_stdout) close(1);
    if (o.close_stderr) close(2);
    if (o.extra_fds > 0) {
      // With base 3 and 4 extra descriptors, top is 7 and the range to fill is 3 to 6.
      int top = o.extra_fd_base + o.extra_fds;
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      // The source is moved to top or above so that the dup2 loop cannot overwrite it while
      // filling the range.
      int high = null_fd < 0 ? -1 : fcntl(null_fd, F_DUPFD_CLOEXEC, top);
      if (high < 0) child_fail("extra descriptors");
      // A null_fd inside the range is left alone, because the loop replaces it anyway.
      if (null_fd < o.extra_fd_base || null_fd >= top) close(null_fd);
      for (int fd = o.extra_fd_base; fd < top; fd++)
        if (dup2(high, fd) != fd) child_fail("dup2 extra descriptor");
      close(high);
    }
    // Nothing else leaks in from the test process: the program sees exactly
    // the descriptors asked for.
    int first_closed = o.extra_fds > 0 ? o.extra_fd_base + o.extra_fds : 3;
    // Called by number, so it needs no C library wrapper. Where the kernel refuses the call, the
    // loop closes descriptors one by one up to 65535.
    if (syscall(SYS_close_range, first_closed, ~0U, 0) != 0)
      for (int fd = first_closed; fd < 65536; fd++) close(fd);
    // Done before the user changes, so the directory has to be reachable by the caller, not by the
    // target user.
    if (cwd && chdir(cwd) != 0) child_fail("chdir");
    if (o.uid >= 0) {
      // The order matters: groups and gid must change while the process still has its privileges,
      // which setresuid to an ordinary user gives up. Setting real, effective and saved ids
      // together leaves no way back.
      if (setgroups(0, nullptr) != 0) child_fail("setgroups");
      if (setresgid(gid, gid, gid) != 0) child_fail("setresgid");
      if (setresuid(uid, uid, uid) != 0) child_fail("setresuid");
    }
    // An ignored signal stays ignored across exec, unlike a handled one, so it has to be reset
    // explicitly.
    signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    child_fail("execve");
  }
  child c;
  c.pid = pid;
  // The parent must drop the child's ends: while it held a write end of stdout or stderr itself,
  // reading them would never reach end of file.
  if (pin[0] >= 0) close(pin[0]);
  if (pout[1] >= 0) close(pout[1]);
  if (perr[1] >= 0) close(perr[1]);
  c.in = pin[1];
  c.out = pout[0];
  c.err = perr[0];
  return c;
}

// Takes the descriptor by reference and marks it closed, so a repeated call does nothing and
// cannot hit a number that has been reused since.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Waits up to ms milliseconds for pid to exit; returns its raw status or -1.
int wait_bounded(pid_t pid, int ms) {
  int st = 0;
  // A pidfd becomes readable when the process ends, so poll returns at once instead of sleeping in
  // steps. Where it cannot be had, the loop below asks every 5 ms.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p = {pfd, POLLIN, 0};
    poll(&p, 1, ms);
    close(pfd);
    return waitpid(pid, &st, WNOHANG) == pid ? st : -1;
  }
  for (long long end = now_ms() + ms;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    if (now_ms() >= end) return -1;
    usleep(5000);
  }
}

// Gives pid grace_ms to exit by itself, then kills it and waits without limit. The kill happens
// only after a wait that did not collect the child, so the pid has not been released for reuse by
// this function.
int reap(pid_t pid, int grace_ms) {
  int st = wait_bounded(pid, grace_ms);
  if (st == -1) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  return decode_status(st);
}

// Turns each \xHH back into its byte: \x41 becomes A. A sequence cut short by the end of the text
// is copied as it stands; the two characters after \x must start with a hex digit, or stoi throws.
std::string unescape(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(v.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Words are split first and values unescaped afterwards, so an escaped blank (\x20) stays inside
// its value. Words without '=' are skipped.
item parse_item(const std::string& line) {
  item it;
  it.line = line;
  std::vector<std::string> w = words(line);
  if (w.empty()) return it;
  size_t first = 0;
  if (w[0] == "ERR") {
    it.ok = false;
    first = 1;
  }
  if (first < w.size()) it.kind = w[first];
  if (!it.ok) {
    // The search starts at 4 to step over "ERR ". For "ERR raw errno=1 x" the kind is found at 4
    // and the error is the text from 4 + 3 + 1 = 8, "errno=1 x", taken from the raw line to keep
    // its spacing.
    size_t pos = line.find(it.kind, 4);
    it.error = pos == std::string::npos ? "" : line.substr(pos + it.kind.size() + 1);
    return it;
  }
  for (size_t i = first + 1; i < w.size(); i++) {
    // Only the first '=' separates, so a value may contain more of them.
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) continue;
    std::string k = w[i].substr(0, eq), v = unescape(w[i].substr(eq + 1));
    if (k == "fd")
      it.fds.push_back(std::stoi(v));
    else
      it.keys.emplace(k, v);
  }
  return it;
}

}  // namespace

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const run_options& o) {
  run_result r;
  child c = spawn(path, args, o, !o.input.empty());
  if (c.pid < 0) return r;
  // A blocking write of a large input could hang the test while the child in turn waits for
  // someone to read its output.
  if (c.in >= 0) fcntl(c.in, F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  long long deadline = now_ms() + o.timeout_seconds * 1000LL;
  bool timed_out = false;
  // All open pipes are served together, because draining one to its end first could leave the
  // child blocked on another that is full. Each pipe leaves the loop when close_fd sets it to -1.
  while (c.out >= 0 || c.err >= 0 || c.in >= 0) {
    pollfd p[3];
    int n = 0;
    if (c.out >= 0) p[n++] = {c.out, POLLIN, 0};
    if (c.err >= 0) p[n++] = {c.err, POLLIN, 0};
    if (c.in >= 0) p[n++] = {c.in, POLLOUT, 0};
    long long left = deadline - now_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    int k = poll(p, static_cast<nfds_t>(n), static_cast<int>(left));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) break;
    for (int i = 0; i < n; i++) {
      // Any event counts, not just the requested one: a hang-up without data must reach the read
      // below, which then returns 0 and closes the pipe.
      if (!p[i].revents) continue;
      if (p[i].fd == c.in) {
        ssize_t w = write(c.in, o.input.data() + sent, o.input.size() - sent);
        if (w > 0) sent += static_cast<size_t>(w);
        if (w < 0 && errno == EAGAIN) continue;
        // Closing after the last byte gives the child its end of input. A write error such as
        // EPIPE also ends the sending, without failing the run.
        if (w < 0 || sent == o.input.size()) close_fd(c.in);
        continue;
      }
      char buf[65536];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string& dst = p[i].fd == c.out ? r.out : r.err;
      if (got > 0) {
        dst.append(buf, static_cast<size_t>(got));
      } else {
        close_fd(p[i].fd == c.out ? c.out : c.err);
      }
    }
  }
  close_fd(c.in);
  close_fd(c.out);
  close_fd(c.err);
  if (timed_out) {
    kill(c.pid, SIGKILL);
    ADD_FAILURE() << path << " did not finish within " << o.timeout_seconds
                  << " s and was killed; stderr so far:\n"
                  << r.err;
  }
  // Both pipes reached end of file; the program still gets the rest of its
  // time to exit.
  long long left = deadline - now_ms();
  // A raw status of -1 stands for "not collected yet". If the time has run out, a wait of 0 ms
  // still picks up a child that has already exited.
  int st = timed_out ? -1 : wait_bounded(c.pid, left > 0 ? static_cast<int>(left) : 0);
  if (st == -1 && !timed_out)
    ADD_FAILURE() << path << " closed its output but did not exit within " << o.timeout_seconds
                  << " s and was killed";
  // With no grace time, reap collects a child that was already killed above, or kills one that
  // closed its output and lingers.
  r.status = st == -1 ? reap(c.pid, 0) : decode_status(st);
  return r;
}

run_result run_vexa(const std::vector<std::string>& args, const run_options& o) {
  return run_program(vexa_path(), args, o);
}

int item::fd(size_t i) const { return i < fds.size() ? fds[i] : -1; }

std::string item::get(const std::string& key) const {
  auto it = keys.find(key);
  return it == keys.end() ? "" : it->second;
}

std::vector<std::string> item::all(const std::string& key) const {
  std::vector<std::string> v;
  auto [b, e] = keys.equal_range(key);
  for (auto it = b; it != e; ++it) v.push_back(it->second);
  return v;
}

int item::port() const {
  std::string p = get("port");
  return p.empty() ? -1 : std::stoi(p);
}

// Always asks for a stdin pipe, since it carries the commands and its closing is the signal to
// finish. On failure the child is reaped here and status_ is set, so the destructor does not wait
// for it again; what it wrote to stderr remains readable in the pipe after its death.
helper::helper(const std::vector<std::string>& items, const run_options& o, bool expect_ready) {
  child c = spawn(helper_path(), items, o, true);
  pid_ = c.pid;
  in_ = c.in;
  out_ = c.out;
  err_ = c.err;
  if (pid_ < 0) {
    error_ = "could not start the helper";
    return;
  }
  ok_ = read_until("READY", items_);
  if (ok_) return;
  close_fd(in_);
  status_ = reap(pid_, 2000);
  std::string err;
  char chunk[4096];
  ssize_t n;
  while (err_ >= 0 && (n = read(err_, chunk, sizeof chunk)) > 0)
    err.append(chunk, static_cast<size_t>(n));
  close_fd(err_);
  close_fd(out_);
  if (error_.empty()) error_ = "helper ended before READY";
  error_ += " (status " + std::to_string(status_) + "): " + err;
  if (expect_ready) ADD_FAILURE() << error_;
}

helper::~helper() { stop(); }

// Parses complete lines into items until the stop word, alone or followed by a blank and more
// text: "READY 7" matches, "READYX" does not. Text beyond the stop line stays in buf_ for the next
// call. End of file leaves error_ untouched, which lets the constructor supply its own message.
bool helper::read_until(const std::string& stop, std::vector<item>& into) {
  long long deadline = now_ms() + 20000;
  for (;;) {
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (line == stop || line.rfind(stop + " ", 0) == 0) return true;
      into.push_back(parse_item(line));
    }
    long long left = deadline - now_ms();
    pollfd p = {out_, POLLIN, 0};
    if (out_ < 0 || left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      error_ = "helper gave no " + stop + " within 20 s";
      return false;
    }
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

// Sends one line and collects the answer apart from items_, so a failed command adds nothing
// there.
std::vector<item> helper::command(const std::string& line) {
  std::vector<item> got;
  std::string text = line + "\n";
  if (!ok_ || in_ < 0 ||
      ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      !read_until("DONE", got)) {
    ADD_FAILURE() << "helper command failed: " << line << " " << error_;
    return {};
  }
  // Growing the vector may move its elements, so references and pointers obtained from operator[],
  // items() or find() before a command must not be used after it.
  items_.insert(items_.end(), got.begin(), got.end());
  return got;
}

// n counts down on matching items only, so n = 1 passes over the first match and returns the
// second. Refused items have a kind too and are counted.
const item* helper::find(const std::string& kind, size_t n) const {
  for (const item& it : items_)
    if (it.kind == kind && n-- == 0) return &it;
  return nullptr;
}

int helper::stop() {
  // status_ stays -1 until the helper has been reaped; returning early afterwards keeps a second
  // call, such as the destructor's, from signalling a pid that may belong to another process.
  if (pid_ < 0 || status_ != -1) return status_;
  close_fd(in_);
  status_ = reap(pid_, 2000);
  close_fd(out_);
  close_fd(err_);
  return status_;
}

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string p = dir + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Being root is not enough: in a user namespace that does not map 65534 the calls fail. The child
// tries the real sequence and reports through its exit code.
bool can_setuid() {
  if (geteuid() != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0)
    _exit(setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                  setresuid(65534, 65534, 65534) == 0
              ? 0
              : 1);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

namespace {

// True when a child running as uid/gid with no supplementary groups may
// execute path.
bool may_execute(const std::string& path, uid_t uid, gid_t gid) {
  // access judges by the real ids, which setresuid and setresgid change along with the effective
  // ones, so the child's answer is the one for the target user.
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0)
    _exit(setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
                  setresuid(uid, uid, uid) == 0 && access(path.c_str(), X_OK) == 0
              ? 0
              : 1);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Refuses to overwrite an existing file (O_EXCL). A read error or a short write counts as failure
// and may leave a partial file, which the caller removes.
bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool ok = out >= 0;
  char buf[1 << 16];
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
  }
  close(in);
  // Some write errors are reported only on close, so its result counts as well.
  if (out >= 0 && close(out) != 0) ok = false;
  // The mode given to open passes through the umask.
  return ok && chmod(to.c_str(), mode) == 0;
}

// The directory of reachable copies, made on first use and removed (by the
// process that made it, not by a forked child) at exit.
struct copy_dir {
  std::string path;
  pid_t owner = -1;
  std::map<std::string, std::string> copies;  // program -> its copy
  std::map<std::string, bool> checked;        // "uid:gid:program" -> reachable
  ~copy_dir() {
    // A forked child that exits normally runs this destructor on its own copy of the object; the
    // pid test keeps it from deleting files the parent still uses.
    if (path.empty() || getpid() != owner) return;
    // The copies go first because rmdir removes only an empty directory.
    for (const auto& c : copies) unlink(c.second.c_str());
    rmdir(path.c_str());
  }
};
// Its destructor runs on a normal exit; a test process killed by a signal leaves the directory
// behind.
copy_dir bin_copies;

}  // namespace

std::string reachable_by(const std::string& program, int uid, int gid) {
  if (gid < 0) gid = uid;
  // The answer depends on user and group as well as path, hence keys such as
  // "65534:65534:/src/vexa". The copies are keyed by program alone, since one copy with mode 0755
  // serves every user.
  std::string key = std::to_string(uid) + ":" + std::to_string(gid) + ":" + program;
  auto seen = bin_copies.checked.find(key);
  if (seen == bin_copies.checked.end())
    seen = bin_copies.checked
               .emplace(key, may_execute(program, static_cast<uid_t>(uid), static_cast<gid_t>(gid)))
               .first;
  if (seen->second) return program;
  auto made = bin_copies.copies.find(program);
  if (made != bin_copies.copies.end()) return made->second;
  if (bin_copies.path.empty()) {
    char tmpl[] = "/tmp/vexa-bin-XXXXXX";
    if (!mkdtemp(tmpl)) {
      ADD_FAILURE() << "mkdtemp: " << strerror(errno);
      return program;
    }
    // Others may pass through to the copies but not list them.
    chmod(tmpl, 0711);
    bin_copies.path = tmpl;
    bin_copies.owner = getpid();
  }
  // Keeping the file name keeps argv[0] the same, because spawn takes it from the last path
  // component.
  std::string to = bin_copies.path + "/" + program.substr(program.rfind('/') + 1);
  if (!copy_file(program, to, 0755)) {
    ADD_FAILURE() << "copy " << program << " to " << to << ": " << strerror(errno);
    unlink(to.c_str());
    return program;
  }
  bin_copies.copies.emplace(program, to);
  return to;
}

bool private_mount_namespace() {
  // The namespace comes first, otherwise the second call would alter the mounts of the original
  // one. Marking everything private is needed because a new namespace inherits shared mounts,
  // through which later mounts would spread back.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

namespace {
bool services_known() {
  struct Want {
    const char *name, *proto;
    int port;
  };
  static const Want wants[] = {{"ssh", "tcp", 22},
                               {"domain", "udp", 53},
                               {"tftp", "udp", 69},
                               {"http", "tcp", 80},
                               {"ipp", "tcp", 631}};
  for (const Want& w : wants) {
    servent* s = getservbyname(w.name, w.proto);
    // s_port is in network byte order and must be converted before comparing. One missing or
    // different entry makes the whole answer false.
    if (!s || ntohs(static_cast<uint16_t>(s->s_port)) != w.port) return false;
  }
  return true;
}
}  // namespace

std::string standard_services() {
  if (services_known()) return "";
  std::string fixture = std::string(VEXA_FIXTURES) + "/net/services";
  if (geteuid() != 0) return "the service database lacks the usual names (not root to replace it)";
  // A bind mount of a file needs an existing file to cover.
  if (access("/etc/services", F_OK) != 0)
    return "no /etc/services to cover with the tests' services file";
  if (!private_mount_namespace()) return "no mount namespace of our own for a services file";
  if (mount(fixture.c_str(), "/etc/services", nullptr, MS_BIND, nullptr) != 0)
    return "cannot bind the tests' services file: " + std::string(strerror(errno));
  // Closes the database in case it is still open, so that the next lookup reads the file now
  // mounted there.
  endservent();
  // Checked again because name lookups can be configured to use sources other than this file.
  return services_known() ? "" : "the service database ignores /etc/services";
}

// The __has_feature test is nested because a preprocessor without it could not parse the call,
// even behind a defined() check on the same line.
bool address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Binding is tried as well as opening, since the kernel may support the family while ::1 is not
// configured. The zeroed port lets the kernel pick a free one, so a busy port cannot spoil the
// answer.
bool have_ipv6() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace e2e
