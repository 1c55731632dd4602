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

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "guard/guard.h"

namespace vexa {

struct blocking_point {
  std::string point;
  int32_t id;
};

// A mount of vexa's own namespace as its mountinfo line gives it.
struct listed_mount {
  std::string point;
  int32_t id;
  int32_t parent;
  uint64_t device;
  bool point_device;  // a stat of its mount point reports that device
};

struct mount_space {
  std::string ns;                               // the namespace's link text, "mnt:[N]"
  std::vector<blocking_point> blocking_points;  // the mounts that can block
  bool unknown = false;                         // its mount list could not be read
  bool keeps_mounts = false;                    // vexa's own: every mount kept below
  std::vector<listed_mount> mounts;             // in mount-list order
};

namespace {

constexpr int mountinfo_line_size = 8192;

// Mounts by ID, and devices, each with whether a call on it can block; a
// device counts as blocking when any mount of it can.
struct mount_kind {
  bool blocks;
  bool exact_device;  // its files' st_dev is the mount's device, and it cannot block
  bool sockets;       // the kernel's mount of sockets
  bool device_known;  // its files' st_dev is the mount's device
  uint64_t device;
};

// The tables below are read by every worker for every file, without a
// lock; one writer at a time (holding kinds.lock) enters what a mount list
// tells. A slot's value is stored after its key, with release, and read
// first, with acquire; a value without present_bit marks an empty slot.
// A table grows by doubling into a new array, and the arrays it outgrew
// stay readable until the table is cleared between passes, when nobody
// reads it. Entries are final when entered, but for a device whose first
// mounts were local, which turns blocking when one that can block is met.
constexpr uint64_t present_bit = uint64_t{1} << 63;
struct slot_array {
  size_t mask;
  std::atomic<uint64_t>* keys;
  std::atomic<uint64_t>* values;
};
struct shared_table {
  std::atomic<slot_array*> current{nullptr};
  std::vector<slot_array*> arrays;  // every array made for it (the writer's)
  size_t used = 0;                  // keys entered (the writer's)
};

size_t slot_of(uint64_t key, size_t mask) {
  key *= 0x9e3779b97f4a7c15ULL;
  return static_cast<size_t>(key ^ (key >> 29)) & mask;
}

// The value entered for key; false when there is none. Never locks.
bool table_find(const shared_table& t, uint64_t key, uint64_t* value) {
  const slot_array* a = t.current.load(std::memory_order_acquire);
  if (!a) return false;
  for (size_t i = slot_of(key, a->mask);; i = (i + 1) & a->mask) {
    uint64_t v = a->values[i].load(std::memory_order_acquire);
    if (!(v & present_bit)) return false;
    if (a->keys[i].load(std::memory_order_relaxed) == key) {
      *value = v & ~present_bit;
      return true;
    }
  }
}

// Stores the value of key in the array; true when the key is new there.
bool place(slot_array* a, uint64_t key, uint64_t value) {
  for (size_t i = slot_of(key, a->mask);; i = (i + 1) & a->mask) {
    uint64_t v = a->values[i].load(std::memory_order_relaxed);
    if (!(v & present_bit)) {
      a->keys[i].store(key, std::memory_order_relaxed);
      a->values[i].store(value | present_bit, std::memory_order_release);
      return true;
    }
    if (a->keys[i].load(std::memory_order_relaxed) == key) {
      a->values[i].store(value | present_bit, std::memory_order_release);
      return false;
    }
  }
}

// Enters (or replaces) the value of key; the caller holds kinds.lock. At
// most half of an array's slots are used, so a search always ends.
void table_enter(shared_table& t, uint64_t key, uint64_t value) {
  slot_array* a = t.current.load(std::memory_order_relaxed);
  if (!a || (t.used + 1) * 2 > a->mask + 1) {
    size_t size = a ? (a->mask + 1) * 2 : 64;
    auto* b = new slot_array{size - 1, new std::atomic<uint64_t>[size](),
                             new std::atomic<uint64_t>[size]()};
    for (size_t i = 0; a && i <= a->mask; i++) {
      uint64_t v = a->values[i].load(std::memory_order_relaxed);
      if (v & present_bit) place(b, a->keys[i].load(std::memory_order_relaxed), v & ~present_bit);
    }
    t.arrays.push_back(b);
    t.current.store(b, std::memory_order_release);
    a = b;
  }
  if (place(a, key, value)) t.used++;
}

void table_clear(shared_table& t) {
  t.current.store(nullptr, std::memory_order_relaxed);
  for (slot_array* a : t.arrays) {
    delete[] a->keys;
    delete[] a->values;
    delete a;
  }
  t.arrays.clear();
  t.used = 0;
}

// A mount's kind in one value: four flags and the device (a kernel device
// number has 32 bits; a larger one is not kept, as if unknown).
constexpr int kind_device_shift = 8;
constexpr uint64_t kind_device_limit = uint64_t{1} << 48;
uint64_t pack_kind(const mount_kind& k) {
  bool keep = k.device < kind_device_limit;
  return uint64_t{k.blocks} | uint64_t{k.exact_device && keep} << 1 | uint64_t{k.sockets} << 2 |
         uint64_t{k.device_known && keep} << 3 | (keep ? k.device << kind_device_shift : 0);
}
mount_kind unpack_kind(uint64_t v) {
  return {(v & 1) != 0, (v & 2) != 0, (v & 4) != 0, (v & 8) != 0,
          (v >> kind_device_shift) & (kind_device_limit - 1)};
}

// A device's entry: whether it can block, and a mount of it that can (for
// the device's lane) when bit 1 is set, in bits 8 to 39.
constexpr uint64_t device_blocks_bit = 1;
constexpr uint64_t device_mount_bit = 2;
constexpr int device_mount_shift = 8;

// Every mount list read in a pass, with one owner. Writers on several
// threads may each read a namespace into it (vexa's own on the first
// question, another when a process of it is met, every one for an unknown
// mount ID); lock keeps it whole: every write to a member below is made
// holding it. It is never held across a call on a file but the reads of
// the mount lists. Workers read the shared tables and the atomic members
// without it, once vexa's own namespace is read (own_space published with
// release), but to read a namespace not met before. Cleared between passes
// (reset_mount_kinds), when nobody reads it. Never destroyed: workers may
// still read it at exit, and the namespaces spaces holds stay reachable
// (reset_mount_kinds frees them).
struct mount_kinds {
  shared_table by_id;         // mount ID: pack_kind
  shared_table by_device;     // device: its entry
  shared_table spaces_by_ns;  // a namespace's ns/mnt inode: its mount_space*
  // [0] is vexa's own namespace; the others as processes show them (the
  // writer's list, read under lock only).
  std::vector<mount_space*> spaces;
  std::atomic<const mount_space*> own_space{nullptr};
  bool own_read = false;  // vexa's own namespace is being read or has been (under lock)
  // Every namespace on the machine has been read; some read namespace has
  // a mount that can block or could not be read.
  std::atomic<bool> every_space_read{false};
  std::atomic<bool> some_space_blocks{false};
  std::recursive_mutex lock;
};
mount_kinds& kinds = *new mount_kinds;

bool find_kind(int32_t id, mount_kind* k) {
  uint64_t v;
  if (!table_find(kinds.by_id, static_cast<uint64_t>(static_cast<uint32_t>(id)), &v)) return false;
  *k = unpack_kind(v);
  return true;
}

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
  mount_kind k = {blocks, exact && !blocks, sockets, exact || (blocks && !overlay), device};
  table_enter(kinds.by_id, static_cast<uint64_t>(static_cast<uint32_t>(id)), pack_kind(k));
  uint64_t entry = 0;
  bool known = table_find(kinds.by_device, device, &entry);
  uint64_t next = entry | (blocks ? device_blocks_bit : 0);
  if (blocks && !(entry & device_mount_bit))
    next |= device_mount_bit | uint64_t{static_cast<uint32_t>(id)} << device_mount_shift;
  if (!known || next != entry) table_enter(kinds.by_device, device, next);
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
  long parent = strtol(f[1], &end, 10);
  if (*end) return;
  uint64_t device = makedev(static_cast<unsigned>(maj), static_cast<unsigned>(min));
  char* point = unescape_octal(f[4]);
  if (!point) return;
  const char* type = f[dash + 1];
  if (s->keeps_mounts) {
    // Types that can block give a file the device of its superblock, which
    // the line shows; so does an overlay for its merged directories (its
    // root, when the line's root is "/"), and a local type that gives every
    // file its mount's device. A bind mount of some other file may not.
    bool overlay = !strcasecmp(type, "overlay");
    bool point_device = overlay ? !strcmp(f[3], "/")
                                : !local_type(type) || exact_device_type(type);
    s->mounts.push_back({point, static_cast<int32_t>(id), static_cast<int32_t>(parent), device,
                         point_device});
  }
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

// The writer's list gets a namespace once it is whole; then readers find
// it by its link's inode number ("mnt:[N]").
void add_space(mount_space* s) {
  kinds.spaces.push_back(s);
  if (s->unknown || !s->blocking_points.empty()) kinds.some_space_blocks.store(true);
  unsigned long long inode;
  char end;
  if (sscanf(s->ns.c_str(), "mnt:[%llu]%c", &inode, &end) == 2 && end == ']')
    table_enter(kinds.spaces_by_ns, inode, reinterpret_cast<uintptr_t>(s));
}

// Reads vexa's own namespace from the mount list at path; false when it
// cannot be opened.
bool read_own_space(const char* path) {
  kinds.own_read = true;
  auto* own = new mount_space;
  own->keeps_mounts = true;
  char ns[64];
  ssize_t n = readlink("/proc/self/ns/mnt", ns, sizeof ns);
  if (n > 0 && n < static_cast<ssize_t>(sizeof ns)) own->ns.assign(ns, static_cast<size_t>(n));
  bool ok = read_space(path, own);
  if (!ok) own->unknown = true;
  learn_internal_mounts();
  add_space(own);
  kinds.own_space.store(own, std::memory_order_release);
  return ok;
}

// vexa's own namespace, read on the first call (the only one that locks).
const mount_space* own_view() {
  const mount_space* own = kinds.own_space.load(std::memory_order_acquire);
  if (own) return own;
  std::lock_guard<std::recursive_mutex> hold(kinds.lock);
  if (!kinds.own_read) read_own_space("/proc/self/mountinfo");
  return kinds.own_space.load(std::memory_order_relaxed);
}

}  // namespace

bool type_can_block(const char* type) { return !local_type(type); }

namespace {

// Guarded calls that name no lane take the one of the mount the path is on
// in vexa's own namespace.
int64_t own_path_lane(const char* path) { return path_lane_of(nullptr, path); }
const bool lanes_by_path = (path_lane = own_path_lane, true);

// The namespace of that link text, when it has been read; never locks.
const mount_space* known_space(const char* ns, size_t n) {
  unsigned long long inode;
  char text[64];
  char end;
  if (n >= sizeof text) return nullptr;
  memcpy(text, ns, n);
  text[n] = '\0';
  uint64_t v;
  if (sscanf(text, "mnt:[%llu]%c", &inode, &end) == 2 && end == ']' &&
      table_find(kinds.spaces_by_ns, inode, &v))
    return reinterpret_cast<const mount_space*>(static_cast<uintptr_t>(v));
  return nullptr;
}

}  // namespace

const mount_space* mount_space_of(const char* dir, int dir_len) {
  const mount_space* own = own_view();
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
  if (const mount_space* known = known_space(ns, static_cast<size_t>(n))) return known;
  std::lock_guard<std::recursive_mutex> hold(kinds.lock);
  std::string name(ns, static_cast<size_t>(n));
  for (mount_space* s : kinds.spaces)
    if (s->ns == name) return s;
  auto* s = new mount_space;
  s->ns = name;
  memcpy(path + dir_len, "mountinfo", 10);
  if (!read_space(path, s)) s->unknown = true;
  add_space(s);
  return s;
}

// Reads the mount list of every mount namespace a process of the machine
// is in. A descriptor can be on a mount of a namespace its process is not
// in (one opened before an unshare, or passed over a socket); mount IDs are
// unique machine-wide, so the namespace holding it tells its kind. The
// caller holds kinds.lock.
static void read_every_space() {
  if (kinds.every_space_read.load(std::memory_order_relaxed)) return;
  DIR* proc = opendir("/proc");
  if (!proc) {
    note_open_failure("/proc", errno);
    kinds.every_space_read.store(true, std::memory_order_release);
    return;
  }
  char dir[64];
  while (struct dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    int n = snprintf(dir, sizeof dir, "/proc/%s/", e->d_name);
    if (n > 0 && n < static_cast<int>(sizeof dir)) mount_space_of(dir, n);
  }
  closedir(proc);
  kinds.every_space_read.store(true, std::memory_order_release);
}

// Makes sure every namespace has been read; locks only until it has.
static void read_every_space_once() {
  if (kinds.every_space_read.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> hold(kinds.lock);
  read_every_space();
}

bool mount_id_can_block(int32_t mnt_id) {
  own_view();
  mount_kind k;
  if (find_kind(mnt_id, &k)) return k.blocks;
  read_every_space_once();
  return !find_kind(mnt_id, &k) || k.blocks;
}

bool local_mount_device(int32_t mnt_id, uint64_t* device, bool* sockets) {
  if (mount_id_can_block(mnt_id)) return false;
  mount_kind k;
  if (!find_kind(mnt_id, &k) || !k.exact_device) return false;
  *device = k.device;
  *sockets = k.sockets;
  return true;
}

bool blocking_mount_anywhere() {
  own_view();
  read_every_space_once();
  return kinds.some_space_blocks.load();
}

bool device_can_block(uint64_t device) {
  own_view();
  uint64_t entry;
  return !table_find(kinds.by_device, device, &entry) || (entry & device_blocks_bit);
}

int32_t blocking_mount_of(const mount_space* s, const char* path) {
  if (!s) s = own_view();
  if (!path || path[0] != '/') return s->unknown ? unknown_mount : no_mount;
  return space_blocking_mount(s, path);
}

bool path_can_block(const mount_space* s, const char* path) {
  return blocking_mount_of(s, path) != no_mount;
}

bool mount_device(int32_t mnt_id, uint64_t* device) {
  own_view();
  mount_kind k;
  if (!find_kind(mnt_id, &k) || !k.device_known) return false;
  *device = k.device;
  return true;
}

bool mount_point_device(const char* point, uint64_t* device) {
  const std::vector<listed_mount>& all = own_view()->mounts;
  // The top of the stack of mounts on the point: the one no other mount on
  // the same point sits on.
  const listed_mount* top = nullptr;
  int tops = 0;
  for (const listed_mount& m : all) {
    if (m.point != point) continue;
    bool covered = false;
    for (const listed_mount& o : all)
      covered |= o.id != m.id && o.parent == m.id && o.point == m.point;
    if (!covered) {
      top = &m;
      tops++;
    }
  }
  if (tops != 1 || !top->point_device) return false;
  // A mount on a directory above the point that is none of the top's
  // ancestors was mounted over the way to it, and may hide it.
  std::vector<int32_t> chain;
  for (const listed_mount* m = top; m && chain.size() <= all.size();) {
    chain.push_back(m->id);
    const listed_mount* up = nullptr;
    for (const listed_mount& o : all)
      if (o.id == m->parent && o.id != m->id) up = &o;
    m = up;
  }
  for (const listed_mount& o : all) {
    if (o.point == point || !below(point, o.point)) continue;
    bool ancestor = false;
    for (int32_t id : chain) ancestor |= id == o.id;
    if (!ancestor) return false;
  }
  *device = top->device;
  return true;
}

int64_t mount_lane(int32_t mnt_id) {
  // What cannot be placed may lie on any mount: a time-out there tells
  // nothing about the next such call, which waits for its own.
  if (mnt_id < 0) return general_lane;
  return mnt_id;
}

int64_t device_lane(uint64_t device) {
  own_view();
  uint64_t entry;
  if (table_find(kinds.by_device, device, &entry) && (entry & device_mount_bit))
    return static_cast<int32_t>(static_cast<uint32_t>(entry >> device_mount_shift));
  return device_lane_base + static_cast<int64_t>(device & 0xffffffffffffULL);
}

int64_t path_lane_of(const mount_space* space, const char* path) {
  return mount_lane(blocking_mount_of(space, path));
}

void probe_paths(int n, char* const* paths) {
  std::vector<int64_t> lanes;
  std::vector<const char*> on_lanes;
  for (int i = 0; i < n; i++) {
    if (!paths[i] || paths[i][0] != '/') continue;
    // A mount point whose device the mount list gives is not stat'ed.
    uint64_t device;
    if (mount_point_device(paths[i], &device)) continue;
    int64_t lane = path_lane_of(nullptr, paths[i]);
    if (lane == general_lane) continue;
    lanes.push_back(lane);
    on_lanes.push_back(paths[i]);
  }
  probe_lanes(static_cast<int>(lanes.size()), lanes.data(), on_lanes.data());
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
  std::lock_guard<std::recursive_mutex> hold(kinds.lock);
  if (!ns) {
    reset_mount_kinds();
    return read_own_space(path);
  }
  own_view();
  auto* s = new mount_space;
  s->ns = ns;
  bool ok = read_space(path, s);
  if (!ok) s->unknown = true;
  add_space(s);
  return ok;
}

const mount_space* find_mount_space(const char* ns) {
  std::lock_guard<std::recursive_mutex> hold(kinds.lock);
  own_view();
  for (mount_space* s : kinds.spaces)
    if (s->ns == ns) return s;
  return nullptr;
}

void reset_mount_kinds() {
  std::lock_guard<std::recursive_mutex> hold(kinds.lock);
  kinds.own_space.store(nullptr);
  for (mount_space* s : kinds.spaces) delete s;
  kinds.spaces.clear();
  table_clear(kinds.by_id);
  table_clear(kinds.by_device);
  table_clear(kinds.spaces_by_ns);
  kinds.own_read = false;
  kinds.every_space_read.store(false);
  kinds.some_space_blocks.store(false);
}

}  // namespace vexa
