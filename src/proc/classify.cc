// File classification: turns the stat of an open file (and, for a
// descriptor, the lstat of its /proc link) into the fields of cur_file.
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
  if (!lst || !(lst_valid & stat_valid_mode) || !S_ISLNK(lst->st_mode)) return ' ';
  bool r = lst->st_mode & S_IRUSR;
  bool w = lst->st_mode & S_IWUSR;
  if (r && !w) return 'r';
  if (w && !r) return 'w';
  return 'u';
}

// The NFS mount holding the file, found by device and mount-point prefix.
const mount_entry* nfs_mount_of(const char* name) {
  if (!cur_file->dev_def || !name) return nullptr;
  for (const mount_entry* m = read_mounts(); m; m = m->next) {
    if (m->node_type != ntype_nfs || !(m->valid & stat_valid_dev)) continue;
    if (m->device != cur_file->dev || m->mount_point_len <= 0) continue;
    if (strncmp(m->mount_point, name, m->mount_point_len) == 0) return m;
  }
  return nullptr;
}

void set_size_or_offset(const struct stat* st, int st_valid, const struct stat* lst,
                        int lst_valid) {
  bool have_offset = lst && (lst_valid & stat_valid_size) && offset_source != offset_origin::none;
  int nt = cur_file->node_type;
  if (nt == ntype_char || nt == ntype_fifo || nt == ntype_block) {
    if (!opt.list_size && have_offset) {
      cur_file->offset = static_cast<uint64_t>(lst->st_size);
      cur_file->off_def = 1;
    }
  } else if (opt.list_offset) {
    if (have_offset) {
      cur_file->offset = static_cast<uint64_t>(lst->st_size);
      cur_file->off_def = 1;
    }
  } else if (st_valid & stat_valid_size) {
    cur_file->size = static_cast<uint64_t>(st->st_size);
    cur_file->sz_def = 1;
  }
}

void set_type_text(const struct stat* st, int st_valid) {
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
        if (cur_file->node_type == ntype_anon_inode) text = "a_inode";
    }
  }
  if (text)
    snprintf(cur_file->type, sizeof cur_file->type, "%s", text);
  else
    snprintf(cur_file->type, sizeof cur_file->type, "%04o",
             static_cast<unsigned>((st->st_mode & S_IFMT) >> 12));
}

// Shows the file under name_buf's text (a named file's path when one was
// matched by device and inode), or under name; NFS files get their
// server's name after it.
void set_name(const char* name, const mount_entry* mount) {
  if (!name_buf) {
    set_nm(name);
    return;
  }
  if (!name_buf[0] && name) snprintf(name_buf, name_buf_size, "%s", name);
  if (cur_file->node_type == ntype_nfs && mount && mount->device_name) {
    size_t room = 0;
    char* end = name_buf_end(&room);
    if (end && room > 0) snprintf(end, room + 1, " (%s)", mount->device_name);
  }
  if (name_buf[0]) set_nm(name_buf);
}

}  // namespace

void classify_file(const char* name, const char* path, const struct stat* st, int st_valid,
                   const struct stat* lst, int lst_valid) {
  cur_file->access = access_char(lst, lst_valid);
  if (st_valid & stat_valid_mode) {
    switch (st->st_mode & S_IFMT) {
      case S_IFCHR: cur_file->node_type = ntype_char; break;
      case S_IFBLK: cur_file->node_type = ntype_block; break;
      case S_IFIFO: cur_file->node_type = ntype_fifo; break;
      case S_IFSOCK: identify_socket(name, path, st, st_valid, lst, lst_valid); return;
      case 0:
        if (name && strcmp(name, "anon_inode") == 0) cur_file->node_type = ntype_anon_inode;
        break;
    }
  }
  if (inet_only) return;
  if (st_valid & stat_valid_dev) {
    cur_file->dev = static_cast<uint64_t>(st->st_dev);
    cur_file->dev_def = 1;
  }
  int nt = cur_file->node_type;
  if ((nt == ntype_char || nt == ntype_block) && (st_valid & stat_valid_rdev)) {
    cur_file->rdev = static_cast<uint64_t>(st->st_rdev);
    cur_file->rdev_def = 1;
  }
  const mount_entry* mount = nullptr;
  if (nt == ntype_other && nfs_mounts) {
    mount = nfs_mount_of(name);
    if (mount) cur_file->node_type = ntype_nfs;
  }
  if (st_valid & stat_valid_inode) {
    cur_file->inode = static_cast<uint64_t>(st->st_ino);
    cur_file->inode_kind = inode_number;
  }
  if (cur_file->dev_def && cur_file->inode_kind == inode_number && cur_proc) {
    char lock = find_lock(cur_proc->pid, cur_file->dev, cur_file->inode, lst ? path : nullptr);
    if (lock) cur_file->lock = lock;
  }
  set_size_or_offset(st, st_valid, lst, lst_valid);
  if (opt.list_nlink && (st_valid & stat_valid_nlink)) {
    cur_file->nlink = static_cast<long>(st->st_nlink);
    cur_file->nlink_def = 1;
    if (opt.nlink_threshold && cur_file->nlink < opt.nlink_threshold)
      cur_file->sel_flags |= sel_nlink;
  }
  set_type_text(st, st_valid);
  if (cur_file->node_type == ntype_nfs && opt.nfs) cur_file->sel_flags |= sel_nfs;
  if (search_files && match_named_file(match_kind::device_inode_or_fs, name, mount))
    cur_file->sel_flags |= sel_name;
  set_name(name, mount);
}

}  // namespace vexa
