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

#include "fs/fs.h"
#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"
#include "proc/proc.h"

namespace vexa {

bool sockets_only = false;
bool sockets_only_per_process = false;

namespace {

constexpr const char* proc_root = "/proc";
constexpr int proc_dir_initial = 71;
constexpr int stat_line_size = 4096;

// Per-run state: every buffer survives from pass to pass.
path_buffer proc_dir_path = {nullptr, 0};  // "/proc/" then "PID/"
int proc_fixed_len = 0;
path_buffer scratch_path = {nullptr, 0};   // locks, net/, PID/stat
path_buffer task_dir_path = {nullptr, 0};  // /proc/PID/task
path_buffer task_stat_path = {nullptr, 0}; // /proc/PID/task/TID/stat
stream_buffer stat_stream = {nullptr, 0};
DIR* proc_listing = nullptr;
char* command_buf = nullptr;
size_t command_size = 0;

constexpr uint16_t socket_bits = sel_netaddr | sel_inet | sel_unix;   // 0x0818
constexpr uint16_t file_level_bits = sel_fd | sel_nfs | sel_nlink | sel_name;

// Stores the command in the command buffer, growing it to fit.
const char* keep_command(const char* name, size_t len) {
  grow_table(command_buf, command_size, len + 1, 0, [&](size_t, size_t) {
    no_space("%s: can't allocate %d bytes for command \"%s\"\n", progname,
             static_cast<int>(len + 1), name);
  });
  memcpy(command_buf, name, len);
  command_buf[len] = '\0';
  return command_buf;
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
    snprintf(path, sizeof path, "%s/%d/fd/%d", proc_root,
             static_cast<int>(getpid()), fd);
    struct stat st;
    if (lstat(path, &st) == 0 && st.st_size == 1) {
      offset_source = offset_origin::link_size;
      link_size_works = true;
    }
  }
  if (!link_size_works) {
    snprintf(path, sizeof path, "%s/%d/fdinfo/%d", proc_root,
             static_cast<int>(getpid()), fd);
    fd_info info = {0, 0, 0};
    errno = 0;
    int mask = read_fdinfo(path, &info);
    if (mask == 0) note_open_failure(path, errno);
    if ((mask & fdinfo_pos) && info.pos == 1) offset_source = offset_origin::fdinfo_pos;
  }
  close(fd);
}

// Sets the socket shortcut switches for a pass from the selection bits.
void decide_socket_shortcut() {
  if (!(select_flags & socket_bits)) {
    sockets_only = sockets_only_per_process = false;
  } else if (opt.and_selections || !(select_flags & ~socket_bits)) {
    sockets_only = true;
    sockets_only_per_process = false;
  } else if (!(select_flags & file_level_bits) &&
             (select_flags & process_level_bits)) {
    sockets_only = sockets_only_per_process = true;
  } else {
    sockets_only = sockets_only_per_process = false;
  }
}

// Appends name and a slash to the fixed "/proc/" part; returns the length
// of the process directory path.
int compose_proc_dir(const char* name, int digits) {
  int need = proc_fixed_len + digits + 2;
  grow_buffer(proc_dir_path.text, proc_dir_path.size, static_cast<size_t>(need), 64,
              [name](size_t size, size_t) {
                no_space("%s: can't allocate %d bytes for \"%s/%s/\"\n", progname,
                         static_cast<int>(size), proc_root, name);
              });
  memcpy(proc_dir_path.text + proc_fixed_len, name, digits);
  proc_dir_path.text[proc_fixed_len + digits] = '/';
  proc_dir_path.text[proc_fixed_len + digits + 1] = '\0';
  return proc_fixed_len + digits + 1;
}

// Composes dir "/" tid "/stat" into the task status path.
void compose_task_stat(const char* dir, const char* tid) {
  int len = static_cast<int>(strlen(dir) + strlen(tid)) + 7;
  grow_buffer(task_stat_path.text, task_stat_path.size, static_cast<size_t>(len), 64,
              [&](size_t size, size_t) {
                no_space("%s: can't allocate %d task bytes for \"%s/%s/stat\"\n", progname,
                         static_cast<int>(size), dir, tid);
              });
  snprintf(task_stat_path.text, task_stat_path.size, "%s/%s/stat", dir, tid);
}

// Collects every task of the process but its main one. Returns whether a
// task was accepted; *main_seen tells whether the main task was listed.
bool collect_tasks(int dir_len, int32_t pid, uint32_t uid, bool* main_seen) {
  *main_seen = false;
  build_path(proc_dir_path.text, dir_len, &task_dir_path, "task");
  DIR* tasks = opendir(task_dir_path.text);
  if (!tasks) {
    note_open_failure(task_dir_path.text, errno);
    return false;
  }
  bool accepted = false;
  while (struct dirent* e = readdir(tasks)) {
    int32_t tid;
    int digits;
    if (!parse_digits(e->d_name, &tid, &digits) || digits == 0) continue;
    if (tid == pid) {
      *main_seen = true;
      continue;
    }
    compose_task_stat(task_dir_path.text, e->d_name);
    const char* cmd;
    int32_t ppid, pgid;
    if (read_proc_stat(true, task_stat_path.text, tid, &cmd, &ppid, &pgid))
      continue;
    // The task's own directory: the status path without "stat".
    int task_len = static_cast<int>(strlen(task_stat_path.text)) - 4;
    task_stat_path.text[task_len] = '\0';
    if (collect_process_files(task_stat_path.text, task_len, cmd, uid, pid,
                              ppid, pgid, tid) == 0)
      accepted = true;
  }
  closedir(tasks);
  return accepted;
}

}  // namespace

