// The mount table: /proc/mounts read once per run into a list of
// mount_entry records, each with the status of its mount point taken
// through the guarded stat, so that a hung file server cannot block us
// (directly when every mount is of a local type that cannot block). A
// mount point that a call could block on is not asked at all when vexa's
// own mountinfo gives the device its stat would report: a hung mount then
// costs nothing until a question about one of its files is asked.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

int nfs_mounts = 0;

namespace {

// The run's mount list, with one owner: read whole by the first call of
// read_mounts (the thread that prepares the first pass, before any worker
// starts), read-only from then on, so that workers read it without a lock;
// released only by reset_mounts (tests, between runs).
struct mount_list {
  mount_entry* head = nullptr;  // newest entry first
  bool read = false;
  stream_buffer stream = {};  // the mount list's stream buffer
};
mount_list mounts;

constexpr int mount_line_size = 4096;

bool is_nfs_type(const char* type) {
  return !strcasecmp(type, "nfs") || !strcasecmp(type, "nfs3") || !strcasecmp(type, "nfs4");
}

// Automounter placeholders name their daemon in the device field, as in
// "host:(pid1234)"; pseudo file systems without files of their own are
// left out as well.
bool is_skipped_mount(const char* device_name, const char* type) {
  const char* colon = strchr(device_name, ':');
  if (colon && !strncasecmp(colon + 1, "(pid", 4)) return true;
  return !strcasecmp(type, "autofs") || !strcasecmp(type, "pipefs") || !strcasecmp(type, "sockfs");
}

const exempt_fs* find_exempt(const char* mount_point) {
  for (const exempt_fs* e = exempt_list; e; e = e->next)
    if (!strcmp(e->path, mount_point)) return e;
  return nullptr;
}

mount_entry* find_mount(const char* mount_point, int len) {
  for (mount_entry* m = mounts.head; m; m = m->next)
    if (m->mount_point_len == len && !strcmp(m->mount_point, mount_point)) return m;
  return nullptr;
}

void warn_incomplete() {
  if (!opt.no_warnings) fprintf(stderr, "      Output information may be incomplete.\n");
}

void no_space_for_device(const char* device_name) {
  begin_fatal();
  fprintf(stderr, "%s: can't allocate space for: ", progname);
  safe_print_fixed(device_name, stderr, safe_nl);
  exit_program(1);
}

// Whether the mount point is one that a call could block on, with the
// device its mountinfo line gives for it.
bool listed_device(const char* mount_point, uint64_t* device) {
  return mount_point[0] == '/' && path_can_block(nullptr, mount_point) &&
         mount_point_device(mount_point, device);
}

// Sets device_path (and device_file_mode) of a filled entry from its
// device name. A device path on a mount that can block is taken as it is,
// and not stat'ed: only a name given for it would ask about it.
void set_device_path(mount_entry* m, const exempt_fs* exempt) {
  m->device_file_mode = 0;
  if ((exempt && exempt->plus) || m->device_name[0] != '/' ||
      path_can_block(nullptr, m->device_name)) {
    m->device_path = dup_string(m->device_name, nullptr);
    if (!m->device_path) no_space_for_device(m->device_name);
    return;
  }
  char* resolved = Readlink(m->device_name);
  if (!resolved) {
    m->device_path = nullptr;
    return;
  }
  if (resolved == m->device_name) {
    resolved = dup_string(m->device_name, nullptr);
    if (!resolved) no_space_for_device(m->device_name);
  }
  m->device_path = resolved;
  struct stat st;
  if (!exempt && guarded_stat(resolved, &st) == 0) m->device_file_mode = st.st_mode;
}

// The work on one line of the mount list. Takes ownership of nothing; the
// fields point into the caller's line buffer.
void enter_mount_line(char* line) {
  char** fields = nullptr;
  if (split_fields(line, nullptr, nullptr, 0, &fields) < 3) return;
  const char* type = fields[2];
  char* device_name = unescape_octal(fields[0]);
  char* mount_point = unescape_octal(fields[1]);
  if (!device_name || !mount_point || is_skipped_mount(device_name, type)) {
    free(device_name);
    free(mount_point);
    return;
  }
  const exempt_fs* exempt = find_exempt(mount_point);
  // The kernel's mount points hold no symbolic link: one whose device the
  // mount list gives needs no resolution either.
  uint64_t device = 0;
  bool listed = !exempt && listed_device(mount_point, &device);
  if (!listed && (!exempt || !exempt->plus)) {
    char* resolved = Readlink(mount_point);
    if (!resolved) {
      warn_incomplete();
      free(device_name);
      free(mount_point);
      return;
    }
    if (resolved != mount_point) {
      free(mount_point);
      mount_point = resolved;
    }
  }
  int len = static_cast<int>(strlen(mount_point));
  bool nfs = is_nfs_type(type);
  mount_entry* existing = mount_point[0] == '/' ? find_mount(mount_point, len) : nullptr;
  // Only an NFS root mounted over a local one replaces the first entry.
  if (mount_point[0] != '/' ||
      (existing && !(len == 1 && nfs && existing->node_type != ntype::nfs))) {
    free(device_name);
    free(mount_point);
    return;
  }

  struct stat st;
  int valid = listed ? stat_valid_dev : 0;
  if (!exempt && !listed) {
    if (guarded_stat(mount_point, &st) == 0) {
      valid = stat_valid_all;
    } else {
      if (!opt.no_warnings) {
        fprintf(stderr, "%s: WARNING: can't stat() ", progname);
        safe_print(type, stderr, 0);
        fputs(" file system ", stderr);
        safe_print(mount_point, stderr, safe_nl);
        warn_incomplete();
      }
    }
  }
  if (!valid) {
    if (supplement_mode() == supplement_kind::read && opt.mount_supp_path) {
      if (find_supplement_device(mount_point, &device)) {
        valid = stat_valid_dev;
        fprintf(stderr, "%s: assuming dev=%#lx for %s from %s\n", progname,
                static_cast<unsigned long>(device), mount_point, opt.mount_supp_path);
      }
    } else if (!exempt) {
      free(device_name);
      free(mount_point);
      return;
    }
  }

  mount_entry* m = existing;
  if (m) {
    free(m->mount_point);
    free(m->device_name);
    free(m->device_path);
  } else {
    m = static_cast<mount_entry*>(calloc(1, sizeof(mount_entry)));
    if (!m) no_space_for(mount_point, "%s: can't allocate mounts struct for: ", progname);
    m->next = mounts.head;
    mounts.head = m;
  }
  m->mount_point = mount_point;
  m->mount_point_len = len;
  m->valid = valid;
  m->device = (valid & stat_valid_dev) ? (valid == stat_valid_all ? st.st_dev : device) : 0;
  m->raw_device = (valid & stat_valid_rdev) ? st.st_rdev : 0;
  m->inode = (valid & stat_valid_inode) ? st.st_ino : 0;
  m->mode = (valid & stat_valid_mode) ? st.st_mode : 0;
  m->node_type = nfs ? ntype::nfs : ntype::other;
  if (nfs && nfs_mounts < 2) nfs_mounts = 2;
  if (supplement_mode() == supplement_kind::write) write_supplement_line(m);
  m->device_name = device_name;
  set_device_path(m, exempt);
}

// After a line that filled the buffer without its newline: true when the
// line was whole all the same (its newline or the end of the list comes
// next); otherwise reads the rest of the line, so that its tail is not
// taken for a line of its own, and returns false.
bool line_ended(FILE* stream) {
  int c = getc(stream);
  if (c == EOF || c == '\n') return true;
  while ((c = getc(stream)) != EOF && c != '\n') {
  }
  return false;
}

// In-kernel and local disk file systems: a stat or readlink of their mount
// points, or of a path through them, is answered from memory and cannot
// wait on a server or a user-space daemon. Everything else (NFS, FUSE,
// overlay, autofs, any type not known to be local) may block.
bool is_local_type(const char* type, size_t len) {
  char name[64];
  if (len >= sizeof name) return false;
  memcpy(name, type, len);
  name[len] = '\0';
  return !type_can_block(name);
}

// True when the third field of a mount line names a local type.
bool local_mount_line(const char* line) {
  const char* p = line;
  for (int field = 0; field < 2; field++) {
    while (*p == ' ' || *p == '\t') p++;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
  }
  while (*p == ' ' || *p == '\t') p++;
  const char* type = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
  return is_local_type(type, static_cast<size_t>(p - type));
}

// Lines of the mount list kept until the whole list has been read.
struct held_lines {
  char* text;
  size_t used;
  size_t size;
};

bool hold_line(held_lines* h, const char* line, size_t n) {
  if (h->used + n + 1 > h->size) {
    size_t size = h->size ? h->size * 2 : 8192;
    while (size < h->used + n + 1) size *= 2;
    void* grown = realloc(h->text, size);
    if (!grown) return false;
    h->text = static_cast<char*>(grown);
    h->size = size;
  }
  memcpy(h->text + h->used, line, n + 1);
  h->used += n + 1;
  return true;
}

void enter_held_lines(held_lines* h) {
  char line[mount_line_size];
  for (size_t pos = 0; pos < h->used;) {
    size_t n = strlen(h->text + pos);
    memcpy(line, h->text + pos, n + 1);
    enter_mount_line(line);
    pos += n + 1;
  }
  h->used = 0;
}

// The mount points of the held lines of types that can block, but for
// those whose device the mount list gives, are stat'ed all at once, each on
// its mount's lane, before the lines are entered one by one: hung mounts
// then cost one time-out together, and their entries fail at once.
void probe_held_lines(const held_lines* h) {
  std::vector<char*> points;
  std::vector<int64_t> lanes;
  char line[mount_line_size];
  for (size_t pos = 0; pos < h->used;) {
    size_t n = strlen(h->text + pos);
    memcpy(line, h->text + pos, n + 1);
    pos += n + 1;
    if (local_mount_line(line)) continue;
    char** fields = nullptr;
    if (split_fields(line, nullptr, nullptr, 0, &fields) < 3) continue;
    char* point = unescape_octal(fields[1]);
    if (!point) continue;
    uint64_t device;
    if (point[0] != '/' || find_exempt(point) || listed_device(point, &device)) {
      free(point);
      continue;
    }
    lanes.push_back(path_lane_of(nullptr, point));
    points.push_back(point);
  }
  probe_lanes(static_cast<int>(points.size()), lanes.data(), points.data());
  for (char* p : points) free(p);
}

}  // namespace

