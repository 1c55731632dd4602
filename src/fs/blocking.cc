// Which mounts can block: a stat of a file on NFS, FUSE, a network or
// cluster file system (or one of a type not known to be local) can wait for
// ever on a server or a daemon that has stopped answering. The mount lists
// of /proc/PID/mountinfo tell each mount's ID, device, mount point and type
// without touching any file system, so each file can be sent through the
// guard's child, or stat'ed directly, on its own: one such mount does not
// slow down the local files.
//
// Mount IDs and device numbers are unique machine-wide, so one table holds
// the mounts of every mount namespace read; mount points differ between
// namespaces, so each namespace keeps its own list of points that can
// block. The table is read again for every pass.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/fs.h"
#include "guard/guard.h"

namespace vexa {

struct blocking_point {
  std::string point;
  int32_t id;
};

struct mount_space {
  std::string ns;                               // the namespace's link text, "mnt:[N]"
  std::vector<blocking_point> blocking_points;  // the mounts that can block
  bool unknown = false;                         // its mount list could not be read
};

namespace {

constexpr int mountinfo_line_size = 8192;

// Mounts by ID, and devices, each with whether a call on it can block; a
// device counts as blocking when any mount of it can block.
struct mount_kind {
  bool blocks;
  bool exact_device;  // its files' st_dev is the mount's device, and it cannot block
  bool sockets;       // the kernel's mount of sockets
  bool device_known;  // its files' st_dev is the mount's device
  uint64_t device;
};
std::unordered_map<int32_t, mount_kind> id_kinds;
std::unordered_map<uint64_t, bool> device_blocks;
// A mount of each device that can block, for the device's lane.
std::unordered_map<uint64_t, int32_t> device_mounts;
// [0] is vexa's own namespace; the others as processes show them. The list
// is never destroyed, so the namespaces it holds stay reachable at exit
// (reset_mount_kinds frees them).
std::vector<mount_space*>& spaces = *new std::vector<mount_space*>;
bool kinds_read = false;
bool every_space_read = false;

// Collectors on several threads share the table and may each read a
// namespace into it; one lock keeps it whole. It is never held across a
// call on a file.
std::recursive_mutex kinds_lock;

// Types whose calls are answered from memory or from a local disk.
bool local_type(const char* type) {
  static const char* const local_types[] = {
      "proc",       "sysfs",     "tmpfs",   "devtmpfs",    "devpts",     "cgroup",  "cgroup2",
      "mqueue",     "hugetlbfs", "debugfs", "tracefs",     "securityfs", "pstore",  "bpf",
      "configfs",   "ramfs",     "nsfs",    "binfmt_misc", "efivarfs",   "fusectl", "selinuxfs",
      "rpc_pipefs", "pipefs",    "sockfs",  "ext2",        "ext3",       "ext4",    "xfs",
      "btrfs",      "vfat",      "msdos",   "exfat",       "ntfs",       "ntfs3",   "f2fs",
      "jfs",        "reiserfs",  "zfs",     "squashfs",    "iso9660",    "udf",     "erofs",
      "nilfs2",     "hfs",       "hfsplus", "bcachefs",    "zonefs",     "ubifs",   "jffs2",
      "romfs",      "cramfs",    "minix",   "qnx4",        "ufs"};
  for (const char* t : local_types)
    if (!strcasecmp(t, type)) return true;
  return false;
}

// The whole path lies below (or on) the mount point.
bool below(const char* path, const std::string& point) {
  size_t n = point.size();
  if (n == 1) return path[0] == '/';
  return strncmp(path, point.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The ID of the deepest mount that can block below which the path lies.
int32_t space_blocking_mount(const mount_space* s, const char* path) {
  int32_t id = s->unknown ? unknown_mount : no_mount;
  size_t deepest = 0;
  for (const blocking_point& b : s->blocking_points)
    if (b.point.size() > deepest && below(path, b.point)) {
      id = b.id;
      deepest = b.point.size();
    }
  return id;
}

bool space_can_block(const mount_space* s, const char* path) {
  return space_blocking_mount(s, path) != no_mount;
}

// The layer directories named in an overlay's super options; false when
// none is named.
bool overlay_layers(const char* options, std::vector<std::string>* layers) {
  std::string all(options);
  size_t at = 0;
  while (at <= all.size()) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    std::string option = all.substr(at, comma - at);
    at = comma + 1;
    size_t eq = option.find('=');
    if (eq == std::string::npos) continue;
    std::string key = option.substr(0, eq);
    if (key != "lowerdir" && key != "lowerdir+" && key != "upperdir" && key != "workdir" &&
        key != "datadir+")
      continue;
    std::string value = option.substr(eq + 1);
    size_t from = 0;
    while (from <= value.size()) {
      size_t colon = value.find(':', from);
      if (colon == std::string::npos) colon = value.size();
      if (colon > from) layers->push_back(value.substr(from, colon - from));
      from = colon + 1;
    }
  }
  return !layers->empty();
}

// Local types whose stat gives every file the device of its mount (not so
// btrfs subvolumes, or overlay files taken from a lower layer).
bool exact_device_type(const char* type) {
  static const char* const exact_types[] = {
      "ext2",       "ext3",      "ext4",   "xfs",      "tmpfs",   "devtmpfs",
      "devpts",     "proc",      "sysfs",  "ramfs",    "vfat",    "msdos",
      "exfat",      "mqueue",    "cgroup", "cgroup2",  "debugfs", "tracefs",
      "securityfs", "configfs",  "pstore", "bpf",      "nsfs",    "binfmt_misc",
      "efivarfs",   "hugetlbfs", "f2fs",   "squashfs", "iso9660", "erofs"};
  for (const char* t : exact_types)
    if (!strcasecmp(t, type)) return true;
  return false;
}

// exact: the type gives every file the device of its mount. Types that
// can block fill a file's device from its superblock, as the kernel's
// generic code does, all but an overlay (whose files may carry a layer's).
void enter_kind(int32_t id, uint64_t device, bool blocks, bool exact = false, bool sockets = false,
                bool overlay = false) {
  id_kinds[id] = {blocks, exact && !blocks, sockets, exact || (blocks && !overlay), device};
  auto [it, fresh] = device_blocks.emplace(device, blocks);
  if (!fresh && blocks) it->second = true;
  if (blocks) device_mounts.emplace(device, id);
}

// The work on one mountinfo line: "ID PARENT MAJ:MIN ROOT POINT OPTIONS
// [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS". An overlay is entered once the
// whole list is known (its layers are paths of other mounts).
struct pending_overlay {
  int32_t id;
  uint64_t device;
  std::string point;
  std::vector<std::string> layers;
};

void mount_kind_line(char* line, mount_space* s, std::vector<pending_overlay>* overlays) {
  constexpr int most_fields = 64;
  char* f[most_fields];
  int n = 0;
  char* save = nullptr;
  for (char* w = strtok_r(line, " \t\n", &save); w && n < most_fields;
       w = strtok_r(nullptr, " \t\n", &save))
    f[n++] = w;
  int dash = 6;
  while (dash < n && strcmp(f[dash], "-") != 0) dash++;
  if (n < 7 || dash + 1 >= n) return;
  char* end;
  long id = strtol(f[0], &end, 10);
  if (*end || id < 0) return;
  unsigned long maj = strtoul(f[2], &end, 10);
  if (*end != ':') return;
  unsigned long min = strtoul(end + 1, &end, 10);
  if (*end) return;
  uint64_t device = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
  char* point = unescape_octal(f[4]);
  if (!point) return;
  const char* type = f[dash + 1];
  bool blocks;
  if (!strcasecmp(type, "overlay")) {
    pending_overlay o = {static_cast<int32_t>(id), device, point, {}};
    char* options = dash + 3 < n ? unescape_octal(f[dash + 3]) : nullptr;
    bool named = options && overlay_layers(options, &o.layers);
    free(options);
    if (named) {
      overlays->push_back(o);
      free(point);
      return;
    }
    blocks = true;
  } else {
    blocks = !local_type(type);
  }
  enter_kind(static_cast<int32_t>(id), device, blocks, exact_device_type(type), false,
             !strcasecmp(type, "overlay"));
  if (blocks) s->blocking_points.push_back({point, static_cast<int32_t>(id)});
  free(point);
}

// Reads a mountinfo list into the table and the space; false when it
// cannot be opened.
bool read_space(const char* path, mount_space* s) {
  FILE* stream = fopen(path, "r");
  if (!stream) {
    note_open_failure(path, errno);
    return false;
  }
  char line[mountinfo_line_size];
  std::vector<pending_overlay> overlays;
  while (fgets(line, sizeof line, stream)) {
    size_t len = strlen(line);
    if (len == sizeof line - 1 && line[len - 1] != '\n') {
      // A line longer than the buffer: its mount cannot be known, and its
      // rest must not be read as a line of its own.
      int c;
      while ((c = getc(stream)) != EOF && c != '\n') {
      }
      s->unknown = true;
      continue;
    }
    mount_kind_line(line, s, &overlays);
  }
  fclose(stream);
  // An overlay can block when one of its layers lies on a mount that can.
  for (const pending_overlay& o : overlays) {
    bool blocks = false;
    for (const std::string& layer : o.layers) blocks |= space_can_block(s, layer.c_str());
    enter_kind(o.id, o.device, blocks, false, false, true);
    if (blocks) s->blocking_points.push_back({o.point, o.id});
  }
  return true;
}

// The kernel's own mounts that no mount list shows (those of pipes,
// sockets, anonymous inodes and shared memory) are learned from descriptors
// of each kind opened here: their fdinfo names the mount, fstat the device.
void learn_internal_mount(int fd, bool sockets = false) {
  if (fd < 0) return;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  FILE* f = fopen(path, "r");
  if (f) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
      long id;
      if (sscanf(line, "mnt_id: %ld", &id) == 1) {
        struct stat st;
        if (fstat(fd, &st) == 0)
          enter_kind(static_cast<int32_t>(id), st.st_dev, false, true, sockets);
        break;
      }
    }
    fclose(f);
  }
  close(fd);
}

void learn_internal_mounts() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) == 0) {
    close(p[1]);
    learn_internal_mount(p[0]);
  }
  learn_internal_mount(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), true);
  learn_internal_mount(eventfd(0, EFD_CLOEXEC));
  learn_internal_mount(memfd_create("vexa", MFD_CLOEXEC));
}

