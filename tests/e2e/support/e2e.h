// End-to-end test support: run vexa as a subprocess, start vexa_helper
// processes that hold open files, and take vexa's output apart.
//
// Typical use:
//   e2e::tmpdir dir;
//   e2e::helper h({"file,mode=rw,create,seek=5,path=" + dir.path("f"),
//                  "tcp-listen,addr=127.0.0.1"});
//   ASSERT_TRUE(h.ok()) << h.error();
//   e2e::run_result r = e2e::run_vexa({"-p", h.pid_text()});
//   auto rows = e2e::parse_columns(r.out);
//
// vexa_helper arguments (one per item, KIND[,KEY=VALUE|,FLAG]...; the keys
// path=, name= and value= take the rest of the argument and come last):
//   file,path=P[,mode=r|w|rw][,create][,trunc][,append][,nonblock][,sync]
//        [,size=N][,seek=N][,unlink]
//   dir,path=P     pipe     fifo,path=P[,mode=rw|r]
//   tcp-listen[,addr=127.0.0.1|::1][,port=N]           port=
//   tcp-pair[,addr=A][,send=N][,shut=client|server][,keep-listener]
//        fds: client, server[, listener]; port= server port, cport= client
//   udp[,addr=A][,port=N]                                port=
//   udp-connect[,addr=A][,port=N]   fds: client[, peer]; port=, cport=
//   unix,path=P[,type=stream|dgram|seqpacket][,listen]
//   unix-abstract,name=N[,type=..][,listen]   unix-unbound[,type=..]
//   unix-pair[,type=..]   unix-conn,path=P (fds: listener, client, server)
//   netlink[,proto=route|uevent|N]   raw[,addr=A][,proto=N]
//   packet[,proto=N]   icmp[,addr=A]          (these may give ERR lines)
//   eventfd  epoll  signalfd  timerfd
//   lock,path=P[,type=r|w][,start=N][,len=N][,ofd]   (F_SETLK; len 0 = EOF)
//   flock,path=P[,type=sh|ex]
//   mmap,path=P[,shared|private][,size=N][,keep-fd]   addr=, inode=
//   mmap-deleted,path=P[,size=N]
//   chdir,path=P   comm,name=X   dups,count=N (count= first= last=)
//   threads,count=K (tid= per thread)   dup2,to=N[,from=M][,close]
//   fork (pid=)   user,uid=N[,gid=N]
//   userns (own user namespace, root there)   netns (ns=, own network
//   namespace, loopback up)
//   mountns,path=P (own mount namespace, tmpfs on P)   (these may give ERR)
//   N*ITEM (ITEM N times)   dups,fill (up to the descriptor limit)
// The helper's descriptors 0 to 2 are pipes to the test; items start at 3.
// After READY it takes commands through helper::command. Paths a helper
// running as another user creates need a directory it may write
// (tmpdir(01777)).
// Each item prints "KIND fd=N... key=value... [path=P]"; refused sockets
// (raw, packet, icmp, netlink, anything on ::1) print "ERR KIND errno=N ..."
// and the helper goes on; any other failure ends it before READY.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace e2e {

// The tests' scratch folder and file names, under the names the end-to-end
// tests use.
using ::scratch_template;
using ::tmpdir;

// Path of the vexa binary (VEXA_TEST_BINARY when set, else the one built
// beside the tests) and of the helper program under test.
const char* vexa_path();
const char* helper_path();

struct run_options {
  // Run as this uid/gid (setgroups(0), setresgid, setresuid in the child).
  // -1 keeps the caller's; gid -1 with a uid set uses the uid as gid.
  int uid = -1;
  int gid = -1;
  // Close these standard descriptors in the child before exec. The result
  // then holds an empty text for a closed stdout or stderr (nothing can be
  // captured); a closed stdin simply is absent for the program.
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  // Descriptors the child inherits open: extra_fds dups of /dev/null on
  // extra_fd_base, extra_fd_base + 1, ... (the highest must stay below the
  // descriptor limit). Every other descriptor above 2 is closed in the child.
  int extra_fds = 0;
  int extra_fd_base = 3;
  // "NAME=VALUE" entries added to (or replacing in) the caller's environment;
  // names listed in env_unset are removed first.
  std::vector<std::string> env;
  std::vector<std::string> env_unset;
  // Working directory of the child; empty keeps the caller's.
  std::string cwd;
  // Text written to the child's stdin (otherwise stdin is /dev/null).
  std::string input;
  // The run is killed (SIGKILL) after this many seconds and the test fails.
  int timeout_seconds = 60;
};

// status: the exit code, or 128 + signal number when killed by a signal.
struct run_result {
  std::string out, err;
  int status = -1;
};

// Runs VEXA_BIN with args (argv[0] is "vexa"), capturing stdout and stderr
// fully. On a time-out it records a test failure.
run_result run_vexa(const std::vector<std::string>& args, const run_options& o = {});
// The same for any program; argv[0] is the last component of path.
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const run_options& o = {});

// One item line of the helper.
struct item {
  std::string kind;
  bool ok = true;                                // false for an "ERR" line
  std::string error;                             // the text after "ERR KIND " on failure
  std::vector<int> fds;                          // every fd= in order
  std::multimap<std::string, std::string> keys;  // every other key=value (unescaped)
  std::string line;                              // the raw line

