// Field output: every value an identifier character, the value and the
// field terminator; a process set precedes the file sets of its listed
// files.
#include <cstdio>
#include <cstring>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

// Drives the program-readable listing from one table that pairs each identifier with a selected
// flag and the setting it needs. Selecting a field sets its flag and may also change the shared
// options in opt or the terminator, so selection has to come before printing. The print functions
// then consult both the flags and opt, and leave out a value that the process or file record marks
// as undefined. Fields end through one helper, so a changed terminator applies to later output at
// once.
field_list field_output = {
    {
        {'a', false, "access: r = read; w = write; u = read/write", field_sets::none},
        {'c', false, "command name", field_sets::none},
        {'C', false, "file struct share count", field_sets::none},
        {'d', false, "device character code", field_sets::none},
        {'D', false, "major/minor device number as 0x<hex>", field_sets::none},
        {'f', false, "file descriptor", field_sets::none},
        {'F', false, "file struct address as 0x<hex>", field_sets::none},
        {'G', false, "file flaGs", field_sets::flags_hex},
        {'i', false, "inode number", field_sets::none},
        {'k', false, "link count", field_sets::nlink},
        {'K', false, "task ID (TID)", field_sets::none},
        {'l', false, "lock: r/R = read; w/W = write; u = read/write", field_sets::none},
        {'L', false, "login name", field_sets::none},
        {'m', true, "marker between repeated output", field_sets::none},
        {'n', false, "comment, name, Internet addresses", field_sets::none},
        {'N', false, "file struct node ID as 0x<hex>", field_sets::none},
        {'o', false, "file offset as 0t<dec> or 0x<hex>", field_sets::none},
        {'p', true, "process ID (PID)", field_sets::none},
        {'g', false, "process group ID (PGID)", field_sets::pgid},
        {'P', false, "protocol name", field_sets::none},
        {'r', false, "raw device number as 0x<hex>", field_sets::none},
        {'R', false, "paRent PID", field_sets::ppid},
        {'s', false, "file size", field_sets::none},
        {'S', false, "stream module and device names", field_sets::none},
        {'t', false, "file type", field_sets::none},
        {'T', false, "TCP/TPI info", field_sets::tcp_info},
        {'u', false, "user ID (UID)", field_sets::none},
        {'z', false, "zone name", field_sets::none},
        {'Z', false, "security context", field_sets::none},
        {'0', false, "(zero) use NUL field terminator instead of NL", field_sets::nul},
    },
    '\n'};

namespace {

// The row of an identifier, or none.
field_row* find_field(char id) {
  // The comparison is case-sensitive: 'g' and 'G' are different rows. The returned pointer refers
  // to the shared table itself, so a caller can change the selection through it.
  for (field_row& r : field_output.rows)
    if (r.id == id) return &r;
  return nullptr;
}

// Only turns settings on; deselecting a row does not undo them.
void switch_on(const field_row& r) {
  switch (r.setting) {
    case field_sets::flags_hex:
      opt.show_file_flags = true;
      opt.flags_hex = true;
      break;
    case field_sets::nlink: opt.list_nlink = true; break;
    case field_sets::pgid: opt.show_pgid = true; break;
    case field_sets::ppid: opt.show_ppid = true; break;
    case field_sets::tcp_info:
      // Assigns rather than adds, so an earlier choice of TCP details is replaced by queues plus
      // state.
      opt.tcp_info = settings::tcp_info_queues | settings::tcp_info_state;
      break;
    case field_sets::nul: field_output.terminator = '\0'; break;
    case field_sets::none: break;
  }
}

// putchar can write a NUL terminator, which a "%s" format would treat as the end of its text.
void end_field() { putchar(field_output.terminator); }

// Prints a text field with its leading blanks removed, unless that leaves
// nothing. Returns whether it printed.
bool text_field(char id, const char* text) {
  if (!text) return false;
  while (*text == ' ') text++;
  // A text of blanks alone yields no field: "  cwd" under 'f' prints "fcwd", but "   " prints
  // nothing and returns false.
  if (!*text) return false;
  printf("%c%s", id, text);
  end_field();
  return true;
}

}  // namespace

// An unknown identifier returns false and leaves the table and options unchanged.
bool select_field(char id) {
  field_row* r = find_field(id);
  if (!r) return false;
  r->selected = true;
  switch_on(*r);
  return true;
}

void select_default_fields() {
  for (field_row& r : field_output.rows) {
    // These four take effect only when named explicitly. Including '0' here would switch the
    // terminator to NUL for every default listing.
    if (r.id == 'Z' || r.id == 'z' || r.id == 'r' || r.id == '0') continue;
    r.selected = true;
    switch_on(r);
  }
  opt.flags_hex = true;
}

bool field_selected(char id) {
  const field_row* r = find_field(id);
  return r && r->selected;
}

void reset_fields() {
  // Restores the table's initial selection. Options already set in opt by switch_on are not
  // touched.
  for (field_row& r : field_output.rows) r.selected = (r.id == 'm' || r.id == 'p');
  field_output.terminator = '\n';
}

