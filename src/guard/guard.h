// The lowest layer: the program's settings, its name, the single exit path,
// where diagnostics go, the descriptor limit, system calls guarded by a
// child process under a time-out, symbolic-link resolution, string copies,
// the growth and out-of-memory helpers, the /proc text tools and safe text
// printing. Includes no other vexa header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

namespace vexa {

// settings.cc

// Which kinds of name argument -f and +f accept.
enum class name_scope {
  either,        // a file or a file system (neither option)
  files,         // -f: files only
  file_systems,  // +f: file systems only
};

// One member per command-line option, each default as its initialiser.
// Tests reset everything with `opt = settings{};`.
struct settings {
  bool help = false;                          // -? or -h
  bool and_selections = false;                // -a
  bool avoid_blocking = false;                // -b
  int cmd_width = 9;                          // +c w (0: no limit, at most 15)
  name_scope name_mode = name_scope::either;  // -f / +f
  bool show_file_flags = false;               // +f g / +f G (the FILE-FLAG column and field)
  bool flags_hex = false;                     // file flags in hexadecimal (G)
  bool file_flags_letters = false;            // +f came with letters (g or G)
  bool fields = false;                        // -F: field output
  bool fields_help = false;                   // -F?
  bool show_pgid = false;                     // -g
  bool tasks = false;                         // -K
  bool numeric_uid = false;                   // -l: UIDs as numbers
  bool list_nlink = false;                    // +L: link counts listed
  long nlink_threshold = 0;                   // +L l: select files with fewer than l links
  bool mount_supp_create = false;             // +m without a path
  const char* mount_supp_path = nullptr;      // +m path
  bool host_names = true;                     // -n off, +n on
  bool nfs = false;                           // -N
  bool list_offset = false;                   // -o without digits
  int offset_digits = 8;                      // -o digits
  bool no_overhead = false;                   // -O: guarded calls made directly under the alarm
  bool port_names = true;                     // -P off, +P on
  int repeat_interval = 0;                    // -r/+r t seconds; 0 is a single pass
  bool until_no_files = false;                // +r
  const char* marker_format = nullptr;        // -r t m<fmt>
  char* marker_buffer = nullptr;              // -r m<fmt>: room for the formatted marker
  int marker_size = 0;                        // -r m<fmt>: bytes in marker_buffer
  bool show_ppid = false;                     // -R
  bool list_size = false;                     // -s without a value
  int timeout = 15;                           // -S t
  bool terse = false;                         // -t
  int tcp_info = tcp_info_state;              // -T letters: tcp_info_queues | tcp_info_state
  bool unix_only = false;                     // -U
  bool version = false;                       // -v
  bool verbose = false;                       // -V
  bool no_warnings = false;                   // -w (and -t) suppress warnings
  bool cross_fs = false;                      // -x f
  bool follow_links = false;                  // -x l
  bool skip_tcp_udp = false;                  // -X toggles
  bool json = false;                          // --json: JSON Lines output
  bool show_container = false;                // --show-container: the CONTAINER column
  bool process_extras = false;                // --json or a container option: fill local_proc.extra

