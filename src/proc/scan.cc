// The walk over /proc: the once-per-run dialect set-up (offset probe, mount
// table), the per-pass tables, each process's stat line, the task walk for
// -K and the hand-over to the per-process collection.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "fs/fs.h"
#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"
#include "proc/proc.h"
#include "select/select.h"

namespace vexa {

namespace {

constexpr const char* proc_root = "/proc";
constexpr int proc_dir_initial = 71;
constexpr int stat_line_size = 4096;

constexpr int proc_fixed_len = 6;  // "/proc/"

// Per-run state of the walk, kept from pass to pass; main thread only. The
// process directory path and the task paths are each collector's own (in
// its context).
struct walk_state {
  path_buffer scratch_path;  // locks, net/
  DIR* listing;
  collect_context main_context;  // the one-thread collector's context
};
walk_state run_walk = {};

// The buffers of read_proc_stat, which runs on every collection worker at
// once: each thread's own, kept from process to process.
struct stat_buffers {
  stream_buffer stream;
  char* command;
  size_t command_size;
};
thread_local stat_buffers stat_bufs = {};

constexpr uint16_t socket_bits = sel_netaddr | sel_inet | sel_unix;  // 0x0818
constexpr uint16_t file_level_bits = sel_fd | sel_nfs | sel_nlink | sel_name;

// Stores the command in the command buffer, growing it to fit.
const char* keep_command(const char* name, size_t len) {
  grow_table(stat_bufs.command, stat_bufs.command_size, len + 1, 0, [&](size_t, size_t) {
    no_space("%s: can't allocate %d bytes for command \"%s\"\n", progname,
             static_cast<int>(len + 1), name);
  });
  memcpy(stat_bufs.command, name, len);
  stat_bufs.command[len] = '\0';
  return stat_bufs.command;
}

// Decides how offsets are learned: seek a descriptor of "/" to 1 and see
// whether its link size or its fdinfo "pos:" line reports that position.
void probe_offset_source() {
  int fd = open("/", O_RDONLY);
  if (fd < 0) {
    note_open_failure("/", errno);
    return;
  }
  char path[4096];
  bool link_size_works = false;
  if (lseek(fd, 1, SEEK_SET) == 1) {
    snprintf(path, sizeof path, "%s/%d/fd/%d", proc_root, static_cast<int>(getpid()), fd);
    struct stat st;
    if (lstat(path, &st) == 0 && st.st_size == 1) {
      offset_source = offset_origin::link_size;
      link_size_works = true;
    }
  }
  if (!link_size_works) {
    snprintf(path, sizeof path, "%s/%d/fdinfo/%d", proc_root, static_cast<int>(getpid()), fd);
    fd_info info = {};
    errno = 0;
    int mask = read_fdinfo(path, &info);
    if (mask == 0) note_open_failure(path, errno);
    if ((mask & fdinfo_pos) && info.pos == 1) offset_source = offset_origin::fdinfo_pos;
  }
  close(fd);
}

// Writes the fixed "/proc/" part into the context's process directory path
// the first time.
void start_proc_dir(collect_context& cx) {
  path_buffer& dir = cx.proc_dir_path;
  if (dir.text) return;
  dir.text = static_cast<char*>(malloc(proc_dir_initial));
  if (!dir.text)
    no_space("%s: can't allocate %d bytes for \"%s/\"<pid>\n", progname, proc_dir_initial,
             proc_root);
  dir.size = proc_dir_initial;
  snprintf(dir.text, proc_dir_initial, "%s/", proc_root);
}

// Appends name and a slash to the fixed "/proc/" part; returns the length
// of the process directory path.
int compose_proc_dir(collect_context& cx, const char* name, int digits) {
  path_buffer& dir = cx.proc_dir_path;
  start_proc_dir(cx);
  int need = proc_fixed_len + digits + 2;
  grow_buffer(dir.text, dir.size, static_cast<size_t>(need), 64, [name](size_t size, size_t) {
    no_space("%s: can't allocate %d bytes for \"%s/%s/\"\n", progname, static_cast<int>(size),
             proc_root, name);
  });
  memcpy(dir.text + proc_fixed_len, name, digits);
  dir.text[proc_fixed_len + digits] = '/';
  dir.text[proc_fixed_len + digits + 1] = '\0';
  return proc_fixed_len + digits + 1;
}

// Composes dir "/" tid "/stat" into the task status path.
void compose_task_stat(path_buffer& task_stat_path, const char* dir, const char* tid) {
  int len = static_cast<int>(strlen(dir) + strlen(tid)) + 7;
  grow_buffer(task_stat_path.text, task_stat_path.size, static_cast<size_t>(len), 64,
              [&](size_t size, size_t) {
                no_space("%s: can't allocate %d task bytes for \"%s/%s/stat\"\n", progname,
                         static_cast<int>(size), dir, tid);
              });
  snprintf(task_stat_path.text, task_stat_path.size, "%s/%s/stat", dir, tid);
}

int32_t own_pid() {
  static const int32_t pid = static_cast<int32_t>(getpid());
  return pid;
}

// Collects every task of the process but its main one. Returns whether a
// task was accepted; *main_seen tells whether the main task was listed.
bool collect_tasks(collect_context& cx, int dir_len, int32_t pid, uint32_t uid, bool* main_seen) {
  *main_seen = false;
  build_path(cx.proc_dir_path.text, dir_len, &cx.task_dir_path, "task");
  DIR* tasks = opendir(cx.task_dir_path.text);
  if (!tasks) {
    note_open_failure(cx.task_dir_path.text, errno);
    return false;
  }
  bool accepted = false;
  path_buffer& task_stat_path = cx.task_stat_path;
  while (struct dirent* e = readdir(tasks)) {
    int32_t tid;
    int digits;
    if (!parse_digits(e->d_name, &tid, &digits) || digits == 0) continue;
    if (tid == pid) {
      *main_seen = true;
      continue;
    }
    // vexa's own other tasks are its collection workers and table readers.
    if (pid == own_pid()) continue;
    compose_task_stat(task_stat_path, cx.task_dir_path.text, e->d_name);
    const char* cmd;
    int32_t ppid, pgid;
    if (read_proc_stat(task_stat_path.text, tid, &cmd, &ppid, &pgid)) continue;
    // The task's own directory: the status path without "stat".
    int task_len = static_cast<int>(strlen(task_stat_path.text)) - 4;
    task_stat_path.text[task_len] = '\0';
    if (collect_process_files(cx, task_stat_path.text, task_len, cmd, uid, pid, ppid, pgid, tid) ==
        0)
      accepted = true;
  }
  closedir(tasks);
  return accepted;
}

// One numeric entry of the /proc listing.
struct proc_entry {
  int32_t pid;
  int digits;
  char name[16];
};

// Collects one process of the listing (its tasks first with -K). Returns
// whether its directory could be stat'ed.
bool collect_entry(collect_context& cx, const proc_entry& e, bool want_tasks) {
  int32_t pid = e.pid;
  int dir_len = compose_proc_dir(cx, e.name, e.digits);
  struct stat st;
  if (stat(cx.proc_dir_path.text, &st) != 0) return false;
  uint32_t uid = static_cast<uint32_t>(st.st_uid);
  bool task_accepted = false, main_seen = false;
  if (want_tasks) task_accepted = collect_tasks(cx, dir_len, pid, uid, &main_seen);
  build_path(cx.proc_dir_path.text, dir_len, &cx.stat_path, "stat");
  const char* cmd;
  int32_t ppid, pgid;
  if (read_proc_stat(cx.stat_path.text, pid, &cmd, &ppid, &pgid)) return true;
  int32_t main_tid = (opt.and_selections && task_accepted && main_seen) ? pid : 0;
  if (collect_process_files(cx, cx.proc_dir_path.text, dir_len, cmd, uid, pid, ppid, pgid,
                            main_tid) == 0 &&
      main_tid != 0)
    cx.records->procs[cx.records->count - 1].tid = 0;
  return true;
}

// The next numeric entry of the listing; false at its end.
bool next_entry(proc_entry* out) {
  while (struct dirent* e = readdir(run_walk.listing)) {
    int32_t pid;
    int digits;
    if (!parse_digits(e->d_name, &pid, &digits) || digits == 0) continue;
    if (digits >= static_cast<int>(sizeof out->name)) continue;
    out->pid = pid;
    out->digits = digits;
    memcpy(out->name, e->d_name, static_cast<size_t>(digits) + 1);
    return true;
  }
  return false;
}

// What one worker of a pass collected, with its context and log.
struct worker_slot {
  collect_context cx;  // its records go to table
  diag_log log;
  record_table table;        // the worker's records, read once it has ended
  int found;                 // process directories it could stat
  std::vector<int> walk_of;  // the listing index of each record
};

// A streamed pass on the workers: the records of each listing entry wait
// here until every entry before it has been handed to the sink. The worker
// that completes the entry the sink waits for hands over that one and every
// completed one after it, one worker at a time. lock guards every other
// member: an entry's records are written before its done mark and read
// after it, under the lock both times.
struct entry_records {
  std::vector<local_proc> records;
  bool done;
};
struct emit_queue {
  std::mutex lock;
  std::vector<entry_records> results;
  size_t next;
  bool emitting;
};

// A pass on the workers. The main thread sets every member but next_index
// and the slots' contents before the workers start and after they end;
// while they run, each worker takes entries through next_index, fills its
// own slot and hands entries over through emit.
struct worker_pass {
  std::vector<proc_entry> entries;  // the listing as read
  std::atomic<size_t> next_index;   // the next entry to take
  // The listing index of vexa's own entry, which the workers pass over: it
  // is collected once they are done, holding no descriptor of their own.
  size_t own_index;
  bool wants_tasks;
  std::vector<worker_slot*> slots;
  // The slot of vexa's own entry, filled on the main thread; its log is
  // opened with the workers' first slots.
  worker_slot own_slot;
  entry_sink sink;  // none unless the pass is streamed
  emit_queue emit;
  socket_shortcut shortcut;  // of every pass, on workers or not
  // A pass whose worker gave up a process when memory ran out is tried
  // again on fewer workers, then on this thread alone (rest_slot), for the
  // entries not yet collected (entry_done, each written by the one thread
  // that takes the entry and read after the attempt). Each attempt's
  // workers take fresh slots from slot_base on, so that every slot holds
  // its records and diagnostics in listing order, as the merge needs.
  worker_slot rest_slot;
  size_t slot_base;
  std::vector<char> entry_done;
};
// Never destroyed: the slots and what their contexts hold stay reachable
// until the run exits, whatever runs the exit (a worker's fatal message, the
// final report), and no destructor runs while a worker may still use them.
worker_pass& pass = *new worker_pass{};

}  // namespace

const socket_shortcut& shortcut = pass.shortcut;

namespace {

// Sets the socket shortcut switches for a pass from the selection bits.
void decide_socket_shortcut() {
  socket_shortcut& s = pass.shortcut;
  if (!(selection.flags & socket_bits)) {
    s = {false, false};
  } else if (opt.and_selections || !(selection.flags & ~socket_bits)) {
    s = {true, false};
  } else if (!(selection.flags & file_level_bits) && (selection.flags & process_level_bits)) {
    s = {true, true};
  } else {
    s = {false, false};
  }
}

// Marks entry i collected and, unless another worker is handing entries
// over, hands over every collected entry from the one the sink waits for.
void publish_entry(size_t i) {
  {
    std::lock_guard<std::mutex> hold(pass.emit.lock);
    pass.emit.results[i].done = true;
    if (pass.emit.emitting) return;
    pass.emit.emitting = true;
  }
  for (;;) {
    size_t k;
    {
      std::lock_guard<std::mutex> hold(pass.emit.lock);
      if (pass.emit.next >= pass.emit.results.size() || !pass.emit.results[pass.emit.next].done) {
        pass.emit.emitting = false;
        return;
      }
      k = pass.emit.next++;
    }
    std::vector<local_proc>& r = pass.emit.results[k].records;
    if (!r.empty()) pass.sink(r.data(), static_cast<int>(r.size()));
    std::vector<local_proc>().swap(r);
  }
}

// Makes the slot's context fill the slot's table, its name buffer started.
// Returns false when the name buffer cannot be had.
bool start_slot_table(worker_slot& s) {
  if (!try_start_name_buffer(s.table)) return false;
  s.cx.records = &s.table;
  s.table.count = 0;
  return true;
}

// Forgets the diagnostics of the process being collected when it is
// given up: it is collected again, and says them again.
void drop_open_piece(diag_log* log) {
  while (!log->inserts.empty() && log->inserts.back().walk == log->walk) log->inserts.pop_back();
  log->walk = -1;
}

// Collects the entries not yet collected into the slot's table. On a
// worker (may_give_up) a process whose collection runs out of memory is
// given up, and the worker stops; on the last thread the run ends then.
void collect_into_slot(worker_slot& s, bool may_give_up) {
  record_table& t = s.table;
  diag_sink = &s.log;
  s.found = 0;
  s.walk_of.clear();
  reset_diag_log(&s.log);
  for (size_t i;
       (i = pass.next_index.fetch_add(1, std::memory_order_relaxed)) < pass.entries.size();) {
    if (i == pass.own_index || pass.entry_done[i]) continue;
    if (abandoned()) break;
    int before = t.count;
    start_diag_piece(&s.log, static_cast<int>(i));
    bool given_up = false;
    allow_abandon(may_give_up);
    try {
      if (collect_entry(s.cx, pass.entries[i], pass.wants_tasks)) s.found++;
    } catch (const pass_abandoned&) {
      given_up = true;
    } catch (const std::bad_alloc&) {
      // Inside a shared table's read, or on the last thread, nothing can
      // be given up.
      if (!may_give_up || in_shared_read()) {
        allow_abandon(false);
        no_space("%s: no space for a collection worker's records\n", progname);
      }
      given_up = true;
      mark_abandoned();
    }
    allow_abandon(false);
    if (given_up) {
      // Its records so far are dropped, their memory with them: each is
      // whole but for the file being built, which is not linked yet.
      for (int k = before; k < t.count; k++) free_lproc_files(&t.procs[k]);
      t.count = before;
      // What it had open (a directory or stream of the frames left) stays
      // open: a descriptor or two for each process given up.
      drop_open_piece(&s.log);
      break;
    }
    end_diag_piece(&s.log);
    pass.entry_done[i] = 1;
    if (pass.sink) {
      pass.emit.results[i].records.assign(t.procs + before, t.procs + t.count);
      t.count = before;
      publish_entry(i);
      continue;
    }
    for (int k = before; k < t.count; k++) s.walk_of.push_back(static_cast<int>(i));
  }
  diag_sink = nullptr;
}

void worker_job(int w) {
  worker_slot& s = *pass.slots[pass.slot_base + static_cast<size_t>(w)];
  // A worker without the room to start leaves its share to the others.
  if (!start_slot_table(s)) {
    mark_abandoned();
    return;
  }
  collect_into_slot(s, true);
}

// The diagnostics of the first n slots, of the last thread's and of vexa's
// own entry go to standard error and their records join t, both in listing
// order. Returns the process directories they could stat.
int merge_workers(record_table& t, int n) {
  std::vector<worker_slot*> sources(pass.slots.begin(), pass.slots.begin() + n);
  sources.push_back(&pass.rest_slot);
  sources.push_back(&pass.own_slot);
  n++;
  std::vector<diag_log*> logs;
  int found = 0;
  for (int w = 0; w <= n; w++) {
    logs.push_back(&sources[static_cast<size_t>(w)]->log);
    found += sources[static_cast<size_t>(w)]->found;
  }
  write_diag_logs(logs.data(), n + 1, stderr);
  std::vector<int> at(static_cast<size_t>(n) + 1, 0);
  for (;;) {
    int best = -1, best_walk = 0;
    for (int w = 0; w <= n; w++) {
      const worker_slot& s = *sources[static_cast<size_t>(w)];
      int i = at[static_cast<size_t>(w)];
      if (i >= s.table.count) continue;
      int walk = s.walk_of[static_cast<size_t>(i)];
      if (best < 0 || walk < best_walk) {
        best = w;
        best_walk = walk;
      }
    }
    if (best < 0) break;
    worker_slot& s = *sources[static_cast<size_t>(best)];
    append_lproc(t, &s.table.procs[at[static_cast<size_t>(best)]++]);
  }
  return found;
}

// Collects vexa's own entry on the main thread into its slot, as a worker
// would, once the workers and the table jobs hold no descriptor: what it
// lists is then the same at every worker count.
void collect_own_entry() {
  worker_slot& s = pass.own_slot;
  finish_table_reads();
  s.found = 0;
  s.table.count = 0;
  s.walk_of.clear();
  reset_diag_log(&s.log);
  if (pass.own_index == SIZE_MAX) return;
  start_slot_table(s);
  diag_sink = &s.log;
  start_diag_piece(&s.log, static_cast<int>(pass.own_index));
  if (collect_entry(s.cx, pass.entries[pass.own_index], pass.wants_tasks)) s.found++;
  end_diag_piece(&s.log);
  diag_sink = nullptr;
  for (int k = 0; k < s.table.count; k++) s.walk_of.push_back(static_cast<int>(pass.own_index));
}

// In a streamed pass, hands vexa's own entry, collected last, to the sink
// in its place, and with it every later entry the workers completed.
void hand_over_own_entry() {
  if (pass.own_index == SIZE_MAX) return;
  worker_slot& s = pass.own_slot;
  pass.emit.results[pass.own_index].records.assign(s.table.procs, s.table.procs + s.table.count);
  s.table.count = 0;
  s.walk_of.clear();
  publish_entry(pass.own_index);
}

// Gives every one of n workers a slot (a context and a diagnostics log);
// returns how many have one, fewer when a log cannot be opened.
int make_slots(int n) {
  if (!pass.own_slot.log.stream && !open_diag_log(&pass.own_slot.log)) return 0;
  if (!pass.rest_slot.log.stream && !open_diag_log(&pass.rest_slot.log)) return 0;
  while (static_cast<int>(pass.slots.size()) < n) {
    // Memory refused leaves the pass to the workers there is room for, and
    // finally to this thread alone.
    auto* s = new (std::nothrow) worker_slot{};
    if (!s) break;
    if (!open_diag_log(&s->log)) {
      delete s;
      break;
    }
    pass.slots.push_back(s);
  }
  return static_cast<int>(pass.slots.size()) < n ? static_cast<int>(pass.slots.size()) : n;
}

// After an attempt given up in a streamed pass: the entries collected
// behind the one given up wait, unwritten, for it; their records are freed
// and they are collected again in turn, so that the next attempt has the
// memory they held. What was written stays written.
void forget_unwritten_entries() {
  std::lock_guard<std::mutex> hold(pass.emit.lock);
  std::vector<entry_records>& results = pass.emit.results;
  for (size_t i = pass.emit.next; i < results.size(); i++) {
    if (!results[i].done) continue;
    for (local_proc& p : results[i].records) free_lproc_files(&p);
    std::vector<local_proc>().swap(results[i].records);
    results[i].done = false;
    pass.entry_done[i] = 0;
  }
}

// Runs the pass on n workers; when one gives up a process, again on half
// as many (each attempt on slots of its own) for what is not yet collected,
// and finally on this thread. Returns the slots used, 0 when no worker ran
// (nothing was collected then).
int collect_on_workers(int n) {
  pass.entry_done.assign(pass.entries.size(), 0);
  clear_abandoned();
  worker_slot& rest = pass.rest_slot;
  reset_diag_log(&rest.log);
  rest.table.count = 0;
  rest.found = 0;
  rest.walk_of.clear();
  pass.slot_base = 0;
  pass.next_index.store(0, std::memory_order_relaxed);
  int ran = run_on_workers(n, worker_job);
  if (ran == 0) return 0;
  int used = ran;
  while (abandoned()) {
    clear_abandoned();
    if (pass.sink) forget_unwritten_entries();
    pass.next_index.store(0, std::memory_order_relaxed);
    pass.slot_base = static_cast<size_t>(used);
    int fewer = ran / 2;
    if (fewer > 1) fewer = make_slots(used + fewer) - used;
    ran = fewer > 1 ? run_on_workers(fewer, worker_job) : 0;
    if (ran == 0) {
      // The last thread: what memory refuses now ends the run.
      start_name_buffer(rest.table);
      rest.cx.records = &rest.table;
      collect_into_slot(rest, false);
      break;
    }
    used += ran;
  }
  pass.slot_base = 0;
  return used;
}

// Collects one entry on this thread; with a sink, hands its records over
// at once. Returns whether its directory could be stat'ed.
bool collect_and_hand_over(record_table& t, const proc_entry& e, bool want_tasks, entry_sink sink) {
  int before = t.count;
  bool found = collect_entry(run_walk.main_context, e, want_tasks);
  if (sink && t.count > before) {
    sink(t.procs + before, t.count - before);
    t.count = before;
  }
  return found;
}

// Whether the entries are in ascending PID order, as the kernel lists
// them: only then is listing order the order of the sort, so that each
// entry can go out as soon as it is collected.
bool ascending(const std::vector<proc_entry>& entries) {
  for (size_t i = 1; i < entries.size(); i++)
    if (entries[i].pid <= entries[i - 1].pid) return false;
  return true;
}

// The walk: on one thread entry by entry as the listing is read; on
// several, the listing is read first and the workers take its entries in
// turn. With a sink (and a listing in PID order) each entry's records go to
// the sink in listing order, else they stay in t. Returns the process
// directories that could be stat'ed.
int walk_listing(record_table& t, bool want_tasks, entry_sink sink) {
  int workers = configured_workers();
  proc_entry e;
  int found = 0;
  if (workers <= 1 && !sink) {
    while (next_entry(&e)) {
      // vexa's own entry shows no descriptor of a table job.
      if (e.pid == own_pid()) finish_table_reads();
      found += collect_entry(run_walk.main_context, e, want_tasks);
    }
    return found;
  }
  pass.entries.clear();
  while (next_entry(&e)) pass.entries.push_back(e);
  if (sink && !ascending(pass.entries)) sink = nullptr;
  if (static_cast<int>(pass.entries.size()) < workers)
    workers = static_cast<int>(pass.entries.size());
  if (workers > 1) workers = make_slots(workers);
  if (workers > 1) {
    pass.wants_tasks = want_tasks;
    pass.own_index = SIZE_MAX;
    for (size_t i = 0; i < pass.entries.size(); i++)
      if (pass.entries[i].pid == own_pid()) pass.own_index = i;
    pass.sink = sink;
    if (sink) {
      pass.emit.results.assign(pass.entries.size(), entry_records{});
      pass.emit.next = 0;
      pass.emit.emitting = false;
    }
    int used = collect_on_workers(workers);
    if (used > 0) {
      collect_own_entry();
      if (sink) hand_over_own_entry();
      pass.sink = nullptr;
      return merge_workers(t, used);
    }
    pass.sink = nullptr;
  }
  for (const proc_entry& entry : pass.entries) {
    if (entry.pid == own_pid()) finish_table_reads();
    found += collect_and_hand_over(t, entry, want_tasks, sink);
  }
  return found;
}

}  // namespace

void init_dialect() {
  offset_source = offset_origin::none;
  probe_offset_source();
  if (offset_source == offset_origin::none) {
    if (opt.list_offset && !opt.no_warnings)
      fprintf(stderr, "%s: WARNING: can't report offset; disregarding -o.\n", progname);
    opt.list_offset = false;
    opt.list_size = true;
  }
  // File-structure information: the file flags (+f letters, field G) and
  // the C, F and N fields, which never carry a value here. Only +f given
  // with letters earns the warning; fields asked for by -F drop silently.
  bool file_struct =
      opt.show_file_flags || field_selected('C') || field_selected('F') || field_selected('N');
  if (file_struct && offset_source != offset_origin::fdinfo_pos) {
    if (opt.file_flags_letters && !opt.no_warnings)
      fprintf(stderr, "%s: WARNING: can't report file flags; disregarding +f.\n", progname);
    opt.show_file_flags = false;
  }
  if (!selection.inet_only) read_mounts();
}

int read_proc_stat(const char* path, int32_t expected_id, const char** cmd, int32_t* ppid,
                   int32_t* pgid) {
  FILE* stream = open_proc_stream(path, "r", &stat_bufs.stream, false);
  if (!stream) return -1;
  // The whole file, not one line: a command name may hold a newline.
  char line[stat_line_size];
  size_t got = fread(line, 1, sizeof line - 1, stream);
  fclose(stream);
  if (got == 0) return -1;
  line[got] = '\0';
  return parse_proc_stat(line, expected_id, cmd, ppid, pgid);
}

int parse_proc_stat(char* line, int32_t expected_id, const char** cmd, int32_t* ppid,
                    int32_t* pgid) {
  // The command sits in parentheses and may hold blanks and ")" itself;
  // it runs to the last ")" of the line, so the fields after it are found
  // from there rather than by counting blanks from the start.
  char* open_paren = strchr(line, '(');
  char* close_paren = strrchr(line, ')');
  const char* name;
  size_t name_len;
  char** fields;
  int n;
  if (open_paren && close_paren && close_paren > open_paren) {
    *open_paren = '\0';
    n = split_fields(line, nullptr, nullptr, 0, &fields);
    if (n != 1) return -1;
    int32_t id;
    if (!parse_digits(fields[0], &id, nullptr) || id != expected_id) return -1;
    name = open_paren + 1;
    name_len = static_cast<size_t>(close_paren - name);
    *close_paren = '\0';
    n = split_fields(close_paren + 1, nullptr, nullptr, 0, &fields);
    // Fields now start at the state: state, PPID, PGID.
    if (n < 3) return -1;
  } else {
    n = split_fields(line, nullptr, nullptr, 0, &fields);
    if (n < 5) return -1;
    int32_t id;
    if (!parse_digits(fields[0], &id, nullptr) || id != expected_id) return -1;
    // Without a pair of parentheses the second field is the command: one
    // leading "(" is dropped and the text ends at its last ")".
    name = fields[1];
    if (*name == '(') name++;
    const char* last = strrchr(name, ')');
    name_len = last ? static_cast<size_t>(last - name) : strlen(name);
    fields += 2;
  }
  if (!*fields[1] || !*fields[2]) return -1;
  *cmd = keep_command(name, name_len);
  *ppid = static_cast<int32_t>(strtol(fields[1], nullptr, 10));
  *pgid = static_cast<int32_t>(strtol(fields[2], nullptr, 10));
  return strcmp(fields[0], "Z") == 0 ? 1 : 0;
}

void scan_processes(record_table& t, entry_sink sink) {
  threads_at_work.store(true);
  start_name_buffer(t);
  run_walk.main_context.records = &t;
  start_proc_dir(run_walk.main_context);
  const char* fixed = run_walk.main_context.proc_dir_path.text;
  build_path(fixed, proc_fixed_len, &run_walk.scratch_path, "locks");
  read_locks(run_walk.scratch_path.text);
  int net_len = build_path(fixed, proc_fixed_len, &run_walk.scratch_path, "net/");
  set_net_paths(run_walk.scratch_path.text, net_len);
  decide_socket_shortcut();

  if (!run_walk.listing) {
    run_walk.listing = opendir(proc_root);
    if (!run_walk.listing) {
      fprintf(stderr, "%s: can't open %s\n", progname, proc_root);
      exit_program(1);
    }
  } else {
    rewinddir(run_walk.listing);
  }
  // A walk of every process needs the tables: each starts now, beside the
  // walk (after the listing is open, so that its descriptor is the same
  // whatever the jobs hold), another namespace's as it is met. A narrower
  // walk reads a table when a socket first needs it.
  if (selection.all || !(selection.flags & process_level_bits)) start_table_reads(configured_workers());
  // Tasks are walked for -K only. The everything-selected mask carries the
  // task bit too, but listing every thread's files by default would repeat
  // each process once per thread.
  bool want_tasks = (selection.flags & sel_task) && !selection.all;
  // vexa's own directory is always there, so a walk that finds no process
  // directory at all means /proc is not the process file system (an empty
  // mount, a broken container) and every answer would be wrong. Processes
  // whose files cannot be opened (no descriptors left) are reported where
  // the open fails.
  int found = walk_listing(t, want_tasks, sink);
  finish_table_reads();
  threads_at_work.store(false);
  if (found == 0) {
    fprintf(stderr, "%s: no process could be read from %s\n", progname, proc_root);
    exit_program(1);
  }
}

}  // namespace vexa
