// The program driver: a safe process environment, the command line, the
// selection state, preparation, the collect-sort-print cycle with its
// repeat loop, the report of selections that matched nothing and the exit
// status.
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"
#include "proc/proc.h"
#include "run/run.h"
#include "select/select.h"

namespace vexa {

int32_t my_pid = 0;

namespace {

local_proc** sort_array = nullptr;
int sort_capacity = 0;

// What the printers say on standard error while a pass streams: kept
// until the pass's collection diagnostics are out, as the printers of a
// whole pass speak after them. Opened on first need; a log that cannot be
// made leaves them on standard error.
diag_log print_log = {};
bool print_log_open = false;
// Records of the pass that listed something, counted as they stream.
int streamed_listed = 0;

// Closes every descriptor above 2. The descriptor-table size can be a
// million, so the kernel's range close is used where it exists.
void close_inherited() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  int top = getdtablesize();
  for (int fd = 3; fd < top; fd++) close(fd);
}

// Makes sure descriptors 0 to 2 are open, on /dev/null where they were not.
void open_standard() {
  int fd;
  do {
    fd = open("/dev/null", O_RDWR);
    if (fd < 0) exit_program(1);
  } while (fd < 2);
  if (fd > 2) close(fd);
}

uint16_t derive_select_flags() {
  uint16_t bits = 0;
  if (command_names.inclusions > 0 || command_regexes.count > 0) bits |= sel_cmd;
  if (fd_selections) bits |= sel_fd;
  if (inet_requested) bits |= sel_inet;
  if (inet_selections.count > 0) bits |= sel_netaddr;
  if (opt.nfs) bits |= sel_nfs;
  if (opt.unix_only) bits |= sel_unix;
  if (pgid_selections.inclusions > 0) bits |= sel_pgid;
  if (pid_selections.inclusions > 0) bits |= sel_pid;
  if (uid_selections.inclusions > 0) bits |= sel_uid;
  if (container_selections.inclusions > 0) bits |= sel_container;
  return bits;
}

void shrink_uid_table() {
  uid_table& t = uid_selections;
  if (t.count <= 0 || t.count >= t.allocated) return;
  void* shrunk = realloc(t.entries, sizeof(uid_selection) * t.count);
  if (!shrunk) no_space("%s: can't realloc UID table\n", progname);
  t.entries = static_cast<uid_selection*>(shrunk);
  t.allocated = t.count;
}

void prepare(int argc, char** argv, int first_name) {
  if (uid_selections.inclusions + uid_selections.exclusions > 0) shrink_uid_table();
  select_flags |= derive_select_flags();
  bool names = first_name < argc;
  if (names) {
    select_flags |= sel_name;
    select_all = false;
  } else if (select_flags) {
    select_all = false;
    if ((select_flags & ~(sel_inet | sel_netaddr)) == 0) inet_only = true;
  } else if (opt.and_selections) {
    fprintf(stderr, "%s: no select options to AND via -a\n", progname);
    show_usage(true, false, false);
  } else {
    select_flags = select_all_mask;
  }
  struct stat st;
  if (stat("/dev", &st) != 0) {
    fprintf(stderr, "%s: can't stat(%s): %s\n", progname, "/dev", strerror(errno));
    exit_program(1);
  }
  // Names on several hung mounts wait out their time-outs together.
  if (names) probe_paths(argc - first_name, argv + first_name);
  if (names && enter_named_files(first_name, argc, argv, opt.name_mode, 0, nullptr))
    show_usage(true, false, false);
  if (opt.skip_tcp_udp && (inet_requested || inet_selections.count > 0)) {
    fprintf(stderr, "%s: -i is useless when -X is specified.\n", progname);
    show_usage(true, false, false);
  }
  init_dialect();
  if (search_files) hash_search_files();
  build_formats();
  if (opt.mount_supp_create) {
    read_mounts();
    // A name that could not be examined fails the run, as without +m.
    exit_program(error_status ? 1 : 0);
  }
  if (opt.repeat_interval != 0) passwd_recheck = true;
}

// Sorts the pass's records into sort_array; returns the record count.
int sort_records() {
  int n = local_proc_count;
  if (n < 2) return n;
  grow_table(sort_array, sort_capacity, static_cast<size_t>(n), 0,
             [n](size_t, size_t) { no_space("%s: no space for %d sort pointers\n", progname, n); });
  for (int i = 0; i < n; i++) sort_array[i] = &local_procs[i];
  std::sort(sort_array, sort_array + n,
            [](local_proc* a, local_proc* b) { return compare_pid_tid(a, b) < 0; });
  return n;
}

// The entry sink of a streamed pass: prints one process's records (with
// -K its tasks) in PID and TID order and frees them. Runs on whichever
// thread hands the entry over, one at a time, so the printers' diagnostics
// go to the print log.
void print_entry(local_proc* records, int count) {
  std::sort(records, records + count,
            [](const local_proc& a, const local_proc& b) { return compare_pid_tid(&a, &b) < 0; });
  local_proc* proc = cur_proc;
  local_file* spare = cur_file;
  diag_log* sink = diag_sink;
  if (print_log_open) diag_sink = &print_log;
  cur_file = nullptr;
  for (int i = 0; i < count; i++) {
    cur_proc = &records[i];
    if (cur_proc->state != 0 && print_proc()) streamed_listed++;
  }
  for (int i = 0; i < count; i++) free_lproc_files(&records[i]);
  // Out now: the next process may take long (a stat held until the -S
  // time-out).
  flush_output_early();
  diag_sink = sink;
  cur_file = spare;
  cur_proc = proc;
}

// Collects a pass, streaming it where the output has no column widths.
// Returns the number of records that listed something (with -F, -t and the
// like; a whole pass is printed by print_pass_records).
int collect_pass() {
  reset_columns();
  if (print_pass != 1) {
    scan_processes();
    return 0;
  }
  if (!print_log_open) print_log_open = open_diag_log(&print_log);
  streamed_listed = 0;
  scan_processes(print_entry);
  if (print_log_open) {
    fflush(print_log.stream);
    long len = ftell(print_log.stream);
    if (len > 0) fwrite(print_log.text, 1, static_cast<size_t>(len), stderr);
    reset_diag_log(&print_log);
  }
  return streamed_listed;
}

// Prints the pass; returns the number of records that listed something.
int print_pass_records(int n) {
  if (n == 0) return 0;
  local_file* spare = cur_file;
  cur_file = nullptr;
  int listed = 0;
  for (;;) {
    for (int i = 0; i < n; i++) {
      cur_proc = n == 1 ? &local_procs[0] : sort_array[i];
      if (cur_proc->state == 0) continue;
      int r = print_proc();
      if (print_pass == 1 && r) listed++;
    }
    if (print_pass == 1) break;
    print_pass = 1;
  }
  if (opt.repeat_interval != 0)
    for (int i = 0; i < n; i++) free_lproc_files(&local_procs[i]);
  cur_file = spare;
  return listed;
}

// Reports, with -V, every selection that matched nothing. Returns whether
// anything was unmatched.
bool report_unlocated() {
  bool print = opt.verbose;
  bool missing = false;
  for (name_selection* c = command_names.head; c; c = c->next) {
    if (c->exclude || c->located) continue;
    missing = true;
    if (print) {
      printf("%s: command not located: ", progname);
      safe_print(c->text, stdout, safe_nl);
    }
  }
  for (int i = 0; i < command_regexes.count; i++) {
    const command_regex& r = command_regexes.entries[i];
    if (r.located) continue;
    missing = true;
    if (print) {
      printf("%s: no command found for regex: ", progname);
      safe_print(r.pattern, stdout, safe_nl);
    }
  }
  if (report_unlocated_files(print) > 0) missing = true;
  if (report_unlocated_inet(print) > 0) missing = true;
  if (inet_requested && inet_selections.count == 0 && !inet_located) {
    missing = true;
    if (print) printf("%s: no Internet files located\n", progname);
  }
  for (int i = 0; tcp_states.include && i < TcpSt.count; i++) {
    if (tcp_states.include[i] != 1) continue;
    missing = true;
    if (print)
      printf("%s: TCP state not located: %s\n", progname, TcpSt.slots[i] ? TcpSt.slots[i] : "");
  }
  for (int i = 0; udp_states.include && i < UdpSt.count; i++) {
    if (udp_states.include[i] != 1) continue;
    missing = true;
    if (print)
      printf("%s: UDP state not located: %s\n", progname, UdpSt.slots[i] ? UdpSt.slots[i] : "");
  }
  if (opt.nfs && !nfs_located) {
    missing = true;
    if (print) printf("%s: no NFS files located\n", progname);
  }
  for (int i = 0; i < pid_selections.count; i++) {
    const id_selection& s = pid_selections.entries[i];
    if (s.located || s.exclude) continue;
    missing = true;
    if (print) printf("%s: process ID not located: %d\n", progname, s.id);
  }
  if (report_unlocated_containers(print) > 0) missing = true;
  if (opt.tasks && !task_located) {
    missing = true;
    if (print) printf("%s: no tasks located\n", progname);
  }
  for (int i = 0; i < pgid_selections.count; i++) {
    const id_selection& s = pgid_selections.entries[i];
    if (s.located || s.exclude) continue;
    missing = true;
    if (print) printf("%s: process group ID not located: %d\n", progname, s.id);
  }
  for (int i = 0; i < uid_selections.count; i++) {
    const uid_selection& s = uid_selections.entries[i];
    if (s.located || s.exclude) continue;
    missing = true;
    if (!print) continue;
    if (s.login) {
      printf("%s: login name (UID %lu) not located: ", progname, static_cast<unsigned long>(s.uid));
      safe_print(s.login, stdout, safe_nl);
    } else {
      printf("%s: user ID not located: %lu\n", progname, static_cast<unsigned long>(s.uid));
    }
  }
  return missing;
}

// report_unlocated, whose lines go to standard output, except under --json:
// there standard output carries JSON Lines only, so the report goes to
// standard error (descriptor 1 points there while it is written).
bool report_unlocated_apart() {
  if (!opt.json || !opt.verbose) return report_unlocated();
  if (!flush_output()) exit_program(1);
  int saved = dup(1);
  if (saved < 0 || dup2(2, 1) < 0) {
    if (saved >= 0) close(saved);
    return report_unlocated();
  }
  bool missing = report_unlocated();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return missing;
}

}  // namespace

