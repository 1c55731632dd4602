// Process scanning: the walk over processes and tasks, per-process file
// collection and the pool of collection workers, file classification, the
// lock table and the process selection tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

// scan.cc

// The socket shortcut of a pass, decided from the selection bits by
// scan_processes before any process is collected; read by every collector
// without a lock while the pass runs.
struct socket_shortcut {
  bool sockets_only;  // collect only socket descriptors (no cwd, rtd, txt or mappings)
  bool per_process;   // recompute sockets_only for each process from its selection result
};
extern const socket_shortcut& shortcut;
// The selection bits a process's own attributes can set (command, process
// and group IDs, login, task, container), with the spare bit (0x5703).
constexpr uint16_t process_level_bits =
    sel_cmd | sel_container | sel_pgid | sel_pid | sel_uid | sel_spare_1000 | sel_task;
static_assert(process_level_bits == 0x5703);

// Probes offset_source, adjusts -o, -s and file-flag requests to it and
// reads the mount table. Run once before the first pass.
void init_dialect();

// Takes the records of one entry of the /proc listing (one process, with
// -K its tasks first), which then belong to it, in any order.
using entry_sink = void (*)(local_proc* records, int count);

// One pass over /proc: rebuilds the lock table, refreshes the socket table
// paths and fills t (the pass's table; its name buffer started if need be)
// through collect_process_files, the workers' tables joined into it in
// listing order. With a sink, and when the listing is in ascending PID
// order (as the kernel lists it), each entry's records go to the sink
// instead, in listing order, each as soon as it and every entry before it
// are collected, from one thread at a time (a collection worker's, whose
// diagnostics go to diag()); t then stays empty.
void scan_processes(record_table& t, entry_sink sink = nullptr);

// Parses a stat line (the whole file's text, which it changes). Returns -1
// when malformed or not about expected_id, 1 for a zombie, 0 otherwise with
// *cmd (valid until the next call on this thread), *ppid and *pgid set.
int parse_proc_stat(char* line, int32_t expected_id, const char** cmd, int32_t* ppid,
                    int32_t* pgid);

// Reads the stat file at path and parses it with parse_proc_stat. Returns
// -1 when it is unreadable or empty, else what parse_proc_stat returns.
int read_proc_stat(const char* path, int32_t expected_id, const char** cmd, int32_t* ppid,
                   int32_t* pgid);

// pool.cc

// The most workers VEXA_WORKERS may ask for.
constexpr int max_workers = 256;

// The number of collection workers a pass may use: VEXA_WORKERS when it is
// a positive decimal number (at most max_workers), else the CPUs this
// process may run on (sched_getaffinity), at most 16.
int configured_workers();

// Runs job(0) ... job(n - 1) at once on threads of the pool, which is
// grown to n threads on first need and kept for later passes, and waits for
// all of them. SIGALRM is blocked in every worker and, meanwhile, in the
// caller. Returns how many ran: fewer than n (0 when none) when the system
// refuses threads.
int run_on_workers(int n, void (*job)(int worker));

// A worker's collection of one process can be given up when memory runs
// out in it: while a worker marks its work so (allow_abandon), a fatal
// error on it (outside a shared table's read) throws pass_abandoned
// instead of ending the run, and the attempt is marked abandoned, so that
// the workers take no new process and the caller collects what is left
// again, on fewer threads. One fatal message still ends the run when even
// the last thread fails.
struct pass_abandoned {};
void allow_abandon(bool allowed);
// Marks the attempt abandoned (a worker that met bad_alloc itself).
void mark_abandoned();
// Whether a worker gave up its process since clear_abandoned.
bool abandoned();
void clear_abandoned();

// Between repeat passes: once the pool has run, gives the memory freed in
// every allocator arena back to the system. A worker's records are freed
// by the main thread into the arena of the thread that made them, and which
// worker reads which process changes from pass to pass, so without this
// each arena would keep the most it ever held.
void return_pass_memory();

// collect.cc

// Link texts and composed name additions: 4096 characters and a NUL.
constexpr int collect_link_size = 4097;

// A mapped file already listed for the process, by device and inode.
struct saved_map {
  uint64_t dev;
  uint64_t inode;
};

