// The UNIX-domain socket table: one uxsin record per line of the kernel's
// "unix" file, keyed by socket inode, with the status of each bound path's
// socket node so that a named socket file can select its sockets.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "fs/fs.h"
#include "guard/guard.h"
#include "net/net.h"

namespace vexa {

namespace {

constexpr uint64_t unix_buckets = 128;
// The table of the namespace in use, and its records this pass; past two a
// bucket the buckets quadruple, so that a host with tens of thousands of
// UNIX sockets keeps short chains.
sock_table<uxsin>& unix_table() { return active_tables().unix_socks; }
uint64_t& unix_records() { return active_tables().unix_records; }

void free_unix_records() {
  for (uint64_t b = 0; b < unix_table().count; b++) {
    uxsin* r = unix_table().buckets[b];
    while (r) {
      uxsin* next = r->next;
      free(r->pcb);
      free(r->path);
      free(r);
      r = next;
    }
    unix_table().buckets[b] = nullptr;
  }
}

void prepare_unix_table() {
  unix_records() = 0;
  if (unix_table().buckets) {
    free_unix_records();
    return;
  }
  size_t bytes = unix_buckets * sizeof(uxsin*);
  unix_table().buckets = static_cast<uxsin**>(calloc(unix_buckets, sizeof(uxsin*)));
  if (!unix_table().buckets)
    no_space("%s: can't allocate %d bytes for Unix socket info\n", progname,
             static_cast<int>(bytes));
  unix_table().count = unix_buckets;
}

// Moves every record into a bucket array four times as large.
void grow_unix_table() {
  uint64_t count = unix_table().count * 4;
  size_t bytes = count * sizeof(uxsin*);
  auto** buckets = static_cast<uxsin**>(calloc(count, sizeof(uxsin*)));
  if (!buckets)
    no_space("%s: can't allocate %d bytes for Unix socket info\n", progname,
             static_cast<int>(bytes));
  sock_table<uxsin> grown = {buckets, count};
  for (uint64_t b = 0; b < unix_table().count; b++) {
    for (uxsin* r = unix_table().buckets[b]; r;) {
      uxsin* next = r->next;
      add_record(grown, r);
      r = next;
    }
  }
  free(unix_table().buckets);
  unix_table() = grown;
}

// Records the device and inode of the node a bound path names, when it is
// still a socket: a removed node or a name reused by another file type
// cannot select the socket. Abstract names never reach here.
void stat_socket_node(uxsin* r) {
  struct stat st;
  int rc = stat_walked_path(r->path, true, &st);
  if (rc != 0 || (st.st_mode & S_IFMT) != S_IFSOCK) return;
  r->node_def = 1;
  r->node_dev = st.st_dev;
  r->node_inode = st.st_ino;
  r->node_rdev = st.st_rdev;
}

// One data line: kernel address, colon, reference count, protocol, flags,
// type, state, inode and an optional path. The path is the whole rest of
// the line after the inode, so blanks and colons in it are kept.
void unix_line(char** fields, int nfields) {
  uint64_t inode;
  if (!convert_inode(fields[6], &inode)) return;
  if (find_inode(unix_table(), inode)) return;
  char* pcb = nullptr;
  if (*fields[0]) {
    size_t len = strlen(fields[0]) + 3;
    pcb = static_cast<char*>(malloc(len));
    if (!pcb)
      no_space("%s: can't allocate %d bytes for UNIX PCB: %s\n", progname, static_cast<int>(len),
               fields[0]);
    snprintf(pcb, len, "0x%s", fields[0]);
  }
  char* path = nullptr;
  if (nfields >= 8 && *fields[7]) {
    size_t len = strlen(fields[7]) + 1;
    path = static_cast<char*>(malloc(len));
    if (!path)
      no_space("%s: can't allocate %d bytes for UNIX path \"%s\"\n", progname,
               static_cast<int>(len), fields[7]);
    memcpy(path, fields[7], len);
  }
  auto* r = static_cast<uxsin*>(calloc(1, sizeof(uxsin)));
  if (!r)
    no_space("%s: can't allocate %d bytes for uxsin struct\n", progname,
             static_cast<int>(sizeof(uxsin)));
  r->inode = inode;
  r->pcb = pcb;
  r->path = path;
  // Another namespace's paths name files of its processes' trees: their
  // nodes are found through a holder's root when a named file asks
  // (unix_socket_node).
  if (path && path[0] == '/' && !foreign_namespace_in_use()) stat_socket_node(r);
  add_record(unix_table(), r);
  if (++unix_records() > 2 * unix_table().count) grow_unix_table();
}

const column_title unix_titles[] = {
    {0, "Num"},  {1, "RefCount"}, {2, "Protocol"}, {3, "Flags"},
    {4, "Type"}, {5, "St"},       {6, "Inode"},    {7, "Path"},
};

}  // namespace

void read_unix(const char* path) {
  prepare_unix_table();
  // Header and data lines split at colons too; the header needs all eight
  // titles, Path included. The path is the rest of the line after the
  // inode field.
  static const table_layout layout = {7, unix_titles, 8, ":", 7, ":", 6};
  read_table_lines(path, &thread_streams().unix_socks, layout, unix_line);
}

void free_unix_table() {
  free_unix_records();
  free(unix_table().buckets);
  unix_table() = {};
  unix_records() = 0;
}

uxsin* find_unix(uint64_t inode) { return find_inode(unix_table(), inode); }

}  // namespace vexa
