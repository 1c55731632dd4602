// Per-process file collection: the process record, then its cwd, root
// directory, program text, memory-mapped files and descriptors, each read
// from /proc, stat'ed and classified. Every failed read becomes a record
// whose name addition says what failed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fs/fs.h"
#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"
#include "proc/proc.h"
#include "select/select.h"

namespace vexa {

namespace {

constexpr int line_size = 4096;
constexpr int saved_maps_step = 10;

// The one-thread collector's context, for callers that have none.
collect_context own_context = {};

bool warnings_off() { return opt.no_warnings || opt.terse; }

// Starts a file record of p in the collector's table, tested against the
// -d list.
local_file* start_file(collect_context& cx, const local_proc* p, const char* name, int num) {
  local_file* f = alloc_lfile(*cx.records, p, name, num);
  f->sel_flags |= fd_selection_bit(name, num);
  return f;
}

// Links f to p unless it is excluded, marking what the link locates.
void link_file(collect_context& cx, local_proc* p, local_file* f) {
  if (link_lfile(*cx.records, p, f)) mark_located(f);
}

void link_if_selected(collect_context& cx, local_proc* p, local_file* f) {
  if (f && f->sel_flags) link_file(cx, p, f);
}

void add_text(local_file* f, int32_t pid, const char* text) {
  add_name_addition(f, pid, text, strlen(text));
}

// Adds "(what: error text)", formatted, as a name addition of f.
[[gnu::format(printf, 3, 4)]] void add_error(local_file* f, int32_t pid, const char* format, ...) {
  char text[collect_link_size];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  add_text(f, pid, text);
}

// classify_file of f, with the name composed in the collector's buffer.
void classify(collect_context& cx, const local_proc* p, local_file* f, const char* name,
              const char* path, const struct stat* st, int st_valid, const struct stat* lst,
              int lst_valid) {
  classify_file(p, f, cx.records->name, name, path, st, st_valid, lst, lst_valid);
}

// stat or lstat of path (name relative to dir_fd: the same file); for a
// file on a mount that can block (guarded), through the guard on path, on
// the lane of that mount: once a call on it has timed out, later ones fail
// at once. When the guarded call fails, the device of the file's mount
// (mount, when it is known and its mount list tells the device) stands in;
// never the device of another mount. Returns the validity; *err gets errno.
int stat_entry(int dir_fd, const char* name, const char* path, struct stat* st, bool follow,
               bool guarded, int64_t lane, int32_t mount, int* err) {
  if (!guarded) {
    if (fstatat(dir_fd, name, st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) return stat_valid_all;
  } else {
    int rc = follow ? guarded_stat_on(lane, path, st) : guarded_lstat_on(lane, path, st);
    if (rc == 0) return stat_valid_all;
  }
  *err = errno != 0 ? errno : EIO;
  memset(st, 0, sizeof *st);
  uint64_t device;
  if (guarded && mount >= 0 && mount_device(mount, &device)) {
    st->st_dev = device;
    return stat_valid_dev;
  }
  return 0;
}

// Where the file behind a /proc link (cwd, root, exe) is, without asking
// its file system: statx that takes the attributes the kernel holds (a
// network or FUSE file system is not asked to refresh them) gives the
// mount's ID. True with *mount set, and, for a mount that cannot block,
// *st filled and *local set (its attributes are then the file's own, as a
// local file system keeps them), and *inode the file's inode number (which
// never changes); false with errno when the file is gone or
// not to be seen, and false with errno 0 when the kernel cannot tell.
bool locate_link(const char* path, struct stat* st, int32_t* mount, bool* local, uint64_t* inode) {
  struct statx sx;
  *local = false;
  if (statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    if (errno != ENOENT && errno != EACCES && errno != EPERM && errno != ESRCH) errno = 0;
    return false;
  }
  errno = 0;
  if (!(sx.stx_mask & STATX_MNT_ID) || sx.stx_mnt_id > INT32_MAX) return false;
  *mount = static_cast<int32_t>(sx.stx_mnt_id);
  *inode = sx.stx_ino;
  if (mount_id_can_block(*mount) || (sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS)
    return true;
  memset(st, 0, sizeof *st);
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = sx.stx_ino;
  st->st_mode = sx.stx_mode;
  st->st_nlink = sx.stx_nlink;
  st->st_uid = sx.stx_uid;
  st->st_gid = sx.stx_gid;
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  st->st_blksize = sx.stx_blksize;
  st->st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  *local = true;
  return true;
}

// Whether (dev, inode) was mapped before in this call; records it if not.
bool seen_mapping(collect_context& cx, int32_t pid, uint64_t dev, uint64_t inode) {
  for (int i = 0; i < cx.saved_count; i++)
    if (cx.saved_maps[i].dev == dev && cx.saved_maps[i].inode == inode) return true;
  grow_table(cx.saved_maps, cx.saved_capacity, static_cast<size_t>(cx.saved_count) + 1,
             saved_maps_step, [pid](size_t, size_t bytes) {
               no_space("%s: can't allocate %d bytes for saved maps, PID %d\n", progname,
                        static_cast<int>(bytes), pid);
             });
  cx.saved_maps[cx.saved_count++] = {dev, inode};
  return false;
}

bool named_only_drops_file(bool socket, uint64_t dev, uint64_t inode);

// The cwd, root directory or program text.
void collect_special(collect_context& cx, local_proc* p, const char* dir, int dir_len,
                     const char* link, const char* fd_name, const char* exempt_type) {
  bool is_text = strcmp(fd_name, "txt") == 0;
  path_buffer& entry_path = cx.entry_path;
  char* link_text = cx.link_text;
  build_path(dir, dir_len, &entry_path, link);
  local_file* f = start_file(cx, p, fd_name, -1);
  struct stat st;
  memset(&st, 0, sizeof st);
  if (read_link_text(entry_path.text, link_text, collect_link_size, nullptr) < 0) {
    int err = errno;
    if (warnings_off()) return;
    if (!(is_text && err == ENOENT && p->uid == 0))
      add_error(f, p->pid, "(readlink: %s)", strerror(err));
    classify(cx, p, f, entry_path.text, entry_path.text, &st, 0, nullptr, 0);
    link_if_selected(cx, p, f);
    return;
  }
  if (exempt_list && check_exempt(link_text, exempt_type, f, p->pid, nullptr)) {
    link_if_selected(cx, p, f);
    return;
  }
  int err = 0;
  int valid = 0;
  // The link text names the file in the process's namespace, but a
  // detached mount's files read as paths of the mount below: the mount is
  // told by the link itself. What cannot be placed is taken to be on a
  // mount that can block.
  int32_t mount = unknown_mount;
  bool local = false;
  uint64_t inode = 0, device;
  if (locate_link(entry_path.text, &st, &mount, &local, &inode)) {
    if (local) valid = stat_valid_all;
    // With named files as the only selection, the mount's device and the
    // inode tell, without a call, that a file on a mount that can block is
    // none of them.
    if (!local && selection.flags == sel_name && search_files && !exempt_list &&
        mount_device(mount, &device) && named_only_drops_file(false, device, inode))
      return;
  } else if (errno != 0) {
    err = errno;
    memset(&st, 0, sizeof st);
  }
  if (!valid && err == 0)
    valid = stat_entry(AT_FDCWD, entry_path.text, entry_path.text, &st, true, true,
                       mount_lane(mount), mount, &err);
  if (err != 0 && !warnings_off()) add_error(f, p->pid, "(stat: %s)", strerror(err));
  classify(cx, p, f, link_text, entry_path.text, &st, valid, nullptr, 0);
  link_if_selected(cx, p, f);
  if (is_text && valid) {
    cx.text_stat = st;
    cx.text_valid = valid;
  }
}

// A stat record made up from a map line: a regular file with its device
// and inode.
int made_up_record(struct stat* st, uint64_t dev, uint64_t inode) {
  memset(st, 0, sizeof *st);
  st->st_dev = dev;
  st->st_ino = inode;
  st->st_mode = S_IFREG;
  return stat_valid_dev | stat_valid_inode | stat_valid_mode;
}

// Name additions telling how the file now at a mapped path differs.
void describe_replaced(local_file* f, int32_t pid, const struct stat* st, uint64_t dev,
                       uint64_t inode) {
  char text[128];
  bool same_dev = static_cast<uint64_t>(st->st_dev) == dev;
  bool same_inode = static_cast<uint64_t>(st->st_ino) == inode;
  if (same_dev) {
    snprintf(text, sizeof text, "(path inode=%" PRIu64 ")", static_cast<uint64_t>(st->st_ino));
    add_text(f, pid, text);
    return;
  }
  snprintf(text, sizeof text, "(path dev=%d,%d%s", static_cast<int>(major(st->st_dev)),
           static_cast<int>(minor(st->st_dev)), same_inode ? ")" : ",");
  add_text(f, pid, text);
  if (!same_inode) {
    snprintf(text, sizeof text, "inode=%" PRIu64 ")", static_cast<uint64_t>(st->st_ino));
    add_text(f, pid, text);
  }
}

// One line of the maps file.
void collect_mapping(collect_context& cx, local_proc* p, char* line) {
  static const int exempt_path[] = {6};
  char** fields;
  int n = split_fields(line, ":", exempt_path, 1, &fields);
  if (n < 7 || !*fields[6]) return;
  char* path = fields[6];
  size_t len = strlen(path);
  bool deleted = false;
  if (len > 10 && strcmp(path + len - 10, " (deleted)") == 0) {
    path[len - 10] = '\0';
    deleted = true;
  }
  uint64_t dev, inode;
  if (!hex_device(fields[3], fields[4], &dev) || !number_u64(fields[5], &inode)) return;
  if (dev == 0 && inode == 0) return;
  if ((cx.text_valid & (stat_valid_dev | stat_valid_inode)) ==
          (stat_valid_dev | stat_valid_inode) &&
      static_cast<uint64_t>(cx.text_stat.st_dev) == dev &&
      static_cast<uint64_t>(cx.text_stat.st_ino) == inode)
    return;
  if (seen_mapping(cx, p->pid, dev, inode)) return;

  local_file* f = start_file(cx, p, "mem", -1);
  exempt_fs* exempt = nullptr;
  struct stat st;
  int err = 0;
  int valid = 0;
  if (!(exempt_list && check_exempt(path, nullptr, nullptr, p->pid, &exempt))) {
    // The stat walks the path in the process's own view of the file tree:
    // every mount on the way counts, and the mount of the mapped file itself
    // by its device.
    const char* seen = as_process_sees(path);
    int32_t via = blocking_mount_of(cx.space, path);
    bool guarded = via != no_mount || device_can_block(dev);
    int64_t lane = via != no_mount ? mount_lane(via) : device_lane(dev);
    valid = stat_entry(AT_FDCWD, seen, seen, &st, true, guarded, lane, no_mount, &err);
  }
  if (valid && static_cast<uint64_t>(st.st_dev) == dev &&
      static_cast<uint64_t>(st.st_ino) == inode) {
    classify(cx, p, f, path, path, &st, valid, nullptr, 0);
    link_if_selected(cx, p, f);
    return;
  }
  if (valid) {
    if (deleted)
      f = start_file(cx, p, "DEL", -1);
    else if (!warnings_off())
      describe_replaced(f, p->pid, &st, dev, inode);
    valid = made_up_record(&st, dev, inode);
    classify(cx, p, f, path, path, &st, valid, nullptr, 0);
    link_if_selected(cx, p, f);
    return;
  }
  valid = made_up_record(&st, dev, inode);
  if (deleted) f = start_file(cx, p, "DEL", -1);
  if (exempt) {
    f->dev = dev;
    f->dev_def = 1;
    f->inode = inode;
    f->inode_kind = inode_number;
    set_nm(f, p->pid, path);
    snprintf(f->type, sizeof f->type, "%s", deleted ? "UNKNdel" : "UNKNmem");
    add_exempt_note(f, p->pid, exempt);
    link_if_selected(cx, p, f);
    return;
  }
  if (!deleted && !warnings_off()) add_error(f, p->pid, "(stat: %s)", strerror(err));
  classify(cx, p, f, path, path, &st, valid, nullptr, 0);
  link_if_selected(cx, p, f);
}

void collect_mappings(collect_context& cx, local_proc* p, const char* dir, int dir_len) {
  build_path(dir, dir_len, &cx.entry_path, "maps");
  FILE* maps = open_proc_stream(cx.entry_path.text, "r", &cx.maps_stream, false);
  if (!maps) return;
  cx.saved_count = 0;
  char line[line_size];
  while (fgets(line, sizeof line, maps)) {
    size_t len = strlen(line);
    if (len == sizeof line - 1 && line[len - 1] != '\n') {
      // A line longer than the buffer: its path would be cut, and its rest
      // must not be read as a line of its own. A line that fills the buffer
      // exactly is whole when its newline or the end of the file follows.
      int c = fgetc(maps);
      if (c != EOF && c != '\n') {
        while ((c = fgetc(maps)) != EOF && c != '\n') {
        }
        continue;
      }
    }
    collect_mapping(cx, p, line);
  }
  fclose(maps);
}

// The inode of a socket link's rest "[N]"; false when it is not that form.
bool socket_link_inode(const char* rest, uint64_t* inode) {
  if (!rest || rest[0] != '[') return false;
  char* end;
  errno = 0;
  unsigned long long v = strtoull(rest + 1, &end, 10);
  if (end == rest + 1 || *end != ']' || end[1] || errno) return false;
  *inode = v;
  return true;
}

// With only sockets wanted, whether a descriptor can be dropped on its link
// text alone, before its stat calls. A text that is neither a path nor a
// socket's names a pipe, an anonymous inode or a namespace: never a socket.
// When neither -U nor a named file can select a socket, only an Internet
// socket can be listed, so a path is dropped too (the one path that stats as
// a socket, a socket node held by an O_PATH descriptor, carries a file
// system's inode, not a socket's), and so is a socket the UNIX table holds.
bool sockets_only_drops(const char* link, const char* rest) {
  bool socket = strcmp(link, "socket") == 0;
  if (link[0] != '/' && !socket) return true;
  if ((selection.flags & sel_unix) || opt.unix_only || search_files) return false;
  if (!socket) return true;
  uint64_t inode;
  if (!socket_link_inode(rest, &inode)) return false;
  return find_process_unix(inode) != nullptr;
}

// With named files as the only selection and without exempt file systems,
// a descriptor is listed only when its target matches a named file by
// device and inode or a named file system by device, or when it is a UNIX
// socket whose bound node matches a named file by device and inode or whose
// bound path (the link text "socket" when unbound) is a named file's name.
// The target's device and inode (and whether it is a socket) and the UNIX
// table tell, so the readlink, lstat and fdinfo read are spent only on
// descriptors that may be listed.
bool named_only_drops_file(bool socket, uint64_t dev, uint64_t inode) {
  if (!socket) return !named_file_may_match(dev, inode);
  const uxsin* r = find_process_unix(inode);
  if (!r) return true;
  uint64_t node_dev, node_inode, rdev;
  if (unix_socket_node(r, &node_dev, &node_inode, &rdev) &&
      named_file_may_match(node_dev, node_inode))
    return false;
  return !named_path_may_match(r->path ? r->path : "socket");
}

// The same from one stat of the descriptor's target.
bool named_only_drops(const collect_context& cx, const char* name) {
  struct stat st;
  if (fstatat(cx.fd_dir_fd, name, &st, 0) != 0) return true;
  return named_only_drops_file(S_ISSOCK(st.st_mode), static_cast<uint64_t>(st.st_dev),
                               static_cast<uint64_t>(st.st_ino));
}

// Reads the descriptor's fdinfo file; returns the mask of what was read.
int fetch_fdinfo(collect_context& cx, const char* name, fd_info* info, int fdinfo_dir_len) {
  errno = 0;
  int mask = cx.fdinfo_dir_fd >= 0 ? read_fdinfo_at(cx.fdinfo_dir_fd, name, info) : -1;
  if (mask < 0) {
    build_path(cx.fdinfo_dir_path.text, fdinfo_dir_len, &cx.fdinfo_path, name);
    mask = read_fdinfo(cx.fdinfo_path.text, info);
  }
  if (mask == 0 && (errno == EMFILE || errno == ENFILE)) {
    build_path(cx.fdinfo_dir_path.text, fdinfo_dir_len, &cx.fdinfo_path, name);
    note_open_failure(cx.fdinfo_path.text, errno);
  }
  return mask;
}

// The mode the kernel gives a descriptor's /proc link, from the file's open
// flags: read and write bits by the access mode; an O_PATH descriptor and
// access mode 3 (neither read nor write) get neither.
mode_t link_mode(unsigned long flags) {
  mode_t mode = S_IFLNK;
  if (flags & O_PATH) return mode;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: mode |= S_IRUSR | S_IXUSR; break;
    case O_WRONLY: mode |= S_IWUSR | S_IXUSR; break;
    case O_RDWR: mode |= S_IRUSR | S_IWUSR | S_IXUSR; break;
  }
  return mode;
}

// Puts what the descriptor's fdinfo told into the link record and file.
void apply_fdinfo(int mask, const fd_info& info, struct stat* lst, int* lst_valid,
                  local_file* file) {
  if (mask & fdinfo_pos) {
    lst->st_size = static_cast<off_t>(info.pos);
    *lst_valid |= stat_valid_size;
  } else {
    *lst_valid &= ~stat_valid_size;
  }
  if ((mask & fdinfo_flags) && opt.show_file_flags) {
    file->file_flags = info.flags;
    file->flags_def = 1;
  }
}

// Whether the stat of a descriptor whose link text is link can block, and
// the mount that can (*via, when known). The fdinfo's mount ID names the
// file's mount without touching it; a link that is no path (a socket, pipe
// or anonymous inode) is on a mount of the kernel's own. Without a mount ID
// the link text is placed among the mount points.
bool descriptor_can_block(const collect_context& cx, const char* link, int info_mask,
                          const fd_info& info, int32_t* via) {
  *via = no_mount;
  if (link[0] != '/') return false;
  if (info_mask & fdinfo_mnt_id) {
    *via = info.mnt_id;
    return mount_id_can_block(info.mnt_id);
  }
  *via = blocking_mount_of(cx.space, link);
  return *via != no_mount;
}

// The named-files-only shortcut of a pass: off, on with its one stat per
// descriptor made directly, or on with each descriptor's mount looked up
// first (when some mount on the machine can block).
enum class named_shortcut { off, direct, checked };

// One entry of the fd directory.
void collect_descriptor(collect_context& cx, local_proc* p, const char* name, int32_t num,
                        int fd_dir_len, int fdinfo_dir_len, named_shortcut named_only) {
  path_buffer& entry_path = cx.entry_path;
  char* link_text = cx.link_text;
  int fd_dir_fd = cx.fd_dir_fd;
  fd_info info = {};
  int info_mask = 0;
  bool info_read = false;
  if (named_only == named_shortcut::checked) {
    // The shortcut's stat is made only for a file on a mount that cannot
    // block; any other descriptor takes the whole road below.
    // On a mount whose files all carry its device, the fdinfo's inode
    // completes what the stat would tell.
    info_mask = fetch_fdinfo(cx, name, &info, fdinfo_dir_len);
    info_read = true;
    if ((info_mask & fdinfo_mnt_id) && !mount_id_can_block(info.mnt_id)) {
      uint64_t dev;
      bool sockets;
      bool drop = (info_mask & fdinfo_ino) && local_mount_device(info.mnt_id, &dev, &sockets)
                      ? named_only_drops_file(sockets, dev, info.ino)
                      : named_only_drops(cx, name);
      if (drop) return;
    } else if ((info_mask & (fdinfo_mnt_id | fdinfo_ino)) == (fdinfo_mnt_id | fdinfo_ino)) {
      // On a mount that can block whose files carry its device, the device
      // and the fdinfo's inode tell as much as its stat would, without
      // asking the file system: a local named file beside a hung mount
      // costs no time-out.
      uint64_t dev;
      if (mount_device(info.mnt_id, &dev) && named_only_drops_file(false, dev, info.ino)) return;
    }
  } else if (named_only == named_shortcut::direct && named_only_drops(cx, name)) {
    return;
  }
  build_path(cx.fd_dir_path.text, fd_dir_len, &entry_path, name);
  local_file* f = start_file(cx, p, nullptr, num);
  char* rest = nullptr;
  struct stat st, lst;
  memset(&st, 0, sizeof st);
  memset(&lst, 0, sizeof lst);
  int st_valid = 0, lst_valid = 0;
  bool have_link = read_link_text_at(fd_dir_fd, name, link_text, collect_link_size, &rest) >= 0;
  if (!have_link) {
    int err = errno;
    // Without its link the descriptor has no stat either, so it cannot be
    // a socket: with only sockets wanted it is dropped before its fdinfo.
    if (warnings_off() || cx.sockets_only) return;
    add_error(f, p->pid, "(readlink: %s)", strerror(err));
  } else {
    if (exempt_list && check_exempt(link_text, "UNKNfd", f, p->pid, nullptr)) {
      // Only a record that is listed has its offset read.
      if (f->sel_flags && offset_source == offset_origin::fdinfo_pos) {
        int pos_valid = 0;
        int mask = fetch_fdinfo(cx, name, &info, fdinfo_dir_len);
        apply_fdinfo(mask, info, &lst, &pos_valid, f);
        if ((pos_valid & stat_valid_size) && opt.list_offset) {
          f->offset = static_cast<uint64_t>(lst.st_size);
          f->off_def = 1;
        }
      }
      link_if_selected(cx, p, f);
      return;
    }
    if (cx.sockets_only && sockets_only_drops(link_text, rest)) return;
    // A path's fdinfo is read before its stat, to tell where the file is.
    if (!info_read && link_text[0] == '/') {
      info_mask = fetch_fdinfo(cx, name, &info, fdinfo_dir_len);
      info_read = true;
    }
    int32_t via;
    bool guarded = descriptor_can_block(cx, link_text, info_mask, info, &via);
    // The target's stat first: a descriptor that sockets_only drops needs
    // no lstat.
    int lst_err = 0, st_err = 0;
    int64_t lane = mount_lane(via);
    st_valid = stat_entry(fd_dir_fd, name, entry_path.text, &st, true, guarded, lane, via, &st_err);
    // What the fdinfo file told stands in for a stat that failed: the inode
    // number, beside the mount's device.
    if (guarded && !(st_valid & stat_valid_inode) && (info_mask & fdinfo_ino)) {
      st.st_ino = static_cast<ino_t>(info.ino);
      st_valid |= stat_valid_inode;
    }
    if (cx.sockets_only && !((st_valid & stat_valid_mode) && S_ISSOCK(st.st_mode))) return;
    // The link's mode is known from the fdinfo flags, which are read anyway
    // for the offset; the lstat is then needless (its size is replaced by
    // the fdinfo position).
    if (!info_read && offset_source == offset_origin::fdinfo_pos) {
      info_mask = fetch_fdinfo(cx, name, &info, fdinfo_dir_len);
      info_read = true;
    }
    if (info_mask & fdinfo_flags) {
      lst.st_mode = link_mode(info.flags);
      lst_valid = stat_valid_mode;
    } else {
      lst_valid = stat_entry(fd_dir_fd, name, entry_path.text, &lst, false, guarded, lane, no_mount,
                             &lst_err);
    }
    if (!warnings_off()) {
      // "lstat: %s)" has no opening parenthesis: that is the fixed text.
      if (lst_err != 0) add_error(f, p->pid, "lstat: %s)", strerror(lst_err));
      if (st_err != 0) add_error(f, p->pid, "(stat: %s)", strerror(st_err));
    }
  }
  if (offset_source == offset_origin::fdinfo_pos) {
    if (!info_read) info_mask = fetch_fdinfo(cx, name, &info, fdinfo_dir_len);
    apply_fdinfo(info_mask, info, &lst, &lst_valid, f);
  }
  classify(cx, p, f, have_link ? link_text : entry_path.text, entry_path.text, &st, st_valid, &lst,
           lst_valid);
  if (f->node_type == ntype::anon_inode && rest && *rest) set_nm(f, p->pid, rest);
  link_if_selected(cx, p, f);
}

// Returns the number of descriptors, -1 when the fd directory won't open.
int collect_descriptors(collect_context& cx, local_proc* p, const char* dir, int dir_len) {
  path_buffer& fd_dir_path = cx.fd_dir_path;
  path_buffer& fdinfo_dir_path = cx.fdinfo_dir_path;
  int fd_dir_len = build_path(dir, dir_len, &fd_dir_path, "fd/");
  // The fdinfo files tell each descriptor's mount, whatever the offsets
  // come from.
  int fdinfo_dir_len = build_path(dir, dir_len, &fdinfo_dir_path, "fdinfo/");
  fd_dir_path.text[fd_dir_len - 1] = '\0';
  DIR* fds = opendir(fd_dir_path.text);
  if (!fds) {
    int err = errno;
    note_open_failure(fd_dir_path.text, err);
    if (!warnings_off()) {
      char text[collect_link_size];
      snprintf(text, sizeof text, "%s (opendir: %s)", fd_dir_path.text, strerror(err));
      local_file* f = start_file(cx, p, "NOFD", -1);
      add_name_addition(f, p->pid, text, strlen(text));
      link_file(cx, p, f);
    }
    return -1;
  }
  fd_dir_path.text[fd_dir_len - 1] = '/';
  cx.fd_dir_fd = dirfd(fds);
  fdinfo_dir_path.text[fdinfo_dir_len - 1] = '\0';
  cx.fdinfo_dir_fd = open(fdinfo_dir_path.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cx.fdinfo_dir_fd < 0) note_open_failure(fdinfo_dir_path.text, errno);
  fdinfo_dir_path.text[fdinfo_dir_len - 1] = '/';
  // Where no mount of any namespace can block, the shortcut's stat is made
  // at once, as the stat of a descriptor's target is answered from memory
  // or a local disk.
  named_shortcut named_only = named_shortcut::off;
  if (selection.flags == sel_name && search_files && !exempt_list)
    named_only = blocking_mount_anywhere() ? named_shortcut::checked : named_shortcut::direct;
  int count = 0;
  while (struct dirent* e = readdir(fds)) {
    int32_t num;
    int digits;
    if (!parse_digits(e->d_name, &num, &digits) || digits == 0) continue;
    count++;
    collect_descriptor(cx, p, e->d_name, num, fd_dir_len, fdinfo_dir_len, named_only);
  }
  if (cx.fdinfo_dir_fd >= 0) close(cx.fdinfo_dir_fd);
  cx.fdinfo_dir_fd = -1;
  closedir(fds);
  cx.fd_dir_fd = -1;
  return count;
}

}  // namespace

int collect_process_files(collect_context& cx, const char* dir_path, int dir_len, const char* cmd,
                          uint32_t uid, int32_t pid, int32_t ppid, int32_t pgid, int32_t tid) {
  uint16_t state = 0, sel = 0;
  if (test_process_ids(pid, pgid, uid, &state, &sel, tid)) return 1;
  if (test_command(cmd, &state, &sel)) return 1;
  // The container is known before the record is made, as it may select
  // the process; the other extras are read only for a process recorded.
  proc_extra* extra = nullptr;
  if (opt.process_extras) {
    extra = new_proc_extra();
    collect_cgroup_identity(cx, dir_path, dir_len, extra);
  }
  if (test_container(extra ? &extra->container : nullptr, &state, &sel)) {
    free_proc_extra(extra);
    return 1;
  }
  cx.sockets_only = shortcut.sockets_only;
  if (shortcut.per_process) cx.sockets_only = !(sel & process_level_bits);
  local_proc* p = alloc_lproc(*cx.records, pid, pgid, ppid, uid, cmd, state, sel);
  p->tid = tid;
  p->extra = extra;
  // The container options need the cgroup alone; --json shows the rest.
  if (extra && opt.json) collect_identity(cx, dir_path, dir_len, extra);
  cx.text_valid = 0;
  // Its sockets are described from its network namespace, and the paths it
  // reports (map lines, link texts) are stat'ed as it sees them.
  set_collected_process(dir_path, dir_len);
  cx.space = mount_space_of(dir_path, dir_len);
  if (!cx.sockets_only) {
    collect_special(cx, p, dir_path, dir_len, "cwd", " cwd", "UNKNcwd");
    collect_special(cx, p, dir_path, dir_len, "root", " rtd", "UNKNrtd");
    collect_special(cx, p, dir_path, dir_len, "exe", "txt", "UNKNtxt");
    collect_mappings(cx, p, dir_path, dir_len);
  }
  int fd_count = collect_descriptors(cx, p, dir_path, dir_len);
  if (extra) extra->fd_count = fd_count;
  return 0;
}

int collect_process_files(record_table& t, const char* dir_path, int dir_len, const char* cmd,
                          uint32_t uid, int32_t pid, int32_t ppid, int32_t pgid, int32_t tid) {
  start_name_buffer(t);
  own_context.records = &t;
  return collect_process_files(own_context, dir_path, dir_len, cmd, uid, pid, ppid, pgid, tid);
}

}  // namespace vexa