size_t format_marker(char* buf, size_t size, const char* format) {
  time_t now = time(nullptr);
  struct tm* local = localtime(&now);
  if (!local || size == 0) return 0;
    // The format is the user's own (-r m<fmt>).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return strftime(buf, size, format, local);
#pragma GCC diagnostic pop
}

size_t format_marker_grown(const char* format) {
  // strftime gives 0 both for a buffer too small and for an empty result,
  // so the buffer doubles until the text fits or the limit is reached. The
  // first trial keeps 8 bytes per format byte; %c alone needs more.
  constexpr int marker_limit = 1 << 20;
  int room = opt.marker_size > 1 ? opt.marker_size - 1 : (static_cast<int>(strlen(format)) + 1) * 8;
  for (;;) {
    if (opt.marker_size < room + 1) {
      free(opt.marker_buffer);
      opt.marker_buffer = static_cast<char*>(malloc(room + 1));
      if (!opt.marker_buffer)
        no_space("%s: no space (%d) for <fmt> result: \"%s\"\n", progname, room + 1, format);
      opt.marker_size = room + 1;
    }
    size_t n = format_marker(opt.marker_buffer, room, format);
    if (n > 0 || room >= marker_limit) {
      opt.marker_buffer[n] = '\0';
      return n;
    }
    room *= 2;
  }
}