// Reads vexa's own namespace from the mount list at path; false when it
// cannot be opened.
bool read_own_space(const char* path) {
  kinds_read = true;
  auto* own = new mount_space;
  char ns[64];
  ssize_t n = readlink("/proc/self/ns/mnt", ns, sizeof ns);
  if (n > 0 && n < static_cast<ssize_t>(sizeof ns)) own->ns.assign(ns, static_cast<size_t>(n));
  bool ok = read_space(path, own);
  if (!ok) own->unknown = true;
  spaces.push_back(own);
  learn_internal_mounts();
  return ok;
}

void read_own_kinds() {
  if (!kinds_read) read_own_space("/proc/self/mountinfo");
}

}  // namespace

bool type_can_block(const char* type) { return !local_type(type); }

namespace {

// Guarded calls that name no lane take the one of the mount the path is on
// in vexa's own namespace.
int64_t own_path_lane(const char* path) { return path_lane_of(nullptr, path); }
const bool lanes_by_path = (path_lane = own_path_lane, true);

}  // namespace

const mount_space* mount_space_of(const char* dir, int dir_len) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  read_own_kinds();
  mount_space* own = spaces[0];
  if (!dir || own->ns.empty()) return own;
  char path[4200];
  if (dir_len < 0 || static_cast<size_t>(dir_len) + 16 > sizeof path) return own;
  memcpy(path, dir, static_cast<size_t>(dir_len));
  memcpy(path + dir_len, "ns/mnt", 7);
  char ns[64];
  ssize_t n = readlink(path, ns, sizeof ns);
  if (n <= 0 || n == sizeof ns) return own;
  if (static_cast<size_t>(n) == own->ns.size() && !memcmp(ns, own->ns.data(), own->ns.size()))
    return own;
  std::string name(ns, static_cast<size_t>(n));
  for (mount_space* s : spaces)
    if (s->ns == name) return s;
  auto* s = new mount_space;
  s->ns = name;
  memcpy(path + dir_len, "mountinfo", 10);
  if (!read_space(path, s)) s->unknown = true;
  spaces.push_back(s);
  return s;
}

