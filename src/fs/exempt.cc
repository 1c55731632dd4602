// The exempt file systems of -e and +e: mount points whose files are
// described from the mount table alone, without a stat that could block.
#include <stdlib.h>
#include <string.h>

#include <cstdio>

#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

// Keeps a linked list of path prefixes and tells whether a file's path falls under one of them.
// add_exempt_fs normalises and stores each path, link_exempt_fs then attaches the matching mount
// table entry, and check_exempt fills in a file's device numbers from that entry. Linking has to
// come after the last add and before the checks: until then an entry's mount is null and its files
// are shown with device UNKNOWN. An entry owns its path but only borrows its mount.
exempt_fs* exempt_list = nullptr;

int add_exempt_fs(const char* path, bool plus) {
  if (!path || path[0] != '/') {
    if (!opt.no_warnings)
      fprintf(stderr, "%s: -e not followed by a file system path: \"%s\"\n", progname,
              path ? path : "");
    return 1;
  }
  char* copy = dup_string(path, nullptr);
  if (!copy) no_space_for(path, "%s: no space for -e string: ", progname);
  if (!plus) {
    char* resolved = Readlink(copy);
    if (!resolved) {
      free(copy);
      return 1;
    }
    // Readlink may hand back its argument, so the old copy is freed only when a different text
    // came back.
    if (resolved != copy) {
      free(copy);
      copy = resolved;
    }
  }
  // Trailing slashes would defeat the exact comparisons here and in link_exempt_fs: "/mnt/nfs//"
  // shrinks from 10 characters to 8, while "/" stays.
  size_t len = strlen(copy);
  while (len > 1 && copy[len - 1] == '/') copy[--len] = '\0';
  // For a repeated path the first entry stands, with its own plus flag.
  for (const exempt_fs* e = exempt_list; e; e = e->next) {
    if (!strcmp(e->path, copy)) {
      free(copy);
      return 0;
    }
  }
  auto* e = static_cast<exempt_fs*>(malloc(sizeof(exempt_fs)));
  if (!e) no_space("%s: no space for \"-e %s\" entry\n", progname, copy);
  e->path = copy;
  e->path_len = static_cast<int>(len);
  e->plus = plus;
  e->mount = nullptr;
  e->next = exempt_list;
  exempt_list = e;
  return 0;
}

int link_exempt_fs() {
  if (!exempt_list) return 0;
  mount_entry* mounts = read_mounts();
  if (!mounts) return 0;
  int errors = 0;
  for (exempt_fs* e = exempt_list; e; e = e->next) {
    for (mount_entry* m = mounts; m && !e->mount; m = m->next)
      if (!strcmp(m->mount_point, e->path)) e->mount = m;
    if (!e->mount) {
      fprintf(stderr, "%s: \"-e %s\" is not a mounted file system.\n", progname, e->path);
      errors++;
    }
  }
  return errors;
}

void reset_exempt_fs() {
  for (exempt_fs* e = exempt_list; e;) {
    exempt_fs* next = e->next;
    free(e->path);
    free(e);
    e = next;
  }
  exempt_list = nullptr;
}

void add_exempt_note(local_file* f, int32_t pid, const exempt_fs* e) {
  // A path of at most 4096 characters and the note's own five.
  char text[4104];
  snprintf(text, sizeof text, "(%ce %s)", e->plus ? '+' : '-', e->path);
  add_name_addition(f, pid, text, strlen(text));
}

bool check_exempt(const char* path, const char* type, local_file* f, int32_t pid,
                  exempt_fs** entry) {
  size_t len = strlen(path);
  // The newest matching entry wins, not the longest: with /mnt/nfs added before /mnt, a file below
  // /mnt/nfs gets /mnt.
  exempt_fs* e = exempt_list;
  for (; e; e = e->next)
    if (static_cast<size_t>(e->path_len) <= len && strncmp(path, e->path, e->path_len) == 0) break;
  if (!e) return false;
  if (!f) {
    if (entry) *entry = e;
    return true;
  }
  const mount_entry* m = e->mount;
  bool described = false;
  if (m && (m->valid & stat_valid_dev)) {
    f->dev = m->device;
    f->dev_def = 1;
    described = true;
  }
  if (m && (m->valid & stat_valid_rdev)) {
    f->rdev = m->raw_device;
    f->rdev_def = 1;
    described = true;
  }
  // Either number alone is enough to avoid this text.
  if (!described) set_dev_ch(f, pid, "UNKNOWN");
  snprintf(f->type, sizeof f->type, "%s", type ? type : "");
  set_nm(f, pid, path);
  add_exempt_note(f, pid, e);
  return true;
}

}  // namespace vexa