  // The i-th descriptor; -1 when absent.
  int fd(size_t i = 0) const;
  // The first value of key, or "" when absent.
  std::string get(const std::string& key) const;
  // Every value of key (tid= of threads, for example).
  std::vector<std::string> all(const std::string& key) const;
  // The port= value as a number, -1 when absent.
  int port() const;
  std::string path() const { return get("path"); }
};

// A running vexa_helper. Starting waits for READY (20 s at most). The
// destructor closes its stdin and reaps it, killing it by PID when it has
// not exited after two seconds.
class helper {
 public:
  // With expect_ready (the default) a failed start records a test failure.
  explicit helper(const std::vector<std::string>& items, const run_options& o = {},
                  bool expect_ready = true);
  ~helper();
  helper(const helper&) = delete;
  helper& operator=(const helper&) = delete;

  // False when the helper did not reach READY; error() says why (its
  // standard error and status).
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  std::string pid_text() const { return std::to_string(pid_); }
  const std::vector<item>& items() const { return items_; }
  const item& operator[](size_t i) const { return items_.at(i); }
  // The n-th item of a kind, or nullptr.
  const item* find(const std::string& kind, size_t n = 0) const;
  // Sends one command line ("item ITEM", "close FD") and returns the item
  // lines it printed before its "DONE" (an empty list after a failure, which
  // is also recorded as a test failure). The new items are appended to
  // items() too.
  std::vector<item> command(const std::string& line);
  // Closes stdin and reaps the helper; returns its status (exit code or
  // 128 + signal). Later calls return the same status.
  int stop();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool ok_ = false;
  int status_ = -1;
  std::string error_;
  std::string buf_;  // stdout read past the last complete line
  std::vector<item> items_;

  // Reads stdout up to the next line equal to stop; false on time-out or EOF.
  bool read_until(const std::string& stop, std::vector<item>& into);
};

// Splits text into lines at '\n' (a final line end adds no empty line).
std::vector<std::string> lines(const std::string& text);
// Splits a line into words at runs of blanks and tabs.
std::vector<std::string> words(const std::string& line);
// err without the lines "PROGRAM: no pwd entry for UID N", which a listing
// of the whole machine gives (however often) while a process of a user with
// no password entry runs.
std::string without_no_login_notes(const std::string& err);
// err without those notes and without the mount-table warnings for mount
// points the user may not stat ("WARNING: can't stat() TYPE file system
// PATH" and its "Output information may be incomplete." line): they depend
// on what else is mounted on the machine, such as another test's container.
std::string without_machine_notes(const std::string& err);

// One row of the column listing: header name -> cell text with surrounding
// blanks removed (FD keeps its mode characters, e.g. "3u", "cwd"; NAME is
// everything after NODE's separator, unchanged).
using row = std::map<std::string, std::string>;
// Parses column output. Cells are cut at the header's right-aligned column
// edges; COMMAND and PID are the first and last words before PID's edge. A
// repeated header line starts over its edges; lines before the first header
// and marker lines (no cell beyond PID) are skipped.
std::vector<row> parse_columns(const std::string& out);
// Rows whose PID column is pid.
std::vector<row> rows_of(const std::vector<row>& rows, pid_t pid);
// The rows of one process with a numeric descriptor, keyed by its number
// (mode and lock characters left out).
std::map<int, row> rows_by_fd(const std::string& out, pid_t pid);

// Field output (-F): one process set with its file sets.
struct field_file {
  std::vector<std::pair<char, std::string>> fields;  // in output order
  // First value of the field id, or "" (has() tells absence apart).
  std::string get(char id) const;
  bool has(char id) const;
};
struct field_proc {
  std::vector<std::pair<char, std::string>> fields;
  std::vector<field_file> files;
  std::string get(char id) const;
  bool has(char id) const;
};
// Parses field output with terminator term ('\n', or '\0' where each set
// also ends in a newline). A new process starts at 'p'; a new file starts at
// 'f' or at a file field that does not follow the previous one in the fixed
// field order. 'm' marker fields are skipped.
std::vector<field_proc> parse_fields(const std::string& out, char term = '\n');

// The full path of an installed program, from the system's bin and sbin
// folders; empty when it is not there.
std::string find_program(const std::string& name);

// True when the caller is root and can change its user id (setresuid works
// in a forked child), so tests may run as another user.
bool can_setuid();

// A path to program that uid/gid (no supplementary groups) may execute: the
// program itself when every directory above it lets that user through
// (checked once per path and user), otherwise a copy under the same name in
// a directory of this test process under /tmp, which is removed when the
// process exits. A checkout under a private home needs the copy. Runs with
// run_options::uid set use it on their own; a test that changes users some
// other way (setpriv) passes its program through it.
std::string reachable_by(const std::string& program, int uid = 65534, int gid = -1);
// True when this build carries AddressSanitizer (so does vexa): its runtime
// reads /proc itself and prints its own notes where /proc is taken away.
bool address_sanitizer();
// True when an AF_INET6 socket can bind ::1.
bool have_ipv6();

// Makes the service names the tests use known (ssh, domain, tftp, http,
// ipp with their usual ports). When the service database lacks one and the
// caller is root, this process moves into a mount namespace of its own and
// binds a small services file of the tests over /etc/services. Returns ""
// when the names are known, else why not (a reason to skip).
std::string standard_services();

// Moves this test process into a mount namespace of its own (the mounts it
// inherits made private), so that the mounts a test makes are seen by it and
// by the processes it starts, and by no test running beside it. Tests that
// mount call it first; false when that is not permitted.
bool private_mount_namespace();

}  // namespace e2e
