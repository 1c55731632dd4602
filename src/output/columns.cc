// Column output: the measuring and printing passes over one process's
// files, the same two shared among workers for a whole pass, the header
// line, each column's text, terse output and the rendering of open flags,
// and the 64-bit number formats they use.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <unordered_map>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

column_layout columns = {};

namespace {

// The formats themselves; the rest of the program sees them const.
number_formats built_formats = {};

}  // namespace

const number_formats& formats = built_formats;

namespace {

// The decimal digits of v at the end of buf (room for 20); returns their
// start.
char* decimal(unsigned long long v, char* end) {
  *--end = '\0';
  do *--end = static_cast<char>('0' + v % 10);
  while (v /= 10);
  return end;
}

// Stores prefix and value's decimal digits in buf, cut to fit and always
// terminated, as snprintf does; returns the length of the whole text.
int prefixed_decimal(const char* prefix, unsigned long long value, char* buf, size_t size) {
  char digits[24];
  const char* start = decimal(value, digits + sizeof digits);
  size_t n = static_cast<size_t>(digits + sizeof digits - 1 - start);
  size_t plen = strlen(prefix);
  char text[48];
  memcpy(text, prefix, plen);
  memcpy(text + plen, start, n);
  size_t len = plen + n;
  size_t kept = len < size ? len : size - 1;
  memcpy(buf, text, kept);
  buf[kept] = '\0';
  return static_cast<int>(len);
}

// The kernel's O_LARGEFILE. A 64-bit program's headers define O_LARGEFILE
// as 0 because such a program gets large-file access implicitly, but the
// kernel still sets its own bit on every open and reports it in fdinfo.
#if defined(__x86_64__)
constexpr unsigned long kernel_largefile = 0x8000;
#elif defined(__aarch64__)
constexpr unsigned long kernel_largefile = 0x20000;
#elif defined(__powerpc64__)
constexpr unsigned long kernel_largefile = 0x10000;
#else
constexpr unsigned long kernel_largefile = O_LARGEFILE ? O_LARGEFILE : 0x8000;
#endif

struct flag_name {
  unsigned long bits;
  char name[8];  // held in the entry, so the table is read-only data
};

// Tried in order; each entry removes all of its bits, so O_SYNC (which
// includes O_DSYNC) is named "SYN" and "DSYN"/"RSYN" are reached only for
// what remains.
const flag_name file_flag_names[] = {
    {O_WRONLY, "W"},          {O_RDWR, "RW"},      {O_CREAT, "CR"},      {O_EXCL, "EXCL"},
    {O_NOCTTY, "NTTY"},       {O_TRUNC, "TR"},     {O_APPEND, "AP"},     {O_NONBLOCK, "ND"},
    {O_SYNC, "SYN"},          {O_ASYNC, "ASYN"},   {O_DIRECTORY, "DIR"}, {O_DIRECT, "DTY"},
    {O_NOFOLLOW, "NFLK"},     {O_NOATIME, "NATM"}, {O_DSYNC, "DSYN"},    {O_RSYNC, "RSYN"},
    {kernel_largefile, "LG"},
};

// How many characters of a container ID the CONTAINER column shows.
constexpr size_t short_id_len = 12;

// The text of a file's open flags, kept from line to line by its printer.
struct flags_buffer {
  char* text;
  size_t size;
  size_t len;
};

// The one-thread printer's buffers: the text behind file_flags_text and the
// line being composed (written with one call). Used by the one printer of a
// pass, as the layout is; column workers have buffers of their own.
struct print_buffers {
  flags_buffer flags;
  text_buffer line;
};
print_buffers bufs = {{nullptr, 0, 0}, {nullptr, 0, 0}};

void flags_append(flags_buffer& b, const char* text) {
  size_t n = strlen(text);
  grow_buffer(b.text, b.size, b.len + n + 1, 64, [](size_t want, size_t) {
    no_space("%s: no space (%d) for print flags\n", progname, static_cast<int>(want));
  });
  memcpy(b.text + b.len, text, n + 1);
  b.len += n;
}

void flags_append_hex(flags_buffer& b, const char* sep, unsigned long value) {
  char num[32];
  snprintf(num, sizeof(num), "0x%lx", value);
  flags_append(b, sep);
  flags_append(b, num);
}

// Renders open flags into b (see file_flags_text).
const char* flags_text(flags_buffer& b, unsigned long flags) {
  b.len = 0;
  flags_append(b, "");
  const char* sep = "";
  if (opt.flags_hex) {
    flags_append_hex(b, sep, flags);
  } else if (flags) {
    unsigned long rest = flags;
    for (const flag_name& f : file_flag_names) {
      if (rest == 0) break;
      if (!(rest & f.bits)) continue;
      flags_append(b, sep);
      flags_append(b, f.name);
      rest &= ~f.bits;
      sep = ",";
    }
    if (rest) flags_append_hex(b, sep, rest);
  }
  // A second flags word has no source on this system; it is always zero.
  if (opt.flags_hex) flags_append_hex(b, ";", 0);
  return b.text;
}

const char* size_header() {
  if (opt.list_size) return "SIZE";
  if (opt.list_offset) return "OFFSET";
  return "SIZE/OFF";
}

void widen(int* width, int len) {
  if (len > *width) *width = len;
}

// The texts of one line's columns; numbers are formatted into the buffers.
struct line_texts {
  const char* cmd;
  const char* user;
  char mode;
  char fd[16];
  const char* flags;
  char dev[48];
  const char* dev_text;
  char size[64];
  bool size_numeric;
  char nlink[32];
  char node[32];
  const char* node_text;
};

void append_blanks(text_buffer* b, size_t n) {
  for (size_t i = 0; i < n; i++) text_append_char(b, ' ');
}

// Appends text right-aligned in width columns and cut to width bytes, as
// printf("%*.*s") does, without the format machinery.
void put_right(text_buffer* b, const char* text, int width) {
  if (width < 0) {
    // Left-aligned in -width columns, not cut.
    size_t len = strlen(text);
    text_append(b, text, len);
    if (len < static_cast<size_t>(-static_cast<long>(width)))
      append_blanks(b, static_cast<size_t>(-static_cast<long>(width)) - len);
    return;
  }
  size_t len = strnlen(text, static_cast<size_t>(width));
  if (len < static_cast<size_t>(width)) append_blanks(b, static_cast<size_t>(width) - len);
  text_append(b, text, len);
}

// Appends text right-aligned in width columns, never cut, as printf("%*s").
void put_padded(text_buffer* b, const char* text, int width) {
  size_t len = strlen(text);
  if (width < 0) {
    text_append(b, text, len);
    if (len < static_cast<size_t>(-static_cast<long>(width)))
      append_blanks(b, static_cast<size_t>(-static_cast<long>(width)) - len);
    return;
  }
  if (len < static_cast<size_t>(width)) append_blanks(b, static_cast<size_t>(width) - len);
  text_append(b, text, len);
}

// A blank, then v right-aligned in width columns, as printf(" %*d").
void put_number(text_buffer* b, int v, int width) {
  char buf[24];
  const char* text;
  if (v < 0) {
    char* start = decimal(0ull - static_cast<unsigned long long>(static_cast<long long>(v)),
                          buf + sizeof buf);
    *--start = '-';
    text = start;
  } else {
    text = decimal(static_cast<unsigned long long>(v), buf + sizeof buf);
  }
  text_append_char(b, ' ');
  put_padded(b, text, width);
}

// Appends value through a built number format with a width, as
// print_number does.
void put_formatted(text_buffer* b, const char* format, int width, unsigned long long value) {
  char buf[128];
  int n = format_number(buf, sizeof buf, format, width, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    text_append(b, buf, static_cast<size_t>(n));
    return;
  }
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!big) no_space("%s: no space (%d) for output text\n", progname, n + 1);
  format_number(big, static_cast<size_t>(n) + 1, format, width, value);
  text_append(b, big, static_cast<size_t>(n));
  free(big);
}