// What one collector keeps while it fills the records of a process: the
// table its records go to, its path and link buffers, the mapped files it
// has seen, the program text's stat, the fd and fdinfo directory
// descriptors, and its copy of the socket shortcut. Each collection worker
// has its own, and a table of its own; every buffer is kept across calls
// and passes. Starts zeroed.
struct collect_context {
  record_table* records;        // a worker's own table, or the pass's
  path_buffer entry_path;       // cwd, root, exe, maps, fd/N
  path_buffer fd_dir_path;      // PID/fd/
  path_buffer fdinfo_dir_path;  // PID/fdinfo/
  path_buffer fdinfo_path;      // PID/fdinfo/N when its directory won't open
  stream_buffer maps_stream;
  saved_map* saved_maps;  // grows by 10; count reset for each call
  int saved_count;
  int saved_capacity;
  char link_text[collect_link_size];
  int fd_dir_fd;  // while the descriptors are walked, else -1
  int fdinfo_dir_fd;
  struct stat text_stat;  // the program text's, for the mappings
  int text_valid;
  bool sockets_only;         // this process's socket shortcut
  const mount_space* space;  // its mount namespace, for what can block
  // scan.cc: the paths of the walk.
  path_buffer proc_dir_path;   // "/proc/" then "PID/"
  path_buffer stat_path;       // /proc/PID/stat
  path_buffer task_dir_path;   // /proc/PID/task
  path_buffer task_stat_path;  // /proc/PID/task/TID/stat
  // identity.cc: the paths of the process extras.
  path_buffer extra_path;  // cgroup, ns/*, status, limits
};

// Records the process (or task) whose directory is dir_path (ending in a
// slash, dir_len bytes) with its cwd, rtd, txt, mappings and descriptors,
// using the collector's context cx. Returns 1 when the process tests
// exclude it (no record), else 0 with the new record last in cx's table.
int collect_process_files(collect_context& cx, const char* dir_path, int dir_len, const char* cmd,
                          uint32_t uid, int32_t pid, int32_t ppid, int32_t pgid, int32_t tid);
// The same with the one-thread collector's own context, filling t.
int collect_process_files(record_table& t, const char* dir_path, int dir_len, const char* cmd,
                          uint32_t uid, int32_t pid, int32_t ppid, int32_t pgid, int32_t tid);

// identity.cc

// One line of a cgroup file: "HIERARCHY:CONTROLLERS:PATH".
struct cgroup_line {
  int32_t hierarchy;
  const char* controllers;  // empty for the unified hierarchy
  const char* path;
};

// Splits a cgroup file's line in place (a final newline dropped). Returns
// false for a malformed line.
bool parse_cgroup_line(char* line, cgroup_line* out);

// Fills *c (cleared first; owned texts) with the container whose layout
// the cgroup path shows. Returns false, *c empty, for a host process's path
// or a container runtime's own helper.
bool container_of_cgroup_path(const char* path, container_info* c);

// Returns an owned copy of the innermost ".service" or ".scope" component
// of the cgroup path: the process's systemd unit; none when there is none.
char* unit_of_cgroup_path(const char* path);

// Sets x's container and unit from a cgroup file's text (changed in
// place). Malformed lines are passed over.
void parse_cgroup_text(char* text, proc_extra* x);
// The same from the cgroup file at path; false when it cannot be read.
bool read_cgroup_file(const char* path, proc_extra* x);

// Returns whether a namespace link text ("net:[4026531840]") holds an
// inode number, stored in *inode.
bool parse_ns_link(const char* text, uint64_t* inode);

// Returns whether the status line begins with key ("NSpid:", "NStgid:")
// and holds only positive decimal IDs; *nspid gets the last, the innermost
// namespace's. The line is split in place.
bool parse_nspid_line(char* line, const char* key, int32_t* nspid);
// Sets x->nspid from a status file's text (changed in place): the last ID
// of its NStgid line, else of its NSpid line.
void parse_status_text(char* text, proc_extra* x);
// The same from the status file at path; false when it cannot be read.
bool read_status_file(const char* path, proc_extra* x);

// Returns whether the limits line is a well-formed "Max open files" line;
// then *soft and *hard hold its limits (-1 for "unlimited").
bool parse_limits_line(char* line, int64_t* soft, int64_t* hard);
// Sets x's open-file limits from the limits file at path; false when it
// cannot be read or has no such line.
bool read_limits_file(const char* path, proc_extra* x);

