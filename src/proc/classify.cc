// File classification: turns the stat of an open file (and, for a
// descriptor, the lstat of its /proc link) into the fields of its record.
#include <string.h>
#include <sys/stat.h>

#include "fs/fs.h"
#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"
#include "proc/proc.h"
#include "select/select.h"

namespace vexa {

namespace {

// The access character from the owner bits of a descriptor's link.
char access_char(const struct stat* lst, int lst_valid) {
  // Callers that have no link to describe, such as those for the cwd or a mapped file, pass a null
  // lst and get a blank.
  if (!lst || !(lst_valid & stat_valid_mode) || !S_ISLNK(lst->st_mode)) return ' ';
  bool r = lst->st_mode & S_IRUSR;
  bool w = lst->st_mode & S_IWUSR;
  if (r && !w) return 'r';
  if (w && !r) return 'w';
  // Both bits set or both clear end here, so an O_PATH descriptor, to which link_mode gives
  // neither bit, also shows 'u'.
  return 'u';
}

// The NFS mount holding the file, found by device and mount-point prefix.
const mount_entry* nfs_mount_of(const local_file* f, const char* name) {
  if (!f->dev_def || !name) return nullptr;
  for (const mount_entry* m = read_mounts(); m; m = m->next) {
    if (m->node_type != ntype::nfs || !(m->valid & stat_valid_dev)) continue;
    if (m->device != f->dev || m->mount_point_len <= 0) continue;
    if (strncmp(m->mount_point, name, m->mount_point_len) == 0) return m;
  }
  return nullptr;
}

// Fills in the offset or the size, never both. Character, block and fifo files have no size to
// fall back on. For a regular file of 10000 bytes read up to 4096, list_offset gives offset 4096
// and otherwise the size is 10000.
void set_size_or_offset(local_file* f, const struct stat* st, int st_valid, const struct stat* lst,
                        int lst_valid) {
  // The link's st_size carries the file position: apply_fdinfo stores it there, and clears
  // stat_valid_size when no position was read.
  bool have_offset = lst && (lst_valid & stat_valid_size) && offset_source != offset_origin::none;
  ntype nt = f->node_type;
  if (nt == ntype::character || nt == ntype::fifo || nt == ntype::block) {
    if (!opt.list_size && have_offset) {
      f->offset = static_cast<uint64_t>(lst->st_size);
      f->off_def = 1;
    }
  } else if (opt.list_offset) {
    if (have_offset) {
      f->offset = static_cast<uint64_t>(lst->st_size);
      f->off_def = 1;
    }
  } else if (st_valid & stat_valid_size) {
    f->size = static_cast<uint64_t>(st->st_size);
    f->sz_def = 1;
  }
}

void set_type_text(local_file* f, const struct stat* st, int st_valid) {
  const char* text = nullptr;
  if (!(st_valid & stat_valid_mode)) {
    text = "unknown";
  } else {
    switch (st->st_mode & S_IFMT) {
      case S_IFDIR: text = "DIR"; break;
      case S_IFIFO: text = "FIFO"; break;
      case S_IFCHR: text = "CHR"; break;
      case S_IFREG: text = "REG"; break;
      case S_IFLNK: text = "LINK"; break;
      case S_IFBLK: text = "BLK"; break;
      default:
        if (f->node_type == ntype::anon_inode) text = "a_inode";
    }
  }
  // A format without a name is shown as four octal digits of the bits above the permissions, so a
  // mode of 0 gives "0000".
  if (text)
    snprintf(f->type, sizeof f->type, "%s", text);
  else
    snprintf(f->type, sizeof f->type, "%04o", static_cast<unsigned>((st->st_mode & S_IFMT) >> 12));
}

// Shows the file under buf's text (a named file's path when one was
// matched by device and inode), or under name; NFS files get their
// server's name after it.
void set_name(local_file* f, int32_t pid, name_buffer buf, const char* name,
              const mount_entry* mount) {
  if (!buf.text) {
    set_nm(f, pid, name);
    return;
  }
  if (!buf.text[0] && name) snprintf(buf.text, buf.size, "%s", name);
  if (f->node_type == ntype::nfs && mount && mount->device_name) {
    size_t room = 0;
    char* end = name_buf_end(buf, &room);
    // The + 1 makes space for the terminating NUL, as room is taken to count characters only; a
    // longer server name is cut.
    if (end && room > 0) snprintf(end, room + 1, " (%s)", mount->device_name);
  }
  if (buf.text[0]) set_nm(f, pid, buf.text);
}

}  // namespace

// The order of steps matters: the device is stored before the NFS lookup, device and inode before
// the lock lookup, and the final node_type before the size, type text and name. Fields of st and
// lst are read only under their validity bits, as a failed stat leaves just some of them filled.
void classify_file(const local_proc* p, local_file* f, name_buffer buf, const char* name,
                   const char* path, const struct stat* st, int st_valid, const struct stat* lst,
                   int lst_valid) {
  f->access = access_char(lst, lst_valid);
  if (st_valid & stat_valid_mode) {
    switch (st->st_mode & S_IFMT) {
      case S_IFCHR: f->node_type = ntype::character; break;
      case S_IFBLK: f->node_type = ntype::block; break;
      case S_IFIFO: f->node_type = ntype::fifo; break;
      // Sockets leave here with only their access set; identify_socket has to do the rest.
      case S_IFSOCK: identify_socket(p, f, buf, name, path, st, st_valid, lst, lst_valid); return;
      case 0:
        if (name && strcmp(name, "anon_inode") == 0) f->node_type = ntype::anon_inode;
        break;
    }
  }
  // Other files then keep just access and node type, with no name or selection flag added.
  if (selection.inet_only) return;
  if (st_valid & stat_valid_dev) {
    f->dev = static_cast<uint64_t>(st->st_dev);
    f->dev_def = 1;
  }
  // This copy keeps the type from before the NFS lookup; later steps read f->node_type again.
  ntype nt = f->node_type;
  if ((nt == ntype::character || nt == ntype::block) && (st_valid & stat_valid_rdev)) {
    f->rdev = static_cast<uint64_t>(st->st_rdev);
    f->rdev_def = 1;
  }
  const mount_entry* mount = nullptr;
  if (nt == ntype::other && nfs_mounts) {
    mount = nfs_mount_of(f, name);
    if (mount) f->node_type = ntype::nfs;
  }
  if (st_valid & stat_valid_inode) {
    f->inode = static_cast<uint64_t>(st->st_ino);
    f->inode_kind = inode_number;
  }
  if (f->dev_def && f->inode_kind == inode_number && p) {
    // Only descriptors come with an lst, so other files are looked up without a path.
    char lock = find_lock(p->pid, f->dev, f->inode, lst ? path : nullptr);
    if (lock) f->lock = lock;
  }
  set_size_or_offset(f, st, st_valid, lst, lst_valid);
  if (opt.list_nlink && (st_valid & stat_valid_nlink)) {
    f->nlink = static_cast<long>(st->st_nlink);
    f->nlink_def = 1;
    // A threshold of 0 turns the test off; with 2, a file with one link is selected and one with
    // two is not.
    if (opt.nlink_threshold && f->nlink < opt.nlink_threshold) f->sel_flags |= sel_nlink;
  }
  set_type_text(f, st, st_valid);
  if (f->node_type == ntype::nfs && opt.nfs) f->sel_flags |= sel_nfs;
  // Must run before set_name, which prefers text already in buf over name.
  if (search_files && match_named_file(f, buf, match_kind::device_inode_or_fs, name, mount))
    f->sel_flags |= sel_name;
  set_name(f, p ? p->pid : -1, buf, name, mount);
}

}  // namespace vexa