// Reads the mount list of every mount namespace a process of the machine
// is in. A descriptor can be on a mount of a namespace its process is not
// in (one opened before an unshare, or passed over a socket); mount IDs are
// unique machine-wide, so the namespace holding it tells its kind.
static void read_every_space() {
  every_space_read = true;
  DIR* proc = opendir("/proc");
  if (!proc) {
    note_open_failure("/proc", errno);
    return;
  }
  char dir[64];
  while (struct dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    int n = snprintf(dir, sizeof dir, "/proc/%s/", e->d_name);
    if (n > 0 && n < static_cast<int>(sizeof dir)) mount_space_of(dir, n);
  }
  closedir(proc);
}

bool mount_id_can_block(int32_t mnt_id) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  read_own_kinds();
  auto it = id_kinds.find(mnt_id);
  if (it == id_kinds.end() && !every_space_read) {
    read_every_space();
    it = id_kinds.find(mnt_id);
  }
  return it == id_kinds.end() || it->second.blocks;
}

bool local_mount_device(int32_t mnt_id, uint64_t* device, bool* sockets) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  if (mount_id_can_block(mnt_id)) return false;
  const mount_kind& k = id_kinds[mnt_id];
  if (!k.exact_device) return false;
  *device = k.device;
  *sockets = k.sockets;
  return true;
}

