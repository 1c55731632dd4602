// The process table, file records, their linking and release, the final
// listing test and the sort order of process records.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

// Builds the growing table of process records and the linked list of file records each one owns. A
// process record is allocated first; a file record is then made as the table's spare, filled
// through the text setters, and joined to the process by link_lfile, which ends its time as the
// spare. The table's last_file marks the tail of the list being built, so files are linked to one
// process before the next is allocated. Running out of memory is reported through no_space or
// no_space_for, except in try_start_name_buffer, which returns false.
offset_origin offset_source = offset_origin::none;

namespace {

constexpr int proc_table_step = 128;

// Releases the texts a file record owns and clears their pointers.
void free_file_texts(local_file* f) {
  free(f->dev_ch);
  free(f->nm);
  free(f->name_addition);
  f->dev_ch = nullptr;
  f->nm = nullptr;
  f->name_addition = nullptr;
}

// A name takes precedence over num, sets fd_num to -1 and is cut to fit the array. Numbers from
// 10000 up keep their last three digits behind a star, so 12345 becomes "*345", while fd_num keeps
// the full value.
void fill_fd_text(local_file* f, const char* name, int num) {
  f->fd_num = name ? -1 : num;
  if (name) {
    size_t n = strlen(name);
    if (n > sizeof(f->fd) - 1) n = sizeof(f->fd) - 1;
    memcpy(f->fd, name, n);
    f->fd[n] = '\0';
  } else if (num < 0) {
    f->fd[0] = '\0';
  } else if (num < 10000) {
    snprintf(f->fd, sizeof(f->fd), "%4d", num);
  } else {
    snprintf(f->fd, sizeof(f->fd), "*%03d", num % 1000);
  }
}

}  // namespace

namespace {

// The next free record of t, growing the table by 128 records.
local_proc* next_lproc(record_table& t) {
  bool first = !t.procs;
  if (first) t.capacity = t.count = 0;
  grow_table(t.procs, t.capacity, static_cast<size_t>(t.count) + 1, proc_table_step,
             [first](size_t want, size_t) {
               if (first)
                 no_space("%s: no malloc space for %d local proc structures\n", progname,
                          proc_table_step);
               no_space("%s: no realloc space for %d local proc structures\n", progname,
                        static_cast<int>(want));
             });
  return &t.procs[t.count++];
}

}  // namespace

bool try_start_name_buffer(record_table& t) {
  if (t.name.text) return true;
  t.name.text = static_cast<char*>(malloc(name_buf_capacity));
  if (!t.name.text) return false;
  t.name.size = name_buf_capacity;
  t.name.text[0] = '\0';
  return true;
}

void start_name_buffer(record_table& t) {
  if (!try_start_name_buffer(t)) no_space("%s: no space for name buffer\n", progname);
}

local_proc* alloc_lproc(record_table& t, int32_t pid, int32_t pgid, int32_t ppid, uint32_t uid,
                        const char* cmd, uint16_t state, uint16_t sel_flags) {
  local_proc* p = next_lproc(t);
  // Without this reset, the new process's first file would be chained to the previous process's
  // list.
  t.last_file = nullptr;
  p->cmd = nullptr;
  p->sel_flags = sel_flags;
  p->state = state;
  p->pid = pid;
  p->tid = 0;
  p->pgid = pgid;
  p->ppid = ppid;
  p->uid = uid;
  p->files = nullptr;
  p->extra = nullptr;
  p->cmd = dup_string(cmd, nullptr);
  if (!p->cmd) no_space_for(cmd, "%s: PID %d, no space for command name: ", progname, pid);
  return p;
}

// The copy is shallow: cmd, files and extra end up shared with the source record, so only one of
// the two may be passed to free_lproc_files.
void append_lproc(record_table& t, const local_proc* record) { *next_lproc(t) = *record; }

