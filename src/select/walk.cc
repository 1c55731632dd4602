// +d and +D: a directory and its entries (+D: the whole tree below it)
// become named files. The walk keeps to the directory's file system and
// skips symbolic links unless -x allows otherwise.
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <deque>

#include "guard/guard.h"
#include "select/select.h"

namespace vexa {

namespace {

// A directory of the walk and the directory it was found in, so that a
// link back up the tree (followed under -x l) or a bind mount of an
// ancestor is not descended into again and again.
struct walk_node {
  uint64_t dev;
  uint64_t inode;
  const walk_node* parent;
};

// The directories still to be read, last in, first out, each with its
// node: the walk's own, used by the thread that scans the options (+d and
// +D are walked there, before any worker starts), emptied after each walk.
struct dir_stack {
  char** paths = nullptr;
  const walk_node** nodes = nullptr;
  int count = 0;
  int capacity = 0;  // of both arrays
};
dir_stack pending;

bool is_ancestor(const walk_node* node, uint64_t dev, uint64_t inode) {
  for (; node; node = node->parent)
    if (node->dev == dev && node->inode == inode) return true;
  return false;
}

void push_dir(const char* path, const walk_node* node) {
  if (pending.count == pending.capacity) {
    // The path and node stacks grow together, by one step.
    auto fail = [path](size_t, size_t) {
      fprintf(stderr, "%s: no space for directory stack at: ", progname);
      safe_print(path, stderr, safe_nl);
    };
    int paths = pending.capacity, nodes = pending.capacity;
    grow_table(pending.paths, paths, static_cast<size_t>(pending.count) + 1, 128, fail);
    grow_table(pending.nodes, nodes, static_cast<size_t>(pending.count) + 1, 128, fail);
    pending.capacity = paths;
  }
  char* copy = dup_string(path, nullptr);
  if (!copy) no_space_for(path, "%s: no space for: ", progname);
  pending.nodes[pending.count] = node;
  pending.paths[pending.count++] = copy;
}

void release_stack() {
  for (int i = 0; i < pending.count; i++) free(pending.paths[i]);
  free(pending.paths);
  free(pending.nodes);
  pending.paths = nullptr;
  pending.nodes = nullptr;
  pending.count = pending.capacity = 0;
}

// "WARNING: ", the text before, the path printed safely, then the format
// after it with its arguments; nothing with -w.
[[gnu::format(printf, 3, 4)]] void warn_path(const char* before, const char* path,
                                             const char* after, ...) {
  if (opt.no_warnings) return;
  fprintf(stderr, "%s: WARNING: %s", progname, before);
  safe_print(path, stderr, 0);
  va_list args;
  va_start(args, after);
  vfprintf(stderr, after, args);
  va_end(args);
}

int enter_with_status(const char* path, const struct stat* st) {
  // The names are only read: a name that needs changing is copied first.
  char* names[1] = {const_cast<char*>(path)};
  return enter_named_files(0, 1, names, name_scope::files, 1, st) == 0 ? 1 : 0;
}

// Grows the entry path buffer to hold need bytes.
bool grow_buffer(char** buf, size_t* size, size_t need) {
  if (need <= *size) return true;
  auto* more = static_cast<char*>(realloc(*buf, need));
  if (!more) return false;
  *buf = more;
  *size = need;
  return true;
}

// The status of one directory entry as the walk uses it; false when the
// entry is to be skipped.
bool entry_status(const char* path, uint64_t dir_dev, struct stat* st) {
  if (guarded_lstat(path, st) != 0) {
    if (errno != ENOENT) warn_path("can't lstat(", path, "): %s\n", strerror(errno));
    return false;
  }
  if (!opt.cross_fs && static_cast<uint64_t>(st->st_dev) != dir_dev) return false;
  if (!S_ISLNK(st->st_mode)) return true;
  if (!opt.follow_links) return false;
  if (guarded_stat(path, st) != 0) {
    // "symbolc" is the fixed text's own spelling.
    if (errno != ENOENT) warn_path("can't stat(", path, ") symbolc link: %s\n", strerror(errno));
    return false;
  }
  return true;
}

// Reads one directory of the walk, entering its entries and pushing its
// subdirectories when recursing; nodes holds the nodes of the walk.
void walk_one(const char* dir, const walk_node* node, uint64_t dir_dev, int recurse,
              std::deque<walk_node>* nodes) {
  DIR* d = opendir(dir);
  if (!d) {
    out_of_descriptors(errno);
    if (errno != ENOENT) warn_path("can't opendir(", dir, "): %s\n", strerror(errno));
    return;
  }
  size_t prefix_len = strlen(dir);
  bool slash = prefix_len == 0 || dir[prefix_len - 1] != '/';
  char* buf = nullptr;
  size_t size = 0;
  if (!grow_buffer(&buf, &size, prefix_len + 1 + 129))
    no_space("%s: no space for path to entries in directory: %s\n", progname, dir);
  memcpy(buf, dir, prefix_len);
  if (slash) buf[prefix_len++] = '/';
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (e->d_ino == 0 || !name[0] || !strcmp(name, ".") || !strcmp(name, "..")) continue;
    size_t name_len = strlen(name);
    if (!grow_buffer(&buf, &size, prefix_len + name_len + 1))
      no_space("%s: no space for: %s/%s\n", progname, dir, name);
    memcpy(buf + prefix_len, name, name_len + 1);
    struct stat st;
    if (!entry_status(buf, dir_dev, &st)) continue;
    auto dev = static_cast<uint64_t>(st.st_dev);
    auto inode = static_cast<uint64_t>(st.st_ino);
    if (recurse && S_ISDIR(st.st_mode) && !is_ancestor(node, dev, inode)) {
      nodes->push_back({dev, inode, node});
      push_dir(buf, &nodes->back());
    }
    enter_with_status(buf, &st);
  }
  free(buf);
  closedir(d);
}

}  // namespace

int walk_directory(const char* path, int recurse) {
  if (!path || !path[0] || path[0] == '+' || path[0] == '-') {
    if (!opt.no_warnings) fprintf(stderr, "%s: +d not followed by a directory path\n", progname);
    return 1;
  }
  // Readlink only reads the path it is given.
  char* resolved = Readlink(const_cast<char*>(path));
  if (!resolved) return 1;
  struct stat st;
  int rc = 1;
  if (guarded_stat(resolved, &st) != 0) {
    warn_path("can't stat(", resolved, "): %s\n", strerror(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    if (!opt.no_warnings) {
      fprintf(stderr, "%s: WARNING: not a directory: ", progname);
      safe_print(resolved, stderr, safe_nl);
    }
  } else {
    uint64_t dir_dev = st.st_dev;
    std::deque<walk_node> nodes;
    nodes.push_back({dir_dev, static_cast<uint64_t>(st.st_ino), nullptr});
    release_stack();
    push_dir(resolved, &nodes.back());
    enter_with_status(resolved, &st);
    while (pending.count > 0) {
      pending.count--;
      char* dir = pending.paths[pending.count];
      walk_one(dir, pending.nodes[pending.count], dir_dev, recurse, &nodes);
      free(dir);
    }
    release_stack();
    rc = 0;
  }
  if (resolved != path) free(resolved);
  return rc;
}

}  // namespace vexa
