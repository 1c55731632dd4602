// The mount supplement: a file of "PATH 0xDEVICE" lines that supplies the
// device number of a mount point that cannot be stat'ed. +m alone writes
// one for the current mounts; +m PATH reads one when a stat fails.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>

#include "fs/fs.h"
#include "guard/guard.h"

namespace vexa {

namespace {

struct supplement_entry {
  char* path;
  int path_len;
  uint64_t device;
  int line;
  supplement_entry* next;
};

constexpr int supplement_buckets = 128;
constexpr int supplement_line_size = 8192;

// The supplement of the run, with one owner: loaded by the first lookup
// (while the mount list is read, on the thread that prepares the first
// pass), read-only from then on; forgotten only by reset_supplement.
struct supplement_state {
  supplement_entry** table = nullptr;  // supplement_buckets chains, or none
  bool loaded = false;
  bool error = false;  // a fault was met: no lookup finds anything
};
supplement_state supplement;

supplement_entry* find_entry(const char* path, int len) {
  if (!supplement.table) return nullptr;
  for (supplement_entry* e = supplement.table[path_hash(path)]; e; e = e->next)
    if (e->path_len == len && !strcmp(e->path, path)) return e;
  return nullptr;
}

void release_table() {
  if (!supplement.table) return;
  for (int i = 0; i < supplement_buckets; i++) {
    for (supplement_entry* e = supplement.table[i]; e;) {
      supplement_entry* next = e->next;
      free(e->path);
      free(e);
      e = next;
    }
  }
  free(supplement.table);
  supplement.table = nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the hexadecimal digits after "0x"; false when a character is not a
// digit or the number does not fit in 64 bits.
bool parse_device(const char* digits, uint64_t* device) {
  uint64_t v = 0;
  for (const char* p = digits; *p; p++) {
    int d = hex_value(*p);
    if (d < 0 || v > (UINT64_MAX >> 4)) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *device = v;
  return true;
}

void enter_entry(char* line, int len, uint64_t device, int line_no) {
  if (!supplement.table) {
    supplement.table =
        static_cast<supplement_entry**>(calloc(supplement_buckets, sizeof(supplement_entry*)));
    if (!supplement.table) no_space("%s: no space for mount supplement hash buckets\n", progname);
  }
  auto* e = static_cast<supplement_entry*>(malloc(sizeof(supplement_entry)));
  if (!e) {
    line[len] = ' ';
    fprintf(stderr, "%s: no space for mount supplement entry: %d \"%s\"\n", progname, line_no,
            line);
    exit_program(1);
  }
  e->path = static_cast<char*>(malloc(len + 1));
  if (!e->path) {
    line[len] = ' ';
    fprintf(stderr, "%s: no space for mount supplement path: %d \"%s\"\n", progname, line_no, line);
    exit_program(1);
  }
  memcpy(e->path, line, len);
  e->path[len] = '\0';
  e->path_len = len;
  e->device = device;
  e->line = line_no;
  int bucket = path_hash(e->path);
  e->next = supplement.table[bucket];
  supplement.table[bucket] = e;
}

// Checks one line (newline removed) and enters it; a fault sets the error
// flag.
void load_line(char* line, int line_no) {
  const char* path = opt.mount_supp_path;
  if (line[0] != '/') {
    if (!opt.no_warnings)
      fprintf(stderr, "%s: %s line %d: no path: \"%s\"\n", progname, path, line_no, line);
    supplement.error = true;
    return;
  }
  char* blank = strchr(line, ' ');
  if (!blank || strncmp(blank + 1, "0x", 2)) {
    if (!opt.no_warnings)
      fprintf(stderr, "%s: %s line %d: no device: \"%s\"\n", progname, path, line_no, line);
    supplement.error = true;
    return;
  }
  uint64_t device = 0;
  if (!parse_device(blank + 3, &device)) {
    if (!opt.no_warnings)
      fprintf(stderr, "%s: %s line %d: illegal device: \"%s\"\n", progname, path, line_no, line);
    supplement.error = true;
    return;
  }
  int len = static_cast<int>(blank - line);
  *blank = '\0';
  const supplement_entry* earlier = find_entry(line, len);
  if (earlier) {
    *blank = ' ';
    if (earlier->device != device) {
      fprintf(stderr, "%s: %s line %d path duplicate of %d: \"%s\"\n", progname, path, line_no,
              earlier->line, line);
      supplement.error = true;
    }
    return;
  }
  enter_entry(line, len, device, line_no);
}

void load_supplement() {
  supplement.loaded = true;
  const char* path = opt.mount_supp_path;
  if (!is_readable(path, true)) {
    supplement.error = true;
    return;
  }
  FILE* stream = fopen(path, "r");
  if (!stream) {
    out_of_descriptors(errno);
    if (!opt.no_warnings)
      fprintf(stderr, "%s: can't open(%s): %s\n", progname, path, strerror(errno));
    supplement.error = true;
    return;
  }
  char line[supplement_line_size];
  int line_no = 0;
  while (fgets(line, sizeof line, stream)) {
    line_no++;
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') line[n - 1] = '\0';
    load_line(line, line_no);
  }
  if (ferror(stream)) {
    if (!opt.no_warnings) fprintf(stderr, "%s: error reading %s\n", progname, path);
    supplement.error = true;
  }
  fclose(stream);
  if (supplement.error) release_table();
}

}  // namespace

supplement_kind supplement_mode() {
  if (opt.mount_supp_path) return supplement_kind::read;
  if (opt.mount_supp_create) return supplement_kind::write;
  return supplement_kind::none;
}

void write_supplement_line(const mount_entry* entry) {
  if ((entry->valid & stat_valid_dev) && entry->device)
    printf("%s %#lx\n", entry->mount_point, static_cast<unsigned long>(entry->device));
  else
    printf("%s 0x0\n", entry->mount_point);
}

int find_supplement_device(const char* mount_point, uint64_t* device) {
  if (!opt.mount_supp_path) return 0;
  if (!supplement.loaded) load_supplement();
  if (supplement.error) return 0;
  const supplement_entry* e = find_entry(mount_point, static_cast<int>(strlen(mount_point)));
  if (!e) return 0;
  *device = e->device;
  return 1;
}

void reset_supplement() {
  release_table();
  supplement.loaded = false;
  supplement.error = false;
}

}  // namespace vexa
