// Named files and file systems: the name arguments become search_file
// records, indexed by argument name, by (device, inode) and by file-system
// device, so that testing an open file costs one hash lookup.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <initializer_list>

#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"
#include "select/select.h"

namespace vexa {

search_file* search_files = nullptr;
int error_status = 0;

namespace {

constexpr uint32_t name_buckets = 4096;
constexpr uint32_t devino_buckets = 4094;
constexpr uint32_t fs_buckets = 1024;

struct hash_table {
  hsfile* buckets;
  int count;
};

// The lookup tables of the named files, built from search_files by
// hash_search_files before any worker starts and read-only from then on
// (workers search them without a lock); released by reset_named_files.
struct named_tables {
  bool built = false;
  hash_table by_name = {};
  hash_table by_devino = {};
  hash_table by_fs = {};
};
named_tables hashed;

uint32_t fs_index(uint64_t dev) {
  return ((dev_major(dev) + 1) * (dev_minor(dev) + 1)) * 31415u & (fs_buckets - 1);
}

// 4093 as the mask leaves bit 1 clear, so only three indices in four are
// used; the table size follows from that.
uint32_t devino_index(uint64_t dev, uint64_t inode) {
  return ((dev_major(dev) + 1) * (dev_minor(dev) + 1) + static_cast<uint32_t>(inode)) * 31415u &
         4093u;
}

// Removes trailing slashes, keeping at least one character. Copies the
// text first when it is still the caller's argument.
char* strip_trailing_slashes(char* name, const char* arg) {
  size_t len = strlen(name);
  size_t keep = len;
  while (keep > 1 && name[keep - 1] == '/') keep--;
  if (keep == len) return name;
  if (name == arg) {
    name = dup_string(arg, nullptr);
    if (!name) no_space("%s: no space for copy of %s\n", progname, arg);
  }
  name[keep] = '\0';
  return name;
}

// The mounts a name stands for: mount points equal to it, and mounted
// devices of that name (block devices only, unless only file systems are
// asked for).
int collect_mounts(const char* name, name_scope mode, mount_entry*** found, int* capacity) {
  int count = 0;
  for (mount_entry* m = read_mounts(); m; m = m->next) {
    bool match = !strcmp(m->mount_point, name) ||
                 (m->device_path && !strcmp(m->device_path, name) &&
                  (mode == name_scope::file_systems || (m->device_file_mode & 0xF000) == 0x6000));
    if (!match) continue;
    bool seen = false;
    for (int i = 0; i < count && !seen; i++) {
      const mount_entry* c = (*found)[i];
      seen = !strcmp(c->mount_point, m->mount_point) && c->device == m->device &&
             c->raw_device == m->raw_device && c->inode == m->inode;
    }
    if (seen) continue;
    grow_table(*found, *capacity, static_cast<size_t>(count) + 1, 5,
               [](size_t, size_t) { no_space("%s: no space for mount pointers\n", progname); });
    (*found)[count++] = m;
  }
  return count;
}

search_file* new_search_file(const char* arg) {
  auto* sf = static_cast<search_file*>(calloc(1, sizeof(search_file)));
  if (!sf) no_space("%s: no space for files\n", progname);
  sf->arg_name = dup_string(arg, nullptr);
  if (!sf->arg_name) no_space_for(arg, "%s: no space for argument file name: ", progname);
  sf->located = 0;
  sf->next = search_files;
  search_files = sf;
  return sf;
}

// Enters one name, already resolved; returns the number of records made.
int enter_one_name(const char* arg, char* name, name_scope mode, int use_given,
                   const struct stat* given) {
  static mount_entry** found = nullptr;
  static int capacity = 0;
  int count = mode == name_scope::files ? 0 : collect_mounts(name, mode, &found, &capacity);
  if (count == 0 && mode == name_scope::file_systems) {
    fprintf(stderr, "%s: not a file system: ", progname);
    safe_print(arg, stderr, safe_nl);
    error_status = 1;
    return 0;
  }
  for (int i = 0; i < count; i++) {
    mount_entry* m = found[i];
    search_file* sf = new_search_file(arg);
    sf->path = dup_string(m->mount_point, nullptr);
    if (!sf->path) no_space_for(m->mount_point, "%s: no space for file system name: ", progname);
    sf->fs_device_name = dup_string(m->device_name, nullptr);
    if (!sf->fs_device_name)
      no_space_for(m->device_name, "%s: no space for file system name: ", progname);
    sf->dev = m->device;
    sf->rdev = m->raw_device;
    sf->inode = m->inode;
    sf->mode = m->mode & 0xF000;
    sf->is_file = 0;
    sf->mount = m;
  }
  if (count) return count;

  struct stat st;
  if (use_given) {
    st = *given;
  } else if (guarded_stat(name, &st) != 0) {
    int err = errno;
    fprintf(stderr, "%s: status error on ", progname);
    safe_print(name, stderr, 0);
    fprintf(stderr, ": %s\n", strerror(err));
    error_status = 1;
    return 0;
  }
  search_file* sf = new_search_file(arg);
  sf->path = dup_string(name, nullptr);
  if (!sf->path) no_space_for(name, "%s: no space for file name: ", progname);
  sf->fs_device_name = nullptr;
  sf->dev = st.st_dev;
  sf->rdev = st.st_rdev;
  sf->inode = st.st_ino;
  sf->mode = st.st_mode & 0xF000;
  sf->is_file = 1;
  sf->mount = nullptr;
  return 1;
}

// Allocates the table's buckets; when memory runs out, prints the
// formatted message and ends the run.
[[gnu::format(printf, 3, 4)]] void allocate_table(hash_table* t, uint32_t buckets,
                                                  const char* format, ...) {
  t->buckets = static_cast<hsfile*>(calloc(buckets, sizeof(hsfile)));
  if (!t->buckets) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    exit_program(1);
  }
  t->count = 0;
}

// The bucket's own slot takes the first record; later ones are linked
// right behind it.
void insert(hash_table* t, uint32_t index, search_file* sf) {
  hsfile* slot = &t->buckets[index];
  if (!slot->file) {
    slot->file = sf;
  } else {
    auto* node = static_cast<hsfile*>(malloc(sizeof(hsfile)));
    if (!node) no_space("%s: can't allocate hsfile bucket for: %s\n", progname, sf->arg_name);
    node->file = sf;
    node->next = slot->next;
    slot->next = node;
  }
  t->count++;
}

void release_table(hash_table* t) {
  if (!t->buckets) return;
  uint32_t n = t == &hashed.by_name     ? name_buckets
               : t == &hashed.by_devino ? devino_buckets
                                        : fs_buckets;
  for (uint32_t i = 0; i < n; i++) {
    for (hsfile* node = t->buckets[i].next; node;) {
      hsfile* next = node->next;
      free(node);
      node = next;
    }
  }
  free(t->buckets);
  *t = hash_table{};
}

void set_name_buf(name_buffer buf, const char* text) {
  if (buf.text && buf.size) snprintf(buf.text, buf.size, "%s", text);
}

bool fs_record_matches(const local_file* f, const search_file* sf, const char* path,
                       const mount_entry* mount) {
  if (f->node_type == ntype::nfs) {
    return path && mount && mount->mount_point && mount->mount_point[0] &&
           !strncmp(sf->path, mount->mount_point, mount->mount_point_len);
  }
  return !sf->mount || sf->mount->node_type != ntype::nfs;
}

// A file-system name that stands for several mounts makes one record per
// mount; it counts as located when any of them is.
bool name_located_elsewhere(const search_file* sf) {
  if (sf->is_file) return false;
  for (const search_file* o = search_files; o; o = o->next)
    if (o != sf && !o->is_file && o->located && !strcmp(o->arg_name, sf->arg_name)) return true;
  return false;
}

// Whether name passes through a process's root or current directory link
// (/proc/PID/root, /proc/PID/cwd, also of /proc/self and of a task). The
// kernel follows these links into the process's own view of the file
// tree, which may be another mount namespace; read as text they would name
// the caller's file at that path instead, so such a name is left for the
// kernel to resolve whole.
bool through_process_link(const char* name) {
  static const char proc[] = "/proc/";
  if (strncmp(name, proc, sizeof proc - 1) != 0) return false;
  const char* p = name + sizeof proc - 1;
  // One directory of digits (or self) and, for a task, task/ and its digits.
  auto skip_id = [](const char* q) {
    if (!strncmp(q, "self/", 5)) return q + 5;
    if (!strncmp(q, "thread-self/", 12)) return q + 12;
    const char* d = q;
    while (*d >= '0' && *d <= '9') d++;
    return d > q && *d == '/' ? d + 1 : nullptr;
  };
  p = skip_id(p);
  if (!p) return false;
  if (!strncmp(p, "task/", 5)) {
    p = skip_id(p + 5);
    if (!p) return false;
  }
  for (const char* link : {"root", "cwd"}) {
    size_t n = strlen(link);
    if (!strncmp(p, link, n) && (p[n] == '/' || p[n] == '\0')) return true;
  }
  return false;
}

}  // namespace