// "MAJOR,MINOR" of a device number into buf, as "%u,%u" would.
void device_text(uint64_t dev, char* buf, size_t size) {
  char major_buf[24], minor_buf[24];
  const char* ma = decimal(major(dev), major_buf + sizeof major_buf);
  const char* mi = decimal(minor(dev), minor_buf + sizeof minor_buf);
  size_t a = strlen(ma), b = strlen(mi);
  if (a + 1 + b + 1 > size) {
    snprintf(buf, size, "%u,%u", major(dev), minor(dev));
    return;
  }
  memcpy(buf, ma, a);
  buf[a] = ',';
  memcpy(buf + a + 1, mi, b + 1);
}

// The CONTAINER column's text: the runtime's short ID, or the container's
// name; empty for a host process.
const char* container_text(const local_proc* p, char* buf, size_t size) {
  const container_info* c = p->extra ? &p->extra->container : nullptr;
  if (!c || !c->runtime) return "";
  if (c->id) {
    snprintf(buf, size, "%.*s", static_cast<int>(short_id_len), c->id);
    return buf;
  }
  return c->name ? c->name : "";
}

// Composes the column texts of f of p; user is p's USER text, flags the
// buffer of the calling printer.
void compose_line(const local_proc* p, const local_file* f, const char* user, flags_buffer& flags,
                  line_texts* t) {
  t->cmd = (p->cmd && *p->cmd) ? p->cmd : "(unknown)";
  t->user = user;
  t->mode = (f->lock != ' ' && f->access == ' ') ? '-' : f->access;
  size_t fd_len = 0;
  for (const char* c = f->fd; *c && fd_len < sizeof(t->fd) - 1; c++) t->fd[fd_len++] = *c;
  if (fd_len < sizeof(t->fd) - 1) t->fd[fd_len++] = t->mode;
  if (fd_len < sizeof(t->fd) - 1) t->fd[fd_len++] = f->lock;
  t->fd[fd_len] = '\0';
  t->flags = "";
  if (opt.show_file_flags && f->flags_def && (opt.flags_hex || f->file_flags))
    t->flags = flags_text(flags, f->file_flags);
  t->dev_text = t->dev;
  if (f->rdev_def)
    device_text(f->rdev, t->dev, sizeof(t->dev));
  else if (f->dev_def)
    device_text(f->dev, t->dev, sizeof(t->dev));
  else
    t->dev_text = f->dev_ch ? f->dev_ch : "";
  t->size_numeric = false;
  t->size[0] = '\0';
  if (f->sz_def) {
    prefixed_decimal("", static_cast<unsigned long long>(f->size), t->size, sizeof(t->size));
    t->size_numeric = true;
  } else if (f->off_def) {
    offset_text(f->offset, t->size, sizeof(t->size));
  }
  t->nlink[0] = '\0';
  if (f->nlink_def) snprintf(t->nlink, sizeof(t->nlink), " %ld", f->nlink);
  t->node_text = t->node;
  t->node[0] = '\0';
  if (f->inode_kind == inode_proto)
    t->node_text = f->iproto;
  else if (f->inode_kind == inode_number)
    prefixed_decimal("", static_cast<unsigned long long>(f->inode), t->node, sizeof(t->node));
}