  static constexpr int tcp_info_queues = 0x1;
  static constexpr int tcp_info_state = 0x2;
};

extern settings opt;

// The last component of argv[0]; the prefix of every diagnostic.
extern const char* progname;

// Marks written while processes are collected, such as "located": several
// collection workers may set one at once, so each access is atomic.
template <class T>
void mark_shared(T& flag, std::type_identity_t<T> value) {
  std::atomic_ref<T>(flag).store(value, std::memory_order_relaxed);
}
template <class T>
T read_shared(T& flag) {
  return std::atomic_ref<T>(flag).load(std::memory_order_relaxed);
}

// diag.cc

// One process's diagnostics in a worker's log: bytes begin to end, written
// for the process at index walk of the pass's process list.
struct diag_piece {
  int walk;
  size_t begin;
  size_t end;
};

// What the one reading of a table shared by every worker wrote in a pass.
struct shared_diag {
  char* text;  // owned or none
  size_t len;
  bool written;  // written out in this pass already
};

// Where a process's piece takes a shared table's text: at byte at, the
// point where the process first needed the table.
struct diag_insert {
  int walk;
  size_t at;
  shared_diag* shared;
};

// The diagnostics a collection worker wrote in a pass.
struct diag_log {
  FILE* stream;  // a memory stream over text and size
  char* text;
  size_t size;
  int walk;  // the process being collected, -1 between processes
  size_t piece_begin;
  bool piece_has_inserts;
  std::vector<diag_piece> pieces;
  std::vector<diag_insert> inserts;
};

// The log this thread's diagnostics go to; none (standard error) except on
// a worker of a parallel pass.
extern thread_local diag_log* diag_sink;

// The stream for a diagnostic: standard error, or this thread's log.
FILE* diag();

// Opens the log's memory stream; false when it cannot be made.
bool open_diag_log(diag_log* log);
// Starts and ends the piece of the process at index walk.
void start_diag_piece(diag_log* log, int walk);
void end_diag_piece(diag_log* log);
// Empties the log for the next pass, keeping its memory.
void reset_diag_log(diag_log* log);

// Around the reading of a shared table: on a worker, what the reading
// writes goes to *shared instead (begin returns the stream to restore and
// end restores it); in a one-thread run both do nothing.
FILE* begin_shared_diag(shared_diag* shared);
void end_shared_diag(FILE* saved);
// Whether this thread is between the two (reading a shared table).
bool in_shared_read();
// Called wherever a process needs the shared table, read or not: marks
// the point in this process's piece where its text belongs; on a thread
// without a log, writes the kept text to standard error the first time.
void note_shared_diag(shared_diag* shared);
// Forgets a shared text (at the start of a pass).
void clear_shared_diag(shared_diag* shared);

// Writes the logs' pieces to out in walk order, each shared text once at
// its first insert point.
void write_diag_logs(diag_log* const* logs, int count, FILE* out);

// child.cc

// A guarded-call adapter: runs one path call with (path, response buffer,
// response length) and returns its result, leaving errno as the call did.
using guard_adapter = int (*)(const char* path, char* buf, int len);

// stat of the path into buf (a struct stat); 0 or -1.
int call_stat(const char* path, char* buf, int len);
// lstat of the path into buf (a struct stat); 0 or -1.
int call_lstat(const char* path, char* buf, int len);
// readlink of the path into buf, at most len bytes, no NUL added; the byte
// count or -1.
int call_readlink(const char* path, char* buf, int len);

// Calls about the files of one mount take its lane (the key the file
// systems' layer gives it: the mount's ID, or a key of its own for what it
// cannot place); calls that name none take the general lane. Each lane has
// a helper child of its own (up to 64; past that they share the general
// lane's), so a hung mount holds up nothing but its own calls. A call on a
// lane that timed out fails at once with ETIMEDOUT for the rest of the
// run, unless its stuck call has come back when the pass ends.
constexpr int64_t general_lane = -1;

// Runs the adapter on the path in the lane's helper child (directly with
// -O), under the -S time-out, and returns its result with its errno. A
// guard failure returns -1 with errno ECHILD (child or pipe failed) or
// ETIMEDOUT (the time-out expired now or before on the lane); a path of
// more than 4096 bytes returns -1 with ENAMETOOLONG, as the kernel would,
// without reaching the child. Ends the run when len exceeds 4096 or pipes
// or fork are unavailable. An adapter not seen before is registered on
// first use (at most 8 in all). May be called from several threads.
int doinchild_on(int64_t lane, guard_adapter adapter, const char* path, void* buf, int len);
// doinchild_on with the lane path_lane gives the path (the general lane
// when it is none).
int doinchild(guard_adapter adapter, const char* path, void* buf, int len);
// The lane of a path, set by the layer that knows the mounts; none until
// then.
extern int64_t (*path_lane)(const char* path);
// Set while every path the caller examines lies on a file system that
// cannot block: guarded calls are then made directly under the alarm, as
// with -O, leaving the -O setting as the user gave it.
extern bool guard_direct_calls;

// Whether a call on the lane timed out (the general lane never does).
bool lane_timed_out(int64_t lane);
// Marks the lane timed out, as a call on it that timed out does.
void mark_lane_timed_out(int64_t lane);
// Sends a stat of each path on its lane, on every lane not heard from yet,
// all at once, and waits out one time-out for them all: the lanes that do
// not answer are timed out. Does nothing under -O or -b.
void probe_lanes(int n, const int64_t* lanes, const char* const* paths);

// stat and lstat through doinchild; 0 on success. With -b both refuse: a
// message (unless -w), errno EAGAIN, result 1, the record untouched.
int guarded_stat(const char* path, struct stat* st);
int guarded_lstat(const char* path, struct stat* st);
// The same on the given lane.
int guarded_stat_on(int64_t lane, const char* path, struct stat* st);
int guarded_lstat_on(int64_t lane, const char* path, struct stat* st);

// Between passes: ends every helper child but those still waiting on a
// timed-out lane's call (they are kept as the lane's probe); the next
// guarded call forks a new one.
void stop_child();
// Ends every helper child and forgets every lane (tests).
void reset_guard();

// The general lane's helper child's process ID, 0 when there is none.
pid_t guard_child_pid();

// Flushes standard output. On a write error (a full disk, /dev/full)
// prints "write error" with the error text, once per run, and returns
// false. A closed pipe ends the run by SIGPIPE before this sees it.
bool flush_output();
// Flushes standard output while the run goes on (output that streams). The
// first write error is kept, for flush_output to report; after it nothing
// more is flushed here.
void flush_output_early();

// Called before a fatal message and by exit_program: the first thread to
// call it goes on (to print its message whole and end the run); any other
// waits, quietly, until the run has ended. fatal_escape, when set, is
// called first: on a thread whose work can be given up and done again
// (a collection worker's process), it leaves by an exception instead.
void begin_fatal();
extern void (*fatal_escape)();

// Set by the walk while threads of its own (collection workers, table
// readers) may be running: a run that ends then skips the destructors of
// the process's static objects, which those threads may still be using.
extern std::atomic<bool> threads_at_work;

// The single way the run ends: ends the helper children, flushes standard
// output and exits with the status, or with 1 when the output could not be
// written.
[[noreturn]] void exit_program(int status);

// links.cc

// Resolves every symbolic link in the path through the guarded readlink.
// Returns the path itself when it holds no link, a new dup_string copy
// that the caller owns when it changed, or none (after a message unless -w)
// when the path is too long or has too many links. With -b the path comes
// back unchanged.
char* Readlink(char* path);

// limits.cc

// Raises the soft limit on open descriptors to the hard limit; a failure
// leaves the limit as it was.
void raise_descriptor_limit();

// Set once an open failed because the descriptor table of the process or of
// the system was full; the run then ends with status 1.
extern bool descriptors_ran_out;

// True, setting descriptors_ran_out, when err is EMFILE or ENFILE. For
// callers that report the failed open themselves.
bool out_of_descriptors(int err);

// True when err (of an open of path) is EMFILE or ENFILE: sets
// descriptors_ran_out and, unless warnings are suppressed, prints a warning
// naming the path. errno is left as err. For ENOMEM it calls fatal_escape
// first, when set (see begin_fatal).
bool note_open_failure(const char* path, int err);

// strings.cc

// A malloc'ed copy of the text (none counts as ""), its length stored in
// *len when len is given, even when the allocation fails. None only when
// memory is exhausted; prints nothing.
char* dup_string(const char* text, size_t* len = nullptr);

// Out of memory: prints the message (a printf format, which begins with
// "%s: " for progname, and its arguments) on standard error and ends the
// run with status 1.
[[noreturn, gnu::format(printf, 1, 2)]] void no_space(const char* format, ...);

// no_space for a message that ends with a text: prints the message, then
// the text safely with a newline, and ends the run with status 1.
[[noreturn, gnu::format(printf, 2, 3)]] void no_space_for(const char* text, const char* format,
                                                          ...);

// Reallocates *table to capacity elements of elem_size bytes; false (the
// table untouched) when memory runs out.
bool resize_storage(void** table, size_t elem_size, size_t capacity);

// Makes room in table for at least need elements: its capacity grows by
// step elements at a time, or straight to need when step is 0. When memory
// runs out, fail(new capacity, its bytes) prints the caller's message and
// the run ends with status 1.
template <class T, class N, class F>
void grow_table(T*& table, N& capacity, size_t need, size_t step, F fail) {
  if (need <= static_cast<size_t>(capacity)) return;
  size_t want = static_cast<size_t>(capacity);
  if (step == 0)
    want = need;
  else
    while (want < need) want += step;
  void* storage = table;
  if (!resize_storage(&storage, sizeof(T), want)) {
    begin_fatal();
    fail(want, want * sizeof(T));
    exit_program(1);
  }
  table = static_cast<T*>(storage);
  capacity = static_cast<N>(want);
}

// grow_table for a buffer that, once too small for need elements, grows to
// need plus extra at once.
template <class T, class N, class F>
void grow_buffer(T*& table, N& capacity, size_t need, size_t extra, F fail) {
  if (need <= static_cast<size_t>(capacity)) return;
  grow_table(table, capacity, need + extra, 0, fail);
}

// text.cc

// A growable path buffer owned by its caller; starts as {nullptr, 0} and
// only ever grows.
struct path_buffer {
  char* text;
  int size;
};

// A stream buffer owned by one call site; size 0 means one memory page.
struct stream_buffer {
  char* buf;
  int size;
};

// Splits line in place at blanks, tabs and the extra separators (none: no
// extra ones); a field whose number is in exempt keeps its blanks and extra
// separators. Returns the field count; *fields gets the shared field table,
// valid until the next call or until the line is reused. Exits 1 when the
// table cannot grow.
int split_fields(char* line, const char* extra, const int* exempt, int exempt_count,
                 char*** fields);

// Composes the first prefix_len bytes of prefix and suffix into buffer,
// growing it to exactly the size needed. Returns the composed length. Exits
// 1 when the buffer cannot grow.
int build_path(const char* prefix, int prefix_len, path_buffer* buffer, const char* suffix);

// Opens path with mode, fully buffered through buffer (none: the library's
// buffering). Returns none on failure without report, errno left set; with
// report a failure ends the run.
FILE* open_proc_stream(const char* path, const char* mode, stream_buffer* buffer, bool report);

// Returns whether text is decimal digits only (the empty text is); then
// *value and *digits hold its value and digit count, else 0.
bool parse_digits(const char* text, int32_t* value, int* digits);

// Reads a device from its hexadecimal major and minor fields into *dev.
// Returns false when either is empty, partly numeric or overflows a long.
bool hex_device(const char* major_text, const char* minor_text, uint64_t* dev);

// Reads a number field (0x hexadecimal, 0 octal, else decimal) into *value.
// Returns false when it is empty, partly numeric or overflows.
bool number_u64(const char* text, uint64_t* value);

// Reads the link at path into buffer. A text not beginning with "/" is cut
// at its first ":" and *rest points after it. Returns the length of the
// text (of the kind when cut), or -1 with errno set.
int read_link_text(const char* path, char* buffer, int buffer_len, char** rest);

// read_link_text of the link name relative to the directory descriptor
// dir_fd (AT_FDCWD: name is a path of its own).
int read_link_text_at(int dir_fd, const char* name, char* buffer, int buffer_len, char** rest);

// safe.cc

// safe_print flags.
constexpr int safe_nl = 1;       // newline after the text
constexpr int safe_blank = 2;    // escape blanks
constexpr int safe_quote = 4;    // double quotes around the text
constexpr int safe_trim_nl = 8;  // a final newline ends the text unprinted

// A growable text that a printer composes before one write; starts
// {nullptr, 0, 0}, and text stays NUL-terminated. A fixed one holds storage
// of its caller's (size bytes) and never grows: what does not fit is cut.
struct text_buffer {
  char* text;
  size_t len;
  size_t size;
  bool fixed = false;
};
// Append len bytes of text, or one character, to b. Exit 1 when b cannot
// grow.
void text_append(text_buffer* b, const char* text, size_t len);
void text_append_char(text_buffer* b, char c);
// Append to b what safe_print and print_fixed print.
void safe_append(text_buffer* b, const char* text, int flags);
void fixed_append(text_buffer* b, const char* text, int width, int flags);

// Prints text with every byte the locale calls non-printable escaped (a
// printable multibyte character passes as it is). None prints only what the
// flags add.
void safe_print(const char* text, FILE* out, int flags);
// safe_print without allocating, for the messages that end a run for want
// of memory: a text that escapes to more than 16 KiB is cut there.
void safe_print_fixed(const char* text, FILE* out, int flags);
// Returns the columns print_fixed would use for the whole text.
int safe_width(const char* text, int flags);
// Prints text escaped byte by byte, cut and padded to exactly width columns
// (quotes and newline from the flags come outside the width).
void print_fixed(const char* text, int width, FILE* out, int flags);
// Returns the escape of a byte ("\t", "^A", "^?", "\x7f"), formatted ones in a
// static buffer valid until the next call, and stores its length in *len.
const char* escape_char(int byte, int* len = nullptr);

}  // namespace vexa
