// Process scanning: the /proc text tools, the walk over processes and tasks,
// per-process file collection, file classification, the lock table and the
// process selection tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "net/net.h"

namespace vexa {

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
int split_fields(char* line, const char* extra, const int* exempt,
                 int exempt_count, char*** fields);

// Composes the first prefix_len bytes of prefix and suffix into buffer,
// growing it to exactly the size needed. Returns the composed length. Exits
// 1 when the buffer cannot grow.
int build_path(const char* prefix, int prefix_len, path_buffer* buffer,
               const char* suffix);

// Opens path with mode, fully buffered through buffer (none: the library's
// buffering). Returns none on failure with report 0, errno left set; with
// report 1 a failure ends the run.
FILE* open_proc_stream(const char* path, const char* mode,
                       stream_buffer* buffer, int report);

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
int read_link_text(const char* path, char* buffer, int buffer_len,
                   char** rest);

// read_link_text of the link name relative to the directory descriptor
// dir_fd (AT_FDCWD: name is a path of its own).
int read_link_text_at(int dir_fd, const char* name, char* buffer,
                      int buffer_len, char** rest);

// scan.cc

// How descriptor offsets are learned: 0 not at all, 1 from the size of the
// descriptor's link, 2 from the "pos:" line of its fdinfo file.
extern int offset_source;
// Collect only socket descriptors (no cwd, rtd, txt or mappings).
extern bool sockets_only;
// Recompute sockets_only for each process from its selection result.
extern bool sockets_only_per_process;
// The selection bits a process's own attributes can set (command, process
// and group IDs, login, task).
constexpr uint16_t process_level_bits = 0x5703;

// Checks -X against -i, probes offset_source, adjusts -o, -s and file-flag
// requests to it and reads the mount table. Run once before the first pass.
void init_dialect();

// One pass over /proc: rebuilds the lock table, refreshes the socket table
// paths and fills local_procs through collect_process_files.
void scan_processes();

// Reads the stat line at path. Returns -1 when unreadable, malformed or not
// about expected_id, 1 for a zombie, 0 otherwise with *cmd (valid until the
// next call), *ppid and *pgid set.
int read_proc_stat(bool is_task, const char* path, int32_t expected_id,
                   const char** cmd, int32_t* ppid, int32_t* pgid);

// collect.cc

// What an fdinfo file told; mask 0x1 flags, 0x2 pos.
struct fd_info {
  unsigned long flags;
  uint64_t pos;
};
constexpr int fdinfo_flags = 0x1;
constexpr int fdinfo_pos = 0x2;

// Records the process (or task) whose directory is dir_path (ending in a
// slash, dir_len bytes) with its cwd, rtd, txt, mappings and descriptors.
// Returns 1 when the process tests exclude it (no record), else 0 with the
// new record in cur_proc.
int collect_process_files(const char* dir_path, int dir_len, const char* cmd,
                          uint32_t uid, int32_t pid, int32_t ppid,
                          int32_t pgid, int32_t tid);

// Reads flags and position from the fdinfo file at path. Returns the mask
// of what was read; 0 when path or info is missing or it cannot be opened.
int read_fdinfo(const char* path, fd_info* info);

// read_fdinfo of the file name relative to the directory descriptor dir_fd.
int read_fdinfo_at(int dir_fd, const char* name, fd_info* info);

// Fills st with the device of the nearest stat-able ancestor directory of
// path (*valid 0x11). Returns 0 on success; 1 with st cleared, *valid 0 and
// errno set otherwise.
int statEx(const char* path, struct stat* st, int* valid);

// Returns 0 when path lies on an exempt file system, else 1. Without
// make_record stores the entry in *entry; with it describes cur_file from
// the mount (type text type), links it when selected and stores it in
// *record (none when not linked).
int check_exempt(const char* path, const char* type, bool make_record,
                 exempt_fs** entry, local_file** record);

// classify.cc

// Fills cur_file from a stat record (and, for descriptors, the lstat of the
// descriptor's link; none otherwise): access, node type, device, inode,
// lock, size or offset, link count, type text, name and the sel_nlink,
// sel_nfs and sel_name bits. Sockets go to identify_socket.
void classify_file(const char* name, const char* path, const struct stat* st,
                   int st_valid, const struct stat* lst, int lst_valid);

// ptests.cc

// Process-level ID bits: sel_task, sel_uid, sel_pid, sel_pgid.
constexpr uint16_t proc_id_bits = 0x4700;

// Tests a process by PID, PGID, UID and TID. Returns 1 to exclude it, else
// 0 with *state and *sel (both first cleared) holding what it matched.
int test_process_ids(int32_t pid, int32_t pgid, uint32_t uid,
                     uint16_t* state, uint16_t* sel, int32_t tid);

// Tests a command name against -c names and expressions. Returns 1 to
// exclude, else 0, adding to *state and *sel.
int test_command(const char* cmd, uint16_t* state, uint16_t* sel);

// locks.cc

// One lock of the kernel's lock list.
struct llock {
  int32_t pid;
  uint64_t dev;
  uint64_t inode;
  char type;             // 'r', 'R', 'w' or 'W'
  llock* next;
};

// Rebuilds the lock table from the lock list at the path; an unreadable
// list leaves the table empty. Ends the run when memory is exhausted.
void read_locks(const char* path);

// Returns the lock character of the PID's lock on (dev, inode), or 0.
char find_lock(int32_t pid, uint64_t dev, uint64_t inode);

}  // namespace vexa