int cmd_measure(const char* cmd) {
  int w = safe_width(cmd, safe_blank);
  if (opt.cmd_width != 0 && w >= opt.cmd_width) w = opt.cmd_width;
  return w;
}

// Widens the widths in columns for f of p.
void measure_line(column_layout& layout, const local_proc* p, const local_file* f, const char* user,
                  flags_buffer& flags) {
  line_texts t;
  compose_line(p, f, user, flags, &t);
  char num[32];
  widen(&layout.cmd_w, cmd_measure(t.cmd));
  widen(&layout.pid_w, snprintf(num, sizeof(num), "%d", p->pid));
  if (opt.show_container) {
    char id[short_id_len + 1];
    widen(&layout.container_w, safe_width(container_text(p, id, sizeof id), safe_blank));
  }
  if (p->tid) {
    layout.tid_column = true;
    widen(&layout.tid_w, snprintf(num, sizeof(num), "%d", p->tid));
  }
  if (opt.show_ppid) widen(&layout.ppid_w, snprintf(num, sizeof(num), "%d", p->ppid));
  if (opt.show_pgid) widen(&layout.pgid_w, snprintf(num, sizeof(num), "%d", p->pgid));
  widen(&layout.user_w, static_cast<int>(strlen(t.user)));
  widen(&layout.fd_w, static_cast<int>(strlen(t.fd)));
  widen(&layout.type_w, static_cast<int>(strlen(f->type)));
  if (opt.show_file_flags) widen(&layout.flags_w, static_cast<int>(strlen(t.flags)));
  widen(&layout.dev_w, static_cast<int>(strlen(t.dev_text)));
  widen(&layout.size_w, static_cast<int>(strlen(t.size)));
  if (opt.list_nlink) widen(&layout.nlink_w, static_cast<int>(strlen(t.nlink)));
  widen(&layout.node_w, static_cast<int>(strlen(t.node_text)));
}