void print_process_set(const local_proc* p) {
  // Printed without consulting the selection, so every process set starts with its PID.
  printf("p%d", p->pid);
  end_field();
  if (field_selected('K') && p->tid != 0) {
    printf("K%d", p->tid);
    end_field();
  }
  // Needs both the flag and the option; select_field sets the two together through switch_on.
  if (field_selected('g') && opt.show_pgid) {
    printf("g%d", p->pgid);
    end_field();
  }
  if (field_selected('R') && opt.show_ppid) {
    printf("R%d", p->ppid);
    end_field();
  }
  if (field_selected('c')) {
    putchar('c');
    safe_print(p->cmd && *p->cmd ? p->cmd : "(unknown)", stdout, 0);
    end_field();
  }
  if (field_selected('u')) {
    printf("u%u", p->uid);
    end_field();
  }
  if (field_selected('L')) {
    // Starts as a failure, so the login field appears only if the lookup clears it.
    int err = 1;
    const char* login = uid_to_login(p->uid, &err);
    if (err == 0) {
      printf("L%s", login);
      end_field();
    }
  }
  // With NUL terminators a newline closes the set instead: PID 12 and command sh give "p12", NUL,
  // "csh", NUL, newline.
  if (field_output.terminator == '\0') putchar('\n');
}

bool print_file_set(const local_file* f) {
  bool any = false;
  char buf[64];
  if (field_selected('f')) {
    // The column text of 10000 and above keeps only the last three digits;
    // the field carries the whole number so programs can tell them apart.
    if (f->fd_num >= 10000) {
      printf("f%d", f->fd_num);
      end_field();
      any = true;
    } else {
      any |= text_field('f', f->fd);
    }
  }
  if (field_selected('a')) {
    // The character goes out as stored, so a blank access still produces a field.
    printf("a%c", f->access);
    end_field();
    any = true;
  }
  if (field_selected('l')) {
    printf("l%c", f->lock);
    end_field();
    any = true;
  }
  if (field_selected('t')) any |= text_field('t', f->type);
  // Without flags_hex, a flags value of zero is left out; with it, zero is printed too.
  if (field_selected('G') && opt.show_file_flags && f->flags_def &&
      (opt.flags_hex || f->file_flags)) {
    printf("G%s", file_flags_text(f->file_flags));
    end_field();
    any = true;
  }
  if (field_selected('d')) any |= text_field('d', f->dev_ch);
  if (field_selected('D') && f->dev_def) {
    // The casts keep just the low 32 bits, so a sign-extended or wider number prints at most eight
    // hex digits.
    printf("D0x%lx", static_cast<unsigned long>(static_cast<uint32_t>(f->dev)));
    end_field();
    any = true;
  }
  if (field_selected('r') && f->rdev_def) {
    printf("r0x%lx", static_cast<unsigned long>(static_cast<uint32_t>(f->rdev)));
    end_field();
    any = true;
  }
  if (field_selected('s') && f->sz_def) {
    putchar('s');
    print_number(formats.size, static_cast<unsigned long long>(f->size));
    end_field();
    any = true;
  }
  if (field_selected('o') && f->off_def) {
    printf("o%s", offset_text(f->offset, buf, sizeof(buf)));
    end_field();
    any = true;
  }
  // The inode and protocol fields exclude each other, because both depend on the one inode_kind
  // value.
  if (field_selected('i') && f->inode_kind == inode_number) {
    putchar('i');
    print_number(formats.inode, static_cast<unsigned long long>(f->inode));
    end_field();
    any = true;
  }
  if (field_selected('k') && f->nlink_def) {
    printf("k%ld", f->nlink);
    end_field();
    any = true;
  }
  if (field_selected('P') && f->inode_kind == inode_proto) any |= text_field('P', f->iproto);
  if (field_selected('n')) {
    putchar('n');
    print_name_column(f, false);
    end_field();
    any = true;
  }
  if (field_selected('T') && f->tcp_tpi.kind >= 0) {
    // The state has a name only for TCP; the -T setting may ask for neither
    // piece, and then no 'T' field is printed.
    const tcp_tpi_info& t = f->tcp_tpi;
    bool state = (opt.tcp_info & settings::tcp_info_state) && t.kind == proto_tcp;
    bool queues = (opt.tcp_info & settings::tcp_info_queues) && (t.rq_def || t.sq_def);
    // Returns nothing used here, so the two conditions above decide whether the set counts as
    // non-empty.
    print_tcp_state_info(f, false);
    if (state || queues) any = true;
  }
  // Skipped for an empty set, which would otherwise leave a stray blank line.
  if (field_output.terminator == '\0' && any) putchar('\n');
  return any;
}

// JSON takes precedence over field output. A null marker becomes a bare 'm' in field output and
// "=======" in the plain listing.
void print_marker_line(const char* marker) {
  if (opt.json) {
    print_json_marker(marker);
  } else if (opt.fields) {
    putchar('m');
    if (marker) fputs(marker, stdout);
    end_field();
    if (field_output.terminator != '\n') putchar('\n');
  } else {
    fputs(marker ? marker : "=======", stdout);
    putchar('\n');
  }
}

}  // namespace vexa
