// File systems: the mount table, which mounts can block, the exempt file
// systems of -e and +e and the mount supplement file.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "output/output.h"

namespace vexa {

// mounts.cc

// Stat-validity bits: which fields of a stat record hold. In the lstat
// record of a descriptor's link, stat_valid_size means st_size holds the
// descriptor's offset.
constexpr int stat_valid_dev = 0x01;
constexpr int stat_valid_inode = 0x02;
constexpr int stat_valid_mode = 0x04;
constexpr int stat_valid_nlink = 0x08;
constexpr int stat_valid_rdev = 0x10;
constexpr int stat_valid_size = 0x20;
constexpr int stat_valid_all = 0x3f;

// One mounted file system, one per accepted line of the mount list.
struct mount_entry {
  char* mount_point;  // links resolved, octal escapes decoded
  char* device_name;  // first field of the mount line, decoded
  char* device_path;  // device_name with links resolved, or none
  int mount_point_len;
  uint64_t device;            // device number of the mount point
  uint64_t raw_device;        // represented device of the mount point
  uint64_t inode;             // inode number of the mount point
  uint32_t mode;              // file mode of the mount point
  int valid;                  // stat-validity bits of the four values above
  uint32_t device_file_mode;  // mode of device_path when stat-able, else 0
  ntype node_type;            // ntype::nfs for nfs, nfs3 and nfs4, else ntype::other
  mount_entry* next;
};

// Raised to 2 by read_mounts when an NFS mount exists; 0 otherwise. Read
// by the workers without a lock, as the list.
extern int nfs_mounts;

// Returns the mount list (none when empty), reading /proc/mounts on the
// first call only. Ends the run when the mount list cannot be opened. The
// list is read by the thread that prepares the first pass (the option
// scan's names, or the pass's start), before any worker starts, and is
// read-only from then on, so that workers read it without a lock; a worker
// asks only once nfs_mounts shows it has been read.
mount_entry* read_mounts();

// Returns the mount list read from the given mount-list path (the work of
// read_mounts, for tests). The first call of either reads.
mount_entry* read_mounts_from(const char* path);

// Returns a new text with every backslash followed by three octal digits
// replaced by that byte; none for an empty text. Ends the run when memory
// is exhausted.
char* unescape_octal(const char* text);

// Returns 0..127, the bucket of a path in the mount supplement table.
int path_hash(const char* text);

// Returns 1 when the path can be opened for reading; otherwise 0, after a
// warning when report is set and warnings are not suppressed.
int is_readable(const char* path, bool report);

// Releases the mount list and forgets the NFS indicator so that the next
// call reads again (tests only).
void reset_mounts();

// exempt.cc

// One -e or +e argument.
struct exempt_fs {
  char* path;
  int path_len;
  bool plus;           // +e
  mount_entry* mount;  // set by link_exempt_fs
  exempt_fs* next;
};

// Head of the exempt list (newest first): written by the option scan and
// linked to the mounts before the passes; workers read it without a lock.
extern exempt_fs* exempt_list;

// Adds a -e (plus 0) or +e (plus 1) exempt file system. Returns 0 when
// accepted, 1 after a warning.
int add_exempt_fs(const char* path, bool plus);

// Links every exempt entry to the mount whose mount_point equals its path,
// printing the not-a-mounted-file-system error for each that has none.
// Returns the number of such errors (0 when the mount table is empty).
int link_exempt_fs();

// Releases the exempt list (tests, through reset_named_files).
void reset_exempt_fs();

// Adds "(+e path)" or "(-e path)" for the exempt file system as a name
// addition of f (of the process pid).
void add_exempt_note(local_file* f, int32_t pid, const exempt_fs* e);

// Returns whether path lies on an exempt file system. When it does: without
// a file record (f none) stores the entry in *entry (may be none); with f
// (of the process pid) describes f from the mount, with type text type, for
// the caller to link when selected.
bool check_exempt(const char* path, const char* type, local_file* f, int32_t pid,
                  exempt_fs** entry);

// blocking.cc

// True unless the file-system type is known to be local (answered from
// memory or a local disk): NFS, FUSE, network and cluster file systems,
// automounts and every type not known can make a path call wait for ever.
bool type_can_block(const char* type);

// The mounts of one mount namespace, as the blocking decisions see them.
// The calls below may be made from several threads at once; a namespace
// handed out stays valid until reset_mount_kinds. Once vexa's own
// namespace is read, they answer without a lock, but for reading a
// namespace (or, for an unknown mount ID, every namespace) met first.
struct mount_space;

// The mount namespace of the process or task whose /proc directory is dir
// (dir_len bytes, ending in a slash): vexa's own unless the directory's
// ns/mnt link names another, whose mountinfo is then read (once per pass).
// None for dir gives vexa's own. Never none.
const mount_space* mount_space_of(const char* dir, int dir_len);

// Whether a call on a file of the mount with this ID (fdinfo's mnt_id) can
// block. An ID that no mount list read so far shows makes every mount
// namespace on the machine read (once per pass); true when it is still
// unknown (a detached mount, or a namespace that could not be read).
bool mount_id_can_block(int32_t mnt_id);

// For a mount that cannot block and whose files all report its device in
// their stat: true, with that device and whether it is the kernel's mount
// of sockets. False for any other mount.
bool local_mount_device(int32_t mnt_id, uint64_t* device, bool* sockets);

// Whether any mount namespace on the machine has a mount that can block, or
// one could not be read (every namespace is read, once per pass).
bool blocking_mount_anywhere();

// Whether a call on a file of this device (as /proc/PID/maps gives it) can
// block: true when any mount of the device can, or none is known.
bool device_can_block(uint64_t device);

// Whether a call that walks this path in the namespace (none: vexa's own)
// can block: true when the path lies on or below the mount point of a mount
// that can, or the namespace's mount list could not be read.
bool path_can_block(const mount_space* space, const char* path);

// The ID of the deepest mount that can block below which the path lies in
// the namespace (none: vexa's own): no_mount when there is none,
// unknown_mount when the namespace's mount list could not be read.
constexpr int32_t no_mount = -1;
constexpr int32_t unknown_mount = -2;
int32_t blocking_mount_of(const mount_space* space, const char* path);

// For a mount whose files all report its device in their stat (any
// known mount but an overlay or a local type that gives some files other
// devices): true, with that device.
bool mount_device(int32_t mnt_id, uint64_t* device);

// For a mount point of vexa's own namespace: true, with the device its
// mountinfo line gives, when that is what a stat of the point reports (the
// point's top mount, visible, of a kind whose root has its mount's device),
// so that the device is known without asking the file system. False when
// the mount list shows no such mount.
bool mount_point_device(const char* point, uint64_t* device);

// Guard lanes: a mount's is its ID; no_mount and what cannot be placed
// (unknown_mount) take the general lane, whose time-outs are not
// remembered; a device that no mount list shows has a lane of its own,
// above device_lane_base.
constexpr int64_t device_lane_base = int64_t{1} << 32;
int64_t mount_lane(int32_t mnt_id);
// The lane of a mount of the device that can block, else the device's own.
int64_t device_lane(uint64_t device);
// The lane of the deepest mount that can block below which the path lies
// in the namespace (none: vexa's own); the general lane when there is none.
int64_t path_lane_of(const mount_space* space, const char* path);

// Stats the paths that lie on mounts that can block in vexa's own
// namespace all at once, each on its mount's lane (see probe_lanes), so
// that several hung mounts named in one run cost one time-out together. A
// mount point whose device the mount list gives is left out.
void probe_paths(int n, char* const* paths);

// A call on the mount timed out: later calls on it fail at once with
// ETIMEDOUT for the rest of the run (see the guard's lanes). Negative IDs
// are ignored.
void mark_mount_hung(int32_t mnt_id);
// Whether a call on the mount timed out.
bool mount_hung(int32_t mnt_id);

// stat of a path that the call walks: directly when no mount on its way in
// vexa's namespace can block, else through the guard on that mount's lane
// (always when the path is not in vexa's own view, own_view false: one
// through another process's root). On a mount that timed out it fails at
// once with ETIMEDOUT. 0 or -1 (1 when -b refuses), as guarded_stat.
int stat_walked_path(const char* path, bool own_view, struct stat* st);

// Reads a mountinfo list as the namespace named ns, or, for none, as
// vexa's own in place of every list read before (tests); false when it
// cannot be opened.
bool read_mount_kinds_from(const char* path, const char* ns);
// The namespace read under that name, or none (tests).
const mount_space* find_mount_space(const char* ns);

// Forgets every mount list read, so that the next decision reads them
// again; called between passes. Mounts that timed out stay so (the
// guard's lanes remember them for the run).
void reset_mount_kinds();

// supplement.cc

// Mode of the mount supplement, chosen by +m.
enum class supplement_kind {
  none,
  write,  // +m alone: print lines and end
  read,   // +m PATH: read it when needed
};

// Returns the supplement mode from opt.mount_supp_create and
// opt.mount_supp_path.
supplement_kind supplement_mode();

// Prints the supplement line of a mount entry on standard output.
void write_supplement_line(const mount_entry* entry);

// Looks the mount point up in the supplement at opt.mount_supp_path,
// loading it on the first call. Returns 1 and the device when found and the
// supplement has no fault; 0 otherwise.
int find_supplement_device(const char* mount_point, uint64_t* device);

// Forgets the supplement table and its error flag (tests only).
void reset_supplement();

}  // namespace vexa