uint32_t name_hash(const char* text) {
  const auto* b = reinterpret_cast<const unsigned char*>(text ? text : "");
  uint32_t h = b[0];
  if (h) {
    int shift = 1;
    for (const unsigned char* p = b + 1; *p; p++) {
      h ^= static_cast<uint32_t>(*p) << shift;
      shift = shift == 7 ? 0 : shift + 1;
    }
  }
  return h * 31415u;
}

int enter_named_files(int first, int end, char** argv, name_scope mode, int use_given,
                      const struct stat* given) {
  int made = 0;
  for (int i = first; i < end; i++) {
    char* arg = argv[i];
    char* name = arg;
    if (!use_given && !through_process_link(arg)) {
      name = Readlink(arg);
      if (!name) {
        error_status = 1;
        continue;
      }
    }
    name = strip_trailing_slashes(name, arg);
    made += enter_one_name(arg, name, mode, use_given, given);
    if (name != arg) free(name);
  }
  return made ? 0 : 1;
}

void hash_search_files() {
  if (!search_files || hashed.built) return;
  allocate_table(&hashed.by_devino, devino_buckets,
                 "%s: can't allocate space for %d (dev,ino) hash buckets\n", progname,
                 static_cast<int>(devino_buckets));
  allocate_table(&hashed.by_fs, fs_buckets,
                 "%s: can't allocate space for %d file sys hash buckets\n", progname,
                 static_cast<int>(fs_buckets));
  allocate_table(&hashed.by_name, name_buckets,
                 "%s: can't allocate space for %d name hash buckets\n", progname,
                 static_cast<int>(name_buckets));
  for (search_file* sf = search_files; sf; sf = sf->next) {
    if (sf->arg_name) insert(&hashed.by_name, name_hash(sf->arg_name) & (name_buckets - 1), sf);
    if (sf->is_file)
      insert(&hashed.by_devino, devino_index(sf->dev, sf->inode), sf);
    else
      insert(&hashed.by_fs, fs_index(sf->dev), sf);
  }
  hashed.built = true;
}