// The list is read whole before any mount point is examined. When every
// mount in it is of a local type, no call on a mount point or a device path
// can block, so those calls are made directly instead of through the
// guard's child (a fork and two pipe round trips per call); as soon as one
// mount of another type shows, every line goes through the guard, after
// the mount points that can block have been probed together.
mount_entry* read_mounts_from(const char* path) {
  if (mounts.read) return mounts.head;
  FILE* stream = open_proc_stream(path, "r", &mounts.stream, true);
  char line[mount_line_size];
  held_lines held = {};
  bool holding = true;
  bool all_local = true;
  while (fgets(line, sizeof line, stream)) {
    // A line longer than the buffer is left out whole: its cut head could
    // name another mount point or type.
    size_t n = strlen(line);
    bool whole = !(n == sizeof line - 1 && line[n - 1] != '\n' && !line_ended(stream));
    if (!whole || !local_mount_line(line)) all_local = false;
    if (!whole) continue;
    if (holding && !hold_line(&held, line, n)) {
      holding = false;
      if (!all_local) probe_held_lines(&held);
      enter_held_lines(&held);
    }
    if (!holding) enter_mount_line(line);
  }
  fclose(stream);
  if (holding) {
    if (all_local) {
      guard_direct_calls = true;
      enter_held_lines(&held);
      guard_direct_calls = false;
    } else {
      probe_held_lines(&held);
      enter_held_lines(&held);
    }
  }
  free(held.text);
  mounts.read = true;
  return mounts.head;
}