void init_dialect() {
  offset_source = offset_origin::none;
  probe_offset_source();
  if (offset_source == offset_origin::none) {
    if (opt.list_offset && !opt.no_warnings)
      fprintf(stderr, "%s: WARNING: can't report offset; disregarding -o.\n",
              progname);
    opt.list_offset = false;
    opt.list_size = true;
  }
  // File-structure information: the file flags (+f letters, field G) and
  // the C, F and N fields, which never carry a value here. Only +f given
  // with letters earns the warning; fields asked for by -F drop silently.
  bool file_struct = opt.show_file_flags || field_selected('C') ||
                     field_selected('F') || field_selected('N');
  if (file_struct && offset_source != offset_origin::fdinfo_pos) {
    if (opt.file_flags_letters && !opt.no_warnings)
      fprintf(stderr,
              "%s: WARNING: can't report file flags; disregarding +f.\n",
              progname);
    opt.show_file_flags = false;
  }
  if (!inet_only) read_mounts();
}

int read_proc_stat(bool is_task, const char* path, int32_t expected_id,
                   const char** cmd, int32_t* ppid, int32_t* pgid) {
  (void)is_task;
  FILE* stream = open_proc_stream(path, "r", &stat_stream, 0);
  if (!stream) return -1;
  // The whole file, not one line: a command name may hold a newline.
  char line[stat_line_size];
  size_t got = fread(line, 1, sizeof line - 1, stream);
  fclose(stream);
  if (got == 0) return -1;
  line[got] = '\0';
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

void scan_processes() {
  if (!proc_dir_path.text) {
    proc_dir_path.text = static_cast<char*>(malloc(proc_dir_initial));
    if (!proc_dir_path.text)
      no_space("%s: can't allocate %d bytes for \"%s/\"<pid>\n",
               progname, proc_dir_initial, proc_root);
    proc_dir_path.size = proc_dir_initial;
    proc_fixed_len = snprintf(proc_dir_path.text, proc_dir_initial, "%s/",
                              proc_root);
  }
  build_path(proc_dir_path.text, proc_fixed_len, &scratch_path, "locks");
  read_locks(scratch_path.text);
  int net_len =
      build_path(proc_dir_path.text, proc_fixed_len, &scratch_path, "net/");
  set_net_paths(scratch_path.text, net_len);
  decide_socket_shortcut();

  if (!proc_listing) {
    proc_listing = opendir(proc_root);
    if (!proc_listing) {
      fprintf(stderr, "%s: can't open %s\n", progname, proc_root);
      exit_program(1);
    }
  } else {
    rewinddir(proc_listing);
  }
  // Tasks are walked for -K only. The everything-selected mask carries the
  // task bit too, but listing every thread's files by default would repeat
  // each process once per thread.
  bool want_tasks = (select_flags & sel_task) && !select_all;
  // vexa's own directory is always there, so a walk that finds no process
  // directory at all means /proc is not the process file system (an empty
  // mount, a broken container) and every answer would be wrong. Processes
  // whose files cannot be opened (no descriptors left) are reported where
  // the open fails.
  int found = 0;
  while (struct dirent* e = readdir(proc_listing)) {
    int32_t pid;
    int digits;
    if (!parse_digits(e->d_name, &pid, &digits) || digits == 0) continue;
    int dir_len = compose_proc_dir(e->d_name, digits);
    struct stat st;
    if (stat(proc_dir_path.text, &st) != 0) continue;
    ++found;
    uint32_t uid = static_cast<uint32_t>(st.st_uid);
    bool task_accepted = false, main_seen = false;
    if (want_tasks)
      task_accepted = collect_tasks(dir_len, pid, uid, &main_seen);
    build_path(proc_dir_path.text, dir_len, &scratch_path, "stat");
    const char* cmd;
    int32_t ppid, pgid;
    if (read_proc_stat(false, scratch_path.text, pid, &cmd, &ppid, &pgid))
      continue;
    int32_t main_tid =
        (opt.and_selections && task_accepted && main_seen) ? pid : 0;
    if (collect_process_files(proc_dir_path.text, dir_len, cmd, uid, pid,
                              ppid, pgid, main_tid) == 0 && main_tid != 0)
      cur_proc->tid = 0;
  }
  if (found == 0) {
    fprintf(stderr, "%s: no process could be read from %s\n", progname,
            proc_root);
    exit_program(1);
  }
}

}  // namespace vexa