int match_named_file(const local_file* f, name_buffer buf, match_kind kind, const char* path,
                     const mount_entry* mount) {
  if (kind == match_kind::path_name) {
    if (!path || !hashed.by_name.count) return 0;
    for (hsfile* n = &hashed.by_name.buckets[name_hash(path) & (name_buckets - 1)]; n && n->file;
         n = n->next) {
      if (!strcmp(n->file->arg_name, path)) {
        set_name_buf(buf, path);
        mark_shared(n->file->located, 1);
        return 1;
      }
    }
    return 0;
  }
  if (!f || !f->dev_def) return 0;
  if (hashed.by_devino.count && f->inode_kind == inode_number) {
    for (hsfile* n = &hashed.by_devino.buckets[devino_index(f->dev, f->inode)]; n && n->file;
         n = n->next) {
      if (n->file->dev == f->dev && n->file->inode == f->inode) {
        set_name_buf(buf, n->file->path);
        mark_shared(n->file->located, 1);
        return 1;
      }
    }
  }
  if (kind != match_kind::device_inode_or_fs || !hashed.by_fs.count) return 0;
  for (hsfile* n = &hashed.by_fs.buckets[fs_index(f->dev)]; n && n->file; n = n->next) {
    if (n->file->dev == f->dev && fs_record_matches(f, n->file, path, mount)) {
      mark_shared(n->file->located, 1);
      return 1;
    }
  }
  return 0;
}

bool named_file_may_match(uint64_t dev, uint64_t inode) {
  if (hashed.by_devino.count) {
    for (hsfile* n = &hashed.by_devino.buckets[devino_index(dev, inode)]; n && n->file; n = n->next)
      if (n->file->dev == dev && n->file->inode == inode) return true;
  }
  if (hashed.by_fs.count) {
    for (hsfile* n = &hashed.by_fs.buckets[fs_index(dev)]; n && n->file; n = n->next)
      if (n->file->dev == dev) return true;
  }
  return false;
}

bool named_path_may_match(const char* path) {
  if (!path || !hashed.by_name.count) return false;
  for (hsfile* n = &hashed.by_name.buckets[name_hash(path) & (name_buckets - 1)]; n && n->file;
       n = n->next)
    if (!strcmp(n->file->arg_name, path)) return true;
  return false;
}

char* name_buf_end(name_buffer buf, size_t* room) {
  size_t len = buf.text ? strlen(buf.text) : 0;
  if (room) *room = buf.size > len + 1 ? buf.size - len - 1 : 0;
  return buf.text ? buf.text + len : nullptr;
}

int report_unlocated_files(bool print) {
  int count = 0;
  for (const search_file* sf = search_files; sf; sf = sf->next) {
    if (sf->located || name_located_elsewhere(sf)) continue;
    count++;
    if (!print) continue;
    printf("%s: no file%s use located: ", progname, sf->is_file ? "" : " system");
    safe_print(sf->arg_name, stdout, safe_nl);
  }
  return count;
}

void reset_named_files() {
  for (search_file* sf = search_files; sf;) {
    search_file* next = sf->next;
    free(sf->arg_name);
    free(sf->path);
    free(sf->fs_device_name);
    free(sf);
    sf = next;
  }
  search_files = nullptr;
  release_table(&hashed.by_name);
  release_table(&hashed.by_devino);
  release_table(&hashed.by_fs);
  hashed.built = false;
  reset_exempt_fs();
  error_status = 0;
}

}  // namespace vexa