void print_header() {
  printf("%-*.*s %*s", columns.cmd_w, columns.cmd_w, "COMMAND", columns.pid_w, "PID");
  if (opt.show_container) printf(" %*s", columns.container_w, "CONTAINER");
  if (columns.tid_column) printf(" %*s", columns.tid_w, "TID");
  if (opt.show_ppid) printf(" %*s", columns.ppid_w, "PPID");
  if (opt.show_pgid) printf(" %*s", columns.pgid_w, "PGID");
  printf(" %*s %*s   %*s", columns.user_w, "USER", columns.fd_w - 2, "FD", columns.type_w, "TYPE");
  if (opt.show_file_flags) printf(" %*s", columns.flags_w, "FILE-FLAG");
  printf(" %*s", columns.dev_w, "DEVICE");
  printf(" %*s", columns.size_w, size_header());
  if (opt.list_nlink) printf(" %*s", columns.nlink_w, "NLINK");
  printf(" %*s %s\n", columns.node_w, "NODE", "NAME");
}

// Appends f's line of p, with the widths of columns, to b.
void append_line(text_buffer* b, const column_layout& layout, const local_proc* p,
                 const local_file* f, const char* user, flags_buffer& flags) {
  line_texts t;
  compose_line(p, f, user, flags, &t);
  fixed_append(b, t.cmd, layout.cmd_w, safe_blank);
  put_number(b, p->pid, layout.pid_w);
  if (opt.show_container) {
    // Right-aligned like the other columns; a name's odd bytes escaped.
    char id[short_id_len + 1];
    const char* text = container_text(p, id, sizeof id);
    text_append_char(b, ' ');
    int pad = layout.container_w - safe_width(text, safe_blank);
    if (pad > 0) append_blanks(b, static_cast<size_t>(pad));
    safe_append(b, text, safe_blank);
  }
  if (layout.tid_column) {
    if (p->tid) {
      put_number(b, p->tid, layout.tid_w);
    } else {
      text_append_char(b, ' ');
      put_padded(b, "", layout.tid_w);
    }
  }
  if (opt.show_ppid) put_number(b, p->ppid, layout.ppid_w);
  if (opt.show_pgid) put_number(b, p->pgid, layout.pgid_w);
  text_append_char(b, ' ');
  put_right(b, t.user, layout.user_w);
  text_append_char(b, ' ');
  put_right(b, f->fd, layout.fd_w - 2);
  text_append_char(b, t.mode);
  text_append_char(b, f->lock);
  text_append_char(b, ' ');
  put_right(b, f->type, layout.type_w);
  if (opt.show_file_flags) {
    text_append_char(b, ' ');
    put_right(b, t.flags, layout.flags_w);
  }
  text_append_char(b, ' ');
  put_right(b, t.dev_text, layout.dev_w);
  text_append_char(b, ' ');
  if (t.size_numeric)
    put_formatted(b, formats.size_width, layout.size_w, static_cast<unsigned long long>(f->size));
  else
    put_right(b, t.size, layout.size_w);
  if (opt.list_nlink) {
    text_append_char(b, ' ');
    put_padded(b, t.nlink, layout.nlink_w);
  }
  text_append_char(b, ' ');
  put_right(b, t.node_text, layout.node_w);
  text_append_char(b, ' ');
  append_name_column(b, f, true);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int format_number(char* buf, size_t size, const char* format, unsigned long long value) {
  return snprintf(buf, size, format, value);
}

int format_number(char* buf, size_t size, const char* format, int width, unsigned long long value) {
  return snprintf(buf, size, format, width, value);
}

void print_number(const char* format, unsigned long long value) { printf(format, value); }

void print_number(const char* format, int width, unsigned long long value) {
  printf(format, width, value);
}
#pragma GCC diagnostic pop

char* make_format(const char* text) {
  size_t len = 0;
  char* copy = dup_string(text, &len);
  if (!copy)
    no_space("%s: can't allocate %d bytes for format: %s\n", progname, static_cast<int>(len + 1),
             text);
  return copy;
}

void build_formats() {
  number_formats& b = built_formats;
  for (const char** f : {&b.inode, &b.offset, &b.size, &b.size_width, &b.offset_hex}) {
    free(const_cast<char*>(*f));
    *f = nullptr;
  }
  char buf[128];
  snprintf(buf, sizeof(buf), "%%%su", "ll");
  b.inode = make_format(buf);
  snprintf(buf, sizeof(buf), "0t%%%su", "ll");
  b.offset = make_format(buf);
  snprintf(buf, sizeof(buf), "%%%su", "ll");
  b.size = make_format(buf);
  snprintf(buf, sizeof(buf), "%%*%su", "ll");
  b.size_width = make_format(buf);
  snprintf(buf, sizeof(buf), "%%#%sx", "ll");
  b.offset_hex = make_format(buf);
}

const char* offset_text(uint64_t offset, char* buf, size_t size) {
  int n = prefixed_decimal("0t", static_cast<unsigned long long>(offset), buf, size);
  // n - 2 digits follow the prefix; compared this way a digit count near
  // the int maximum cannot overflow.
  if (opt.offset_digits != 0 && n - 2 > opt.offset_digits)
    format_number(buf, size, formats.offset_hex, static_cast<unsigned long long>(offset));
  return buf;
}

const char* file_flags_text(unsigned long flags) { return flags_text(bufs.flags, flags); }

void reset_columns() {
  columns.cmd_w = 7;
  columns.pid_w = 3;
  columns.tid_w = 3;
  columns.ppid_w = 4;
  columns.pgid_w = 4;
  columns.user_w = 4;
  columns.fd_w = 2;
  columns.type_w = 4;
  columns.flags_w = 9;
  columns.dev_w = 6;
  columns.size_w = opt.list_size ? 4 : opt.list_offset ? 6 : 8;
  if (opt.list_nlink) columns.nlink_w = 5;
  columns.node_w = 4;
  columns.container_w = 9;
  columns.tid_column = false;
  columns.headers_printed = 0;
  columns.terse_last_pid = -1;
  columns.print_pass = (opt.fields || opt.terse || opt.json) ? 1 : 0;
}

void print_column_line(const local_proc* p, const local_file* f) {
  const char* user = uid_to_login(p->uid, nullptr);
  if (columns.print_pass == 0) {
    measure_line(columns, p, f, user, bufs.flags);
    return;
  }
  if (columns.headers_printed == 0) {
    print_header();
    columns.headers_printed++;
  }
  text_buffer* b = &bufs.line;
  b->len = 0;
  append_line(b, columns, p, f, user, bufs.flags);
  fwrite(b->text, 1, b->len, stdout);
}

int print_proc(const local_proc* p, listing_rule rule) {
  if (!p || p->state == 0) return 0;
  if (opt.json) return print_json_proc(p, rule);
  if (opt.terse) {
    if (p->pid == columns.terse_last_pid) return 0;
    columns.terse_last_pid = p->pid;
    for (const local_file* f = p->files; f; f = f->next) {
      if (file_is_listed(f, rule)) {
        printf("%d\n", p->pid);
        return 1;
      }
    }
    return 0;
  }
  if (opt.fields) {
    const local_file* f = p->files;
    while (f && !file_is_listed(f, rule)) f = f->next;
    if (!f) return 0;
    print_process_set(p);
  }
  int listed = 0;
  for (const local_file* f = p->files; f; f = f->next) {
    if (!file_is_listed(f, rule)) continue;
    if (opt.fields)
      print_file_set(f);
    else
      print_column_line(p, f);
    listed = 1;
  }
  return listed;
}

// The column listing of a whole pass formatted on several workers. The
// job is planned, joined and its rounds started and written by the main
// thread; while the workers run, worker k writes only slot k and lines[]
// of the processes of its share, and reads the rest.
struct column_job {
  const local_proc* const* procs;
  int n;
  listing_rule rule;
  int slots;  // workers planned
  // Each process's listed lines, counted while it is measured.
  int* lines;
  long long* first_line;  // the index of each process's first line; n + 1
  long long total_lines;
  // The USER text of every UID a listed process has, looked up on the
  // main thread before the workers run (the user database's modules are
  // not for threads that never end to load) and only read while they run.
  std::unordered_map<uint32_t, std::string> users;
  // Formatting: the lines of the current round, cut into one share a
  // slot.
  long long round_begin, round_end;
  struct slot {
    column_layout widths;
    flags_buffer flags;
    text_buffer out;  // the share's text
  };
  slot* slot_of;
};

namespace {

// Below this many lines the listing is formatted on the main thread.
constexpr long long parallel_lines_min = 4096;
// The lines of one share of a round; the round's texts are held until
// they are written, so this bounds the memory beyond the records (about
// 100 KiB a worker).
constexpr long long share_lines = 1024;
constexpr size_t share_reserve = share_lines * 128;

// The USER text of uid, which the plan looked up.
const char* user_text(const column_job* j, uint32_t uid) {
  auto at = j->users.find(uid);
  return at != j->users.end() ? at->second.c_str() : "";
}

void free_column_job(column_job* j) {
  for (int i = 0; i < j->slots; i++) {
    free(j->slot_of[i].flags.text);
    free(j->slot_of[i].out.text);
  }
  free(j->slot_of);
  free(j->lines);
  free(j->first_line);
  delete j;
}

}  // namespace

column_job* plan_column_job(const local_proc* const* procs, int n, listing_rule rule, int workers) {
  if (workers < 2 || n < 2 || opt.host_names || opt.port_names) return nullptr;
  column_job* j = new (std::nothrow) column_job;
  if (!j) return nullptr;
  j->procs = procs;
  j->n = n;
  j->rule = rule;
  j->slots = workers;
  j->total_lines = 0;
  j->round_begin = j->round_end = 0;
  j->lines = static_cast<int*>(calloc(static_cast<size_t>(n), sizeof(int)));
  j->first_line = static_cast<long long*>(calloc(static_cast<size_t>(n) + 1, sizeof(long long)));
  j->slot_of = static_cast<column_job::slot*>(
      calloc(static_cast<size_t>(workers), sizeof(column_job::slot)));
  bool ok = j->lines && j->first_line && j->slot_of;
  for (int i = 0; ok && i < workers; i++) {
    column_job::slot& s = j->slot_of[i];
    s.widths = columns;
    s.out.text = static_cast<char*>(malloc(share_reserve));
    if (!s.out.text) ok = false;
    s.out.size = s.out.text ? share_reserve : 0;
  }
  if (!ok) {
    if (!j->slot_of) j->slots = 0;
    free_column_job(j);
    return nullptr;
  }
  // The user names in listing order, here on this thread: a UID without a
  // name is warned about once, where the one-thread printer would.
  try {
    for (int i = 0; i < n; i++) {
      const local_proc* p = procs[i];
      if (p->state == 0) continue;
      for (const local_file* f = p->files; f; f = f->next) {
        if (!file_is_listed(f, rule)) continue;
        const char* user = uid_to_login(p->uid, nullptr);
        j->users.try_emplace(p->uid, user);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    free_column_job(j);
    return nullptr;
  }
  return j;
}

int column_job_slots(const column_job* j) { return j->slots; }

void measure_column_share(column_job* j, int worker) {
  column_job::slot& s = j->slot_of[worker];
  int begin = static_cast<int>(static_cast<long long>(j->n) * worker / j->slots);
  int end = static_cast<int>(static_cast<long long>(j->n) * (worker + 1) / j->slots);
  for (int i = begin; i < end; i++) {
    const local_proc* p = j->procs[i];
    if (p->state == 0) continue;
    const char* user = nullptr;
    int lines = 0;
    for (const local_file* f = p->files; f; f = f->next) {
      if (!file_is_listed(f, j->rule)) continue;
      if (!user) user = user_text(j, p->uid);
      measure_line(s.widths, p, f, user, s.flags);
      lines++;
    }
    j->lines[i] = lines;
  }
}

bool join_column_widths(column_job* j) {
  column_layout& w = columns;
  for (int i = 0; i < j->slots; i++) {
    const column_layout& m = j->slot_of[i].widths;
    for (auto field : {&column_layout::cmd_w, &column_layout::pid_w, &column_layout::tid_w,
                       &column_layout::ppid_w, &column_layout::pgid_w, &column_layout::user_w,
                       &column_layout::fd_w, &column_layout::type_w, &column_layout::flags_w,
                       &column_layout::dev_w, &column_layout::size_w, &column_layout::nlink_w,
                       &column_layout::node_w, &column_layout::container_w})
      if (m.*field > w.*field) w.*field = m.*field;
    if (m.tid_column) w.tid_column = true;
  }
  long long at = 0;
  for (int i = 0; i < j->n; i++) {
    j->first_line[i] = at;
    at += j->lines[i];
  }
  j->first_line[j->n] = at;
  j->total_lines = at;
  columns.print_pass = 1;
  if (at == 0) return false;
  print_header();
  columns.headers_printed++;
  return at >= parallel_lines_min;
}

bool next_column_round(column_job* j) {
  j->round_begin = j->round_end;
  if (j->round_begin >= j->total_lines) return false;
  long long end = j->round_begin + share_lines * j->slots;
  j->round_end = end < j->total_lines ? end : j->total_lines;
  for (int i = 0; i < j->slots; i++) {
    j->slot_of[i].out.len = 0;
    j->slot_of[i].out.text[0] = '\0';
  }
  return true;
}

void format_column_share(column_job* j, int worker) {
  column_job::slot& mine = j->slot_of[worker];
  long long span = j->round_end - j->round_begin;
  long long begin = j->round_begin + span * worker / j->slots;
  long long end = j->round_begin + span * (worker + 1) / j->slots;
  if (begin >= end) return;
  // The process holding line begin, and that line's place among its listed
  // files.
  const long long* at = std::upper_bound(j->first_line, j->first_line + j->n + 1, begin) - 1;
  int i = static_cast<int>(at - j->first_line);
  long long skip = begin - *at;
  long long left = end - begin;
  for (; left > 0 && i < j->n; i++, skip = 0) {
    if (j->lines[i] == 0) continue;
    const local_proc* p = j->procs[i];
    const char* user = user_text(j, p->uid);
    for (const local_file* f = p->files; f && left > 0; f = f->next) {
      if (!file_is_listed(f, j->rule)) continue;
      if (skip > 0) {
        skip--;
        continue;
      }
      append_line(&mine.out, columns, p, f, user, mine.flags);
      left--;
    }
  }
}

void write_column_round(const column_job* j) {
  for (int i = 0; i < j->slots; i++) {
    const text_buffer& out = j->slot_of[i].out;
    if (out.len) fwrite(out.text, 1, out.len, stdout);
  }
}

int finish_column_job(column_job* j) {
  int listed = 0;
  for (int i = 0; i < j->n; i++)
    if (j->lines[i]) listed++;
  free_column_job(j);
  return listed;
}

}  // namespace vexa
