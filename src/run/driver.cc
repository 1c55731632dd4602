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
#include "net/net.h"
#include "output/output.h"
#include "proc/proc.h"
#include "run/run.h"
#include "select/select.h"

namespace vexa {

int32_t my_pid = 0;

namespace {

// The driver's own state, kept from pass to pass: the sort pointers of a
// whole pass (main thread only), and the print log of a streamed pass,
// which holds what the printers say on standard error until the pass's
// collection diagnostics are out (as the printers of a whole pass speak
// after them), with the records that listed something, counted as they
// stream. The entry sink uses those two on one thread at a time. The log is
// opened on first need; a log that cannot be made leaves the printers'
// words on standard error.
struct driver_state {
  local_proc** sort_array;
  int sort_capacity;
  diag_log print_log;
  bool print_log_open;
  int streamed_listed;
  column_job* columns_job;  // the column listing being formatted on the workers
};
driver_state drv = {nullptr, 0, {}, false, 0, nullptr};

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
  if (selection.command_names.inclusions > 0 || selection.command_regexes.count > 0)
    bits |= sel_cmd;
  if (selection.fd_selections) bits |= sel_fd;
  if (selection.inet_requested) bits |= sel_inet;
  if (selection.inet_selections.count > 0) bits |= sel_netaddr;
  if (opt.nfs) bits |= sel_nfs;
  if (opt.unix_only) bits |= sel_unix;
  if (selection.pgid_selections.inclusions > 0) bits |= sel_pgid;
  if (selection.pid_selections.inclusions > 0) bits |= sel_pid;
  if (selection.uid_selections.inclusions > 0) bits |= sel_uid;
  if (selection.container_selections.inclusions > 0) bits |= sel_container;
  return bits;
}

void shrink_uid_table() {
  uid_table& t = selection.uid_selections;
  if (t.count <= 0 || t.count >= t.allocated) return;
  void* shrunk = realloc(t.entries, sizeof(uid_selection) * t.count);
  if (!shrunk) no_space("%s: can't realloc UID table\n", progname);
  t.entries = static_cast<uid_selection*>(shrunk);
  t.allocated = t.count;
}

void prepare(int argc, char** argv, int first_name) {
  if (selection.uid_selections.inclusions + selection.uid_selections.exclusions > 0)
    shrink_uid_table();
  selection.flags |= derive_select_flags();
  bool names = first_name < argc;
  if (names) {
    selection.flags |= sel_name;
    selection.all = false;
  } else if (selection.flags) {
    selection.all = false;
    if ((selection.flags & ~(sel_inet | sel_netaddr)) == 0) selection.inet_only = true;
  } else if (opt.and_selections) {
    fprintf(stderr, "%s: no select options to AND via -a\n", progname);
    show_usage(true, false, false);
  } else {
    selection.flags = select_all_mask;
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
  if (opt.skip_tcp_udp && (selection.inet_requested || selection.inet_selections.count > 0)) {
    fprintf(stderr, "%s: -i is useless when -X is specified.\n", progname);
    show_usage(true, false, false);
  }
  init_dialect();
  if (search_files) hash_search_files();
  // The tables every thread reads during the passes are built here, before
  // any worker starts.
  build_formats();
  build_tcp_states();
  if (opt.mount_supp_create) {
    read_mounts();
    // A name that could not be examined fails the run, as without +m.
    exit_program(error_status ? 1 : 0);
  }
  if (opt.repeat_interval != 0) recheck_passwd();
}

// Sorts the pass's records into drv.sort_array; returns the record count.
int sort_records(record_table& t) {
  int n = t.count;
  if (n < 2) return n;
  grow_table(drv.sort_array, drv.sort_capacity, static_cast<size_t>(n), 0,
             [n](size_t, size_t) { no_space("%s: no space for %d sort pointers\n", progname, n); });
  for (int i = 0; i < n; i++) drv.sort_array[i] = &t.procs[i];
  std::sort(drv.sort_array, drv.sort_array + n,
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
  diag_log* sink = diag_sink;
  if (drv.print_log_open) diag_sink = &drv.print_log;
  listing_rule rule = selection_listing_rule();
  for (int i = 0; i < count; i++) {
    const local_proc* p = &records[i];
    if (p->state != 0 && print_proc(p, rule)) drv.streamed_listed++;
  }
  for (int i = 0; i < count; i++) free_lproc_files(&records[i]);
  // Out now: the next process may take long (a stat held until the -S
  // time-out).
  flush_output_early();
  diag_sink = sink;
}

// Collects a pass, streaming it where the output has no column widths.
// Returns the number of records that listed something (with -F, -t and the
// like; a whole pass is printed by print_pass_records).
int collect_pass(record_table& t) {
  reset_columns();
  if (columns.print_pass != 1) {
    scan_processes(t);
    return 0;
  }
  if (!drv.print_log_open) drv.print_log_open = open_diag_log(&drv.print_log);
  drv.streamed_listed = 0;
  scan_processes(t, print_entry);
  if (drv.print_log_open) {
    fflush(drv.print_log.stream);
    long len = ftell(drv.print_log.stream);
    if (len > 0) fwrite(drv.print_log.text, 1, static_cast<size_t>(len), stderr);
    reset_diag_log(&drv.print_log);
  }
  return drv.streamed_listed;
}

// Prints the column listing of a pass on the pool's workers; returns the
// number of records that listed something, or -1 when the one-thread
// printer is to print it.
int print_columns_on_workers(const local_proc* const* procs, int n, listing_rule rule) {
  column_job* j = plan_column_job(procs, n, rule, configured_workers());
  if (!j) return -1;
  drv.columns_job = j;
  int slots = column_job_slots(j);
  // Shares whose worker the system refused are run here.
  int ran = run_on_workers(slots, [](int w) { measure_column_share(drv.columns_job, w); });
  for (int k = ran; k < slots; k++) measure_column_share(j, k);
  bool parallel = join_column_widths(j) && ran > 1;
  while (next_column_round(j)) {
    ran = parallel ? run_on_workers(slots, [](int w) { format_column_share(drv.columns_job, w); })
                   : 0;
    for (int k = ran; k < slots; k++) format_column_share(j, k);
    write_column_round(j);
  }
  drv.columns_job = nullptr;
  return finish_column_job(j);
}

// Prints the pass; returns the number of records that listed something.
int print_pass_records(record_table& t, int n) {
  if (n == 0) return 0;
  listing_rule rule = selection_listing_rule();
  int listed = -1;
  if (columns.print_pass == 0 && n > 1) listed = print_columns_on_workers(drv.sort_array, n, rule);
  if (listed >= 0) {
    if (opt.repeat_interval != 0)
      for (int i = 0; i < n; i++) free_lproc_files(&t.procs[i]);
    return listed;
  }
  listed = 0;
  for (;;) {
    for (int i = 0; i < n; i++) {
      const local_proc* p = n == 1 ? &t.procs[0] : drv.sort_array[i];
      if (p->state == 0) continue;
      int r = print_proc(p, rule);
      if (columns.print_pass == 1 && r) listed++;
    }
    if (columns.print_pass == 1) break;
    columns.print_pass = 1;
  }
  if (opt.repeat_interval != 0)
    for (int i = 0; i < n; i++) free_lproc_files(&t.procs[i]);
  return listed;
}

// Reports, with -V, every selection that matched nothing. Returns whether
// anything was unmatched.
bool report_unlocated() {
  bool print = opt.verbose;
  bool missing = false;
  for (name_selection* c = selection.command_names.head; c; c = c->next) {
    if (c->exclude || c->located) continue;
    missing = true;
    if (print) {
      printf("%s: command not located: ", progname);
      safe_print(c->text, stdout, safe_nl);
    }
  }
  for (int i = 0; i < selection.command_regexes.count; i++) {
    const command_regex& r = selection.command_regexes.entries[i];
    if (r.located) continue;
    missing = true;
    if (print) {
      printf("%s: no command found for regex: ", progname);
      safe_print(r.pattern, stdout, safe_nl);
    }
  }
  if (report_unlocated_files(print) > 0) missing = true;
  if (report_unlocated_inet(print) > 0) missing = true;
  if (selection.inet_requested && selection.inet_selections.count == 0 && !selection.inet_located) {
    missing = true;
    if (print) printf("%s: no Internet files located\n", progname);
  }
  for (int i = 0; selection.tcp_states.include && i < TcpSt.count; i++) {
    if (selection.tcp_states.include[i] != 1) continue;
    missing = true;
    if (print)
      printf("%s: TCP state not located: %s\n", progname, TcpSt.slots[i] ? TcpSt.slots[i] : "");
  }
  for (int i = 0; selection.udp_states.include && i < UdpSt.count; i++) {
    if (selection.udp_states.include[i] != 1) continue;
    missing = true;
    if (print)
      printf("%s: UDP state not located: %s\n", progname, UdpSt.slots[i] ? UdpSt.slots[i] : "");
  }
  if (opt.nfs && !selection.nfs_located) {
    missing = true;
    if (print) printf("%s: no NFS files located\n", progname);
  }
  for (int i = 0; i < selection.pid_selections.count; i++) {
    const id_selection& s = selection.pid_selections.entries[i];
    if (s.located || s.exclude) continue;
    missing = true;
    if (print) printf("%s: process ID not located: %d\n", progname, s.id);
  }
  if (report_unlocated_containers(print) > 0) missing = true;
  if (opt.tasks && !selection.task_located) {
    missing = true;
    if (print) printf("%s: no tasks located\n", progname);
  }
  for (int i = 0; i < selection.pgid_selections.count; i++) {
    const id_selection& s = selection.pgid_selections.entries[i];
    if (s.located || s.exclude) continue;
    missing = true;
    if (print) printf("%s: process group ID not located: %d\n", progname, s.id);
  }
  for (int i = 0; i < selection.uid_selections.count; i++) {
    const uid_selection& s = selection.uid_selections.entries[i];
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

void start_up(char** argv, record_table& t) {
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
  start_name_buffer(t);
}

void reset_pass(record_table& t) {
  stop_child();
  // Mounts come and go, and a server may answer again: the next pass
  // reads the mount kinds afresh.
  reset_mount_kinds();
  return_pass_memory();
  // The process table's records were freed as they were printed; the next
  // pass fills it from the start.
  t.count = 0;
  if (opt.repeat_interval != 0) recheck_passwd();
}

void reset_run() {
  reset_options();
  opt = settings{};
  reset_fields();
  reset_columns();
  reset_json();
  reset_name_caches();
  reset_users();
  build_formats();
  reset_mounts();
  reset_supplement();
  reset_mount_kinds();
  reset_named_files();
  reset_net_tables();
  reset_selection();
}

void run_program(int argc, char** argv) {
  // The pass's table: the records it joins, sorts and prints. Its storage,
  // spare file record and name buffer are kept from pass to pass.
  record_table records = {};
  start_up(argv, records);
  int first_name = scan_options(argc, argv);
  prepare(argc, argv, first_name);
  bool until_mark = opt.until_no_files;
  for (;;) {
    int listed = collect_pass(records);
    int n = sort_records(records);
    listed += print_pass_records(records, n);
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
    reset_pass(records);
    sleep(static_cast<unsigned>(opt.repeat_interval));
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