local_file* alloc_lfile(record_table& t, const local_proc* p, const char* name, int num) {
  local_file* f = t.spare;
  if (f) {
    // A spare that was never linked may still own texts, and the memset below would lose their
    // pointers.
    free_file_texts(f);
  } else {
    f = static_cast<local_file*>(malloc(sizeof(local_file)));
    if (!f) no_space("%s: no local file space at PID %d\n", progname, p ? p->pid : -1);
    t.spare = f;
  }
  memset(f, 0, sizeof(*f));
  f->access = ' ';
  f->lock = ' ';
  f->inode_kind = inode_none;
  f->node_type = ntype::other;
  f->tcp_tpi.kind = proto_none;
  if (t.name.text) t.name.text[0] = '\0';
  f->sel_flags = (p && (p->state & proc_selected)) ? p->sel_flags : 0;
  fill_fd_text(f, name, num);
  return f;
}

// A refused record stays the table's spare, so the next alloc_lfile reuses it. A linked one must
// stop being the spare, or that call would wipe a record already in the list.
bool link_lfile(record_table& t, local_proc* p, local_file* f) {
  if (!f || (f->sel_flags & sel_excluded)) return false;
  p->state |= proc_has_files;
  if (t.last_file)
    t.last_file->next = f;
  else
    p->files = f;
  f->next = nullptr;
  t.last_file = f;
  if (t.spare == f) t.spare = nullptr;
  return true;
}

bool file_is_listed(const local_file* f, listing_rule rule) {
  if (!f || f->sel_flags == 0) return false;
  if (f->sel_flags & sel_excluded) return false;
  // Every required bit must be present: with two required and one set, the file is not listed. An
  // empty mask accepts what passed the tests above.
  return (f->sel_flags & rule.required) == rule.required;
}

void set_dev_ch(local_file* f, int32_t pid, const char* text) {
  if (!text || !*text) return;
  char* copy = dup_string(text, nullptr);
  // The fixed text ends its line before the text follows on its own.
  if (!copy) no_space_for(text, "%s: no more dev_ch space at PID %d: \n", progname, pid);
  // The old text is released only after the copy exists, so text may point to the current value.
  free(f->dev_ch);
  f->dev_ch = copy;
}

void set_nm(local_file* f, int32_t pid, const char* text) {
  if (!text || !*text) return;
  char* copy = dup_string(text, nullptr);
  if (!copy) no_space_for(text, "%s: no more nm space at PID %d for: ", progname, pid);
  free(f->nm);
  f->nm = copy;
}

// Additions are joined with one blank: "ab" plus "cde" needs 2 + 3 + 2 = 7 bytes, counting the
// blank and the terminator. The text must not point into the existing addition, because realloc
// may move or release that block before the copy.
void add_name_addition(local_file* f, int32_t pid, const char* text, size_t len) {
  if (!text || len == 0) return;
  len = strnlen(text, len);
  if (len == 0) return;
  char* old = f->name_addition;
  size_t old_len = old ? strlen(old) : 0;
  bool join = old && old_len > 0;
  size_t need = join ? old_len + len + 2 : len + 1;
  char* grown = static_cast<char*>(join ? realloc(old, need) : malloc(need));
  // This fixed text ends without a newline.
  if (!grown)
    no_space("%s: no name addition space: PID %ld, FD %s", progname, static_cast<long>(pid), f->fd);
  if (join) {
    grown[old_len] = ' ';
    memcpy(grown + old_len + 1, text, len);
    grown[old_len + 1 + len] = '\0';
  } else {
    free(old);
    memcpy(grown, text, len);
    grown[len] = '\0';
  }
  f->name_addition = grown;
}

void free_lproc_files(local_proc* p) {
  local_file* f = p->files;
  while (f) {
    // The link is read before the record holding it is freed.
    local_file* next = f->next;
    free_file_texts(f);
    free(f);
    f = next;
  }
  p->files = nullptr;
  free(p->cmd);
  p->cmd = nullptr;
  free_proc_extra(p->extra);
  p->extra = nullptr;
}

void free_proc_extra(proc_extra* x) {
  if (!x) return;
  container_info& c = x->container;
  for (char* text : {c.runtime, c.id, c.name, c.pod_uid, c.qos_class, x->unit}) free(text);
  free(x);
}

int compare_pid_tid(const local_proc* a, const local_proc* b) {
  // Comparing instead of subtracting avoids signed overflow; threads of one process are ordered by
  // tid.
  if (a->pid != b->pid) return a->pid < b->pid ? -1 : 1;
  if (a->tid != b->tid) return a->tid < b->tid ? -1 : 1;
  return 0;
}

}  // namespace vexa