mount_entry* read_mounts() {
  if (mounts.read) return mounts.head;
  char path[64];
  snprintf(path, sizeof path, "%s/mounts", "/proc");
  return read_mounts_from(path);
}

void reset_mounts() {
  for (mount_entry* m = mounts.head; m;) {
    mount_entry* next = m->next;
    free(m->mount_point);
    free(m->device_name);
    free(m->device_path);
    free(m);
    m = next;
  }
  mounts.head = nullptr;
  mounts.read = false;
  nfs_mounts = 0;
}

char* unescape_octal(const char* text) {
  if (!text || !*text) return nullptr;
  size_t len = strlen(text);
  auto* out = static_cast<char*>(malloc(len + 1));
  if (!out)
    no_space("%s: can't allocate %d bytes for octal-escaping.\n", progname,
             static_cast<int>(len + 1));
  size_t j = 0;
  for (size_t i = 0; i < len;) {
    if (text[i] == '\\' && text[i + 1] >= '0' && text[i + 1] <= '7' && text[i + 2] >= '0' &&
        text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      out[j++] = static_cast<char>(value & 0xff);
      i += 4;
    } else {
      out[j++] = text[i++];
    }
  }
  out[j] = '\0';
  return out;
}

int path_hash(const char* text) {
  size_t len = text ? strlen(text) : 0;
  if (len == 0) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(text);
  if (len == 1) return b[0] & 0x7f;
  unsigned int h = 0;
  for (size_t i = 0; i + 1 < len; i++)
    h ^= (static_cast<unsigned int>(b[i]) * b[i + 1]) << ((3 * i) % 13);
  return static_cast<int>(h & 0x7f);
}

int is_readable(const char* path, bool report) {
  if (access(path, R_OK) == 0) return 1;
  if (report && !opt.no_warnings)
    fprintf(stderr, "%s: WARNING: access %s: %s\n", progname, path, strerror(errno));
  return 0;
}

}  // namespace vexa