void start_up(char** argv) {
  const char* name = argv && argv[0] ? argv[0] : "vexa";
  const char* slash = strrchr(name, '/');
  progname = slash ? slash + 1 : name;
  close_inherited();
  open_standard();
  raise_descriptor_limit();
  umask(0);
  // A listing is written in large blocks, except to a terminal, which
  // keeps its line buffering.
  if (!isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  setlocale(LC_CTYPE, "");
  my_pid = getpid();
  name_buf = static_cast<char*>(malloc(name_buf_capacity));
  if (!name_buf) no_space("%s: no space for name buffer\n", progname);
  name_buf_size = name_buf_capacity;
  name_buf[0] = '\0';
}

void run_program(int argc, char** argv) {
  start_up(argv);
  int first_name = scan_options(argc, argv);
  prepare(argc, argv, first_name);
  bool until_mark = opt.until_no_files;
  for (;;) {
    int listed = collect_pass();
    int n = sort_records();
    listed += print_pass_records(n);
    if (!flush_output()) exit_program(1);
    // The +r mark stands for "no pass listed anything", so a pass that
    // listed something clears it even when +r0 makes it the only pass.
    if (listed) until_mark = false;
    if (opt.repeat_interval == 0) break;
    if (opt.until_no_files && listed == 0) break;
    const char* marker = nullptr;
    if (opt.marker_format) {
      format_marker_grown(opt.marker_format);
      marker = opt.marker_buffer;
    }
    print_marker_line(marker);
    if (!flush_output()) exit_program(1);
    stop_child();
    // Mounts come and go, and a server may answer again: the next pass
    // reads the mount kinds afresh.
    reset_mount_kinds();
    return_pass_memory();
    sleep(static_cast<unsigned>(opt.repeat_interval));
    local_proc_count = 0;
    headers_printed = 0;
    passwd_recheck = true;
  }
  stop_child();
  int status;
  if (report_unlocated_apart())
    status = 1;
  else if (opt.until_no_files && until_mark)
    status = 1;
  else
    status = error_status || descriptors_ran_out ? 1 : 0;
  exit_program(status);
}

}  // namespace vexa