// Returns new extras with everything unknown. Exits 1 when memory runs out.
proc_extra* new_proc_extra();

// Reads the container and systemd unit of the process or task whose
// directory is dir_path (dir_len bytes, ending in a slash) into x.
void collect_cgroup_identity(collect_context& cx, const char* dir_path, int dir_len, proc_extra* x);
// Reads its namespace inodes, its PID in its own PID namespace and its
// open-file limits into x (the collector does so for --json only). What
// cannot be read stays unknown.
void collect_identity(collect_context& cx, const char* dir_path, int dir_len, proc_extra* x);

// fdinfo.cc

// What an fdinfo file told, and the mask bits of what it held.
struct fd_info {
  unsigned long flags;
  uint64_t pos;
  int32_t mnt_id;  // the ID of the mount the file is on
  uint64_t ino;    // the file's inode number
};
constexpr int fdinfo_flags = 0x1;
constexpr int fdinfo_pos = 0x2;
constexpr int fdinfo_mnt_id = 0x4;
constexpr int fdinfo_ino = 0x8;
constexpr int fdinfo_all = fdinfo_flags | fdinfo_pos | fdinfo_mnt_id | fdinfo_ino;

// Parses one line of an fdinfo file (which it changes) into info. Returns
// the fdinfo_* bit of what it set; 0 for another or a malformed line.
int parse_fdinfo_line(char* line, fd_info* info);

// Reads flags, position, mount ID and inode number from the fdinfo file at
// path. Returns the mask of what was read; 0 when path or info is missing or
// it cannot be opened.
int read_fdinfo(const char* path, fd_info* info);

// read_fdinfo of the file name relative to the directory descriptor dir_fd.
int read_fdinfo_at(int dir_fd, const char* name, fd_info* info);

// classify.cc

// Fills f, a file of p, from a stat record (and, for descriptors, the lstat
// of the descriptor's link; none otherwise): access, node type, device,
// inode, lock, size or offset, link count, type text, name (composed in
// buf, which may hold a named file's path already) and the sel_nlink,
// sel_nfs and sel_name bits. Sockets go to identify_socket.
void classify_file(const local_proc* p, local_file* f, name_buffer buf, const char* name,
                   const char* path, const struct stat* st, int st_valid, const struct stat* lst,
                   int lst_valid);

// ptests.cc

// Process-level ID bits (0x4700).
constexpr uint16_t proc_id_bits = sel_task | sel_uid | sel_pid | sel_pgid;
static_assert(proc_id_bits == 0x4700);

// Tests a process by PID, PGID, UID and TID. Returns 1 to exclude it, else
// 0 with *state and *sel (both first cleared) holding what it matched.
int test_process_ids(int32_t pid, int32_t pgid, uint32_t uid, uint16_t* state, uint16_t* sel,
                     int32_t tid);

// Tests a command name against -c names and expressions. Returns 1 to
// exclude, else 0, adding to *state and *sel.
int test_command(const char* cmd, uint16_t* state, uint16_t* sel);

// Tests a process's container (none or empty for a host process) against
// the --container selections, as test_command tests its command. Returns 1
// to exclude, else 0, adding to *state and *sel.
int test_container(const container_info* c, uint16_t* state, uint16_t* sel);

// locks.cc

// One lock of the kernel's lock list.
struct llock {
  int32_t pid;
  uint64_t dev;
  uint64_t inode;
  char type;             // 'r', 'R', 'w' or 'W'
  bool per_description;  // an flock or open-file-description lock
  llock* next;
  llock* file_next;  // per_description: next of the same file bucket
};

// Rebuilds the lock table from the lock list at the path; an unreadable
// list leaves the table empty. Ends the run when memory is exhausted.
void read_locks(const char* path);

// Whether this pass places flock and open-file-description locks by
// descriptor: the lock list holds such locks and the kernel lists each
// descriptor's locks in its fdinfo file. Otherwise they go by PID and file
// like POSIX locks.
bool locks_by_descriptor();

// Returns the lock character of (dev, inode) for the PID, or 0. fd_path,
// the descriptor's /proc path (".../fd/N"; none for other files), lets the
// descriptor's fdinfo place flock and open-file-description locks on the
// descriptors of the open file that holds them.
char find_lock(int32_t pid, uint64_t dev, uint64_t inode, const char* fd_path = nullptr);

}  // namespace vexa