bool blocking_mount_anywhere() {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  read_own_kinds();
  if (!every_space_read) read_every_space();
  for (const mount_space* s : spaces)
    if (s->unknown || !s->blocking_points.empty()) return true;
  return false;
}

bool device_can_block(uint64_t device) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  read_own_kinds();
  auto it = device_blocks.find(device);
  return it == device_blocks.end() || it->second;
}

int32_t blocking_mount_of(const mount_space* s, const char* path) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  if (!s) s = mount_space_of(nullptr, 0);
  if (!path || path[0] != '/') return s->unknown ? unknown_mount : no_mount;
  return space_blocking_mount(s, path);
}

bool path_can_block(const mount_space* s, const char* path) {
  return blocking_mount_of(s, path) != no_mount;
}

bool mount_device(int32_t mnt_id, uint64_t* device) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  read_own_kinds();
  auto it = id_kinds.find(mnt_id);
  if (it == id_kinds.end() || !it->second.device_known) return false;
  *device = it->second.device;
  return true;
}

int64_t mount_lane(int32_t mnt_id) {
  // What cannot be placed may lie on any mount: a time-out there tells
  // nothing about the next such call, which waits for its own.
  if (mnt_id < 0) return general_lane;
  return mnt_id;
}

int64_t device_lane(uint64_t device) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  read_own_kinds();
  auto it = device_mounts.find(device);
  if (it != device_mounts.end()) return it->second;
  return device_lane_base + static_cast<int64_t>(device & 0xffffffffffffULL);
}

int64_t path_lane_of(const mount_space* space, const char* path) {
  return mount_lane(blocking_mount_of(space, path));
}

void mark_mount_hung(int32_t mnt_id) {
  if (mnt_id >= 0) mark_lane_timed_out(mnt_id);
}

bool mount_hung(int32_t mnt_id) { return mnt_id >= 0 && lane_timed_out(mnt_id); }

int stat_walked_path(const char* path, bool own_view, struct stat* st) {
  int32_t via = own_view ? blocking_mount_of(nullptr, path) : unknown_mount;
  if (via == no_mount) return stat(path, st);
  return guarded_stat_on(mount_lane(via), path, st);
}

bool read_mount_kinds_from(const char* path, const char* ns) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  if (!ns) {
    reset_mount_kinds();
    return read_own_space(path);
  }
  read_own_kinds();
  auto* s = new mount_space;
  s->ns = ns ? ns : "";
  bool ok = read_space(path, s);
  if (!ok) s->unknown = true;
  spaces.push_back(s);
  return ok;
}

const mount_space* find_mount_space(const char* ns) {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  read_own_kinds();
  for (mount_space* s : spaces)
    if (s->ns == ns) return s;
  return nullptr;
}

void reset_mount_kinds() {
  std::lock_guard<std::recursive_mutex> hold(kinds_lock);
  for (mount_space* s : spaces) delete s;
  spaces.clear();
  id_kinds.clear();
  device_blocks.clear();
  device_mounts.clear();
  kinds_read = false;
  every_space_read = false;
}

}  // namespace vexa
