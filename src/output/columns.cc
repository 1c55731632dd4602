// Column output: the measuring and printing passes over one process's
// files, the header line, each column's text, terse output and the
// rendering of open flags, and the 64-bit number formats they use.
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// The printer's buffers, kept from line to line: the text behind
// file_flags_text and the line being composed (written with one call once
// NAME is reached). Used by the one printer of a pass, as the layout is.
struct print_buffers {
  char* flags;
  size_t flags_size;
  size_t flags_len;
  text_buffer line;
};
print_buffers bufs = {nullptr, 0, 0, {nullptr, 0, 0}};

void flags_append(const char* text) {
  size_t n = strlen(text);
  grow_buffer(bufs.flags, bufs.flags_size, bufs.flags_len + n + 1, 64, [](size_t want, size_t) {
    no_space("%s: no space (%d) for print flags\n", progname, static_cast<int>(want));
  });
  memcpy(bufs.flags + bufs.flags_len, text, n + 1);
  bufs.flags_len += n;
}

void flags_append_hex(const char* sep, unsigned long value) {
  char num[32];
  snprintf(num, sizeof(num), "0x%lx", value);
  flags_append(sep);
  flags_append(num);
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

void compose_line(const local_proc* p, const local_file* f, line_texts* t) {
  t->cmd = (p->cmd && *p->cmd) ? p->cmd : "(unknown)";
  t->user = uid_to_login(p->uid, nullptr);
  t->mode = (f->lock != ' ' && f->access == ' ') ? '-' : f->access;
  size_t fd_len = 0;
  for (const char* c = f->fd; *c && fd_len < sizeof(t->fd) - 1; c++) t->fd[fd_len++] = *c;
  if (fd_len < sizeof(t->fd) - 1) t->fd[fd_len++] = t->mode;
  if (fd_len < sizeof(t->fd) - 1) t->fd[fd_len++] = f->lock;
  t->fd[fd_len] = '\0';
  t->flags = "";
  if (opt.show_file_flags && f->flags_def && (opt.flags_hex || f->file_flags))
    t->flags = file_flags_text(f->file_flags);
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

void measure_line(const local_proc* p, const local_file* f) {
  line_texts t;
  compose_line(p, f, &t);
  char num[32];
  widen(&columns.cmd_w, cmd_measure(t.cmd));
  widen(&columns.pid_w, snprintf(num, sizeof(num), "%d", p->pid));
  if (opt.show_container) {
    char id[short_id_len + 1];
    widen(&columns.container_w, safe_width(container_text(p, id, sizeof id), safe_blank));
  }
  if (p->tid) {
    columns.tid_column = true;
    widen(&columns.tid_w, snprintf(num, sizeof(num), "%d", p->tid));
  }
  if (opt.show_ppid) widen(&columns.ppid_w, snprintf(num, sizeof(num), "%d", p->ppid));
  if (opt.show_pgid) widen(&columns.pgid_w, snprintf(num, sizeof(num), "%d", p->pgid));
  widen(&columns.user_w, static_cast<int>(strlen(t.user)));
  widen(&columns.fd_w, static_cast<int>(strlen(t.fd)));
  widen(&columns.type_w, static_cast<int>(strlen(f->type)));
  if (opt.show_file_flags) widen(&columns.flags_w, static_cast<int>(strlen(t.flags)));
  widen(&columns.dev_w, static_cast<int>(strlen(t.dev_text)));
  widen(&columns.size_w, static_cast<int>(strlen(t.size)));
  if (opt.list_nlink) widen(&columns.nlink_w, static_cast<int>(strlen(t.nlink)));
  widen(&columns.node_w, static_cast<int>(strlen(t.node_text)));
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

void print_line(const local_proc* p, const local_file* f) {
  line_texts t;
  compose_line(p, f, &t);
  text_buffer* b = &bufs.line;
  b->len = 0;
  fixed_append(b, t.cmd, columns.cmd_w, safe_blank);
  put_number(b, p->pid, columns.pid_w);
  if (opt.show_container) {
    // Right-aligned like the other columns; a name's odd bytes escaped.
    char id[short_id_len + 1];
    const char* text = container_text(p, id, sizeof id);
    text_append_char(b, ' ');
    int pad = columns.container_w - safe_width(text, safe_blank);
    if (pad > 0) append_blanks(b, static_cast<size_t>(pad));
    safe_append(b, text, safe_blank);
  }
  if (columns.tid_column) {
    if (p->tid) {
      put_number(b, p->tid, columns.tid_w);
    } else {
      text_append_char(b, ' ');
      put_padded(b, "", columns.tid_w);
    }
  }
  if (opt.show_ppid) put_number(b, p->ppid, columns.ppid_w);
  if (opt.show_pgid) put_number(b, p->pgid, columns.pgid_w);
  text_append_char(b, ' ');
  put_right(b, t.user, columns.user_w);
  text_append_char(b, ' ');
  put_right(b, f->fd, columns.fd_w - 2);
  text_append_char(b, t.mode);
  text_append_char(b, f->lock);
  text_append_char(b, ' ');
  put_right(b, f->type, columns.type_w);
  if (opt.show_file_flags) {
    text_append_char(b, ' ');
    put_right(b, t.flags, columns.flags_w);
  }
  text_append_char(b, ' ');
  put_right(b, t.dev_text, columns.dev_w);
  text_append_char(b, ' ');
  if (t.size_numeric)
    put_formatted(b, formats.size_width, columns.size_w, static_cast<unsigned long long>(f->size));
  else
    put_right(b, t.size, columns.size_w);
  if (opt.list_nlink) {
    text_append_char(b, ' ');
    put_padded(b, t.nlink, columns.nlink_w);
  }
  text_append_char(b, ' ');
  put_right(b, t.node_text, columns.node_w);
  text_append_char(b, ' ');
  fwrite(b->text, 1, b->len, stdout);
  print_name_column(f, true);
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

const char* file_flags_text(unsigned long flags) {
  bufs.flags_len = 0;
  flags_append("");
  const char* sep = "";
  if (opt.flags_hex) {
    flags_append_hex(sep, flags);
  } else if (flags) {
    unsigned long rest = flags;
    for (const flag_name& f : file_flag_names) {
      if (rest == 0) break;
      if (!(rest & f.bits)) continue;
      flags_append(sep);
      flags_append(f.name);
      rest &= ~f.bits;
      sep = ",";
    }
    if (rest) flags_append_hex(sep, rest);
  }
  // A second flags word has no source on this system; it is always zero.
  if (opt.flags_hex) flags_append_hex(";", 0);
  return bufs.flags;
}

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
  if (columns.print_pass == 0) {
    measure_line(p, f);
    return;
  }
  if (columns.headers_printed == 0) {
    print_header();
    columns.headers_printed++;
  }
  print_line(p, f);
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

}  // namespace vexa
