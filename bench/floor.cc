// floor: the kernel reads that a full listing of open files cannot avoid,
// done as cheaply as this program knows how, printing only a count.
//
//   floor [-v]
//
// Once: /proc/mounts, /proc/locks and the socket tables under /proc/net.
// Per process: the owner of /proc/PID, its stat line, the cwd, root and exe
// links (readlink and stat of the target each), the maps (and a stat of
// each distinct mapped file, as the listing checks the file still is the
// one mapped). Per descriptor: readlink, lstat of the link, stat of the
// target and a read of its fdinfo. Paths are reached relative to directory
// descriptors, and every file is read with plain read(2) into one buffer.
// No text is formatted, sorted or printed: the time of this program is the
// limit against which a tool that does the whole job is measured.
//
// Output: one line, the number of records a listing would have (cwd, rtd,
// txt, each distinct mapped file and each descriptor). -v adds the number of
// processes, of socket table lines and of failed calls on standard error.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

char buf[1 << 16];
long long records = 0, processes = 0, table_lines = 0, failures = 0;

// Reads a file to its end in buf-sized chunks, counting its lines when
// asked, or (once) only its first chunk. Returns the number of bytes of the
// last chunk read, or -1 when the file cannot be opened.
long read_file(int dirfd, const char* name, long long* lines, bool once = false) {
  int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf - 1);
    if (n <= 0) break;
    if (lines) {
      for (ssize_t i = 0; i < n; i++) *lines += buf[i] == '\n';
    }
    total = n;
    if (once) break;
  }
  close(fd);
  buf[total] = '\0';
  return total;
}

void read_tables() {
  int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  read_file(proc, "mounts", nullptr);
  read_file(proc, "locks", nullptr);
  static const char* const tables[] = {
      "net/tcp",  "net/tcp6",    "net/udp",      "net/udp6",    "net/unix",
      "net/raw",  "net/raw6",    "net/udplite",  "net/udplite6", "net/icmp",
      "net/netlink", "net/packet", "net/sockstat", "net/sockstat6"};
  for (const char* t : tables) read_file(proc, t, &table_lines);
  close(proc);
}

// readlink and stat of one of the cwd, root and exe links.
void special(int pdir, const char* name) {
  char link[4097];
  struct stat st;
  records++;
  if (readlinkat(pdir, name, link, sizeof link) < 0) {
    failures++;
    return;
  }
  if (fstatat(pdir, name, &st, 0) < 0) failures++;
}

// Each distinct (device, inode) of the maps, other than anonymous ones, is
// stat'ed by its path.
void maps(int pdir) {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  int fd = openat(pdir, "maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failures++;
    return;
  }
  // Map lines are short; keep a partial line at the front of the buffer.
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, buf + have, sizeof buf - 1 - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    buf[have] = '\0';
    char* line = buf;
    while (char* nl = strchr(line, '\n')) {
      *nl = '\0';
      // start-end perms offset major:minor inode path
      char* p = line;
      for (int field = 0; field < 3 && p; field++) {
        p = strchr(p, ' ');
        if (p) p++;
      }
      if (p) {
        char* end;
        unsigned long major = strtoul(p, &end, 16);
        unsigned long minor = *end == ':' ? strtoul(end + 1, &end, 16) : 0;
        unsigned long long inode = strtoull(end, &end, 10);
        while (*end == ' ') end++;
        uint64_t dev = (static_cast<uint64_t>(major) << 32) | minor;
        if (*end == '/' && (dev || inode)) {
          bool dup = false;
          for (const auto& s : seen) dup |= s.first == dev && s.second == inode;
          if (!dup) {
            seen.emplace_back(dev, inode);
            struct stat st;
            records++;
            if (stat(end, &st) < 0) failures++;
          }
        }
      }
      line = nl + 1;
    }
    have = static_cast<size_t>(buf + have - line);
    memmove(buf, line, have);
  }
  close(fd);
}

void descriptors(int pdir) {
  int fdd = openat(pdir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fdd < 0) {
    failures++;
    records++;
    return;
  }
  int infod = openat(pdir, "fdinfo", O_PATH | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fdopendir(fdd);
  char link[4097];
  char info[4096];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    records++;
    if (readlinkat(fdd, e->d_name, link, sizeof link) < 0) {
      failures++;
      continue;
    }
    struct stat ls, st;
    if (fstatat(fdd, e->d_name, &ls, AT_SYMLINK_NOFOLLOW) < 0) failures++;
    if (fstatat(fdd, e->d_name, &st, 0) < 0) failures++;
    int fi = infod < 0 ? -1 : openat(infod, e->d_name, O_RDONLY | O_CLOEXEC);
    if (fi < 0) {
      failures++;
      continue;
    }
    if (read(fi, info, sizeof info) < 0) failures++;
    close(fi);
  }
  closedir(d);
  if (infod >= 0) close(infod);
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = argc > 1 && strcmp(argv[1], "-v") == 0;
  read_tables();
  DIR* proc = opendir("/proc");
  if (!proc) {
    perror("floor: /proc");
    return 1;
  }
  int procfd = dirfd(proc);
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int pdir = openat(procfd, e->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (pdir < 0) continue;
    struct stat owner;
    if (fstat(pdir, &owner) < 0 || read_file(pdir, "stat", nullptr, true) <= 0) {
      close(pdir);
      continue;
    }
    processes++;
    special(pdir, "cwd");
    special(pdir, "root");
    special(pdir, "exe");
    maps(pdir);
    descriptors(pdir);
    close(pdir);
  }
  closedir(proc);
  printf("%lld\n", records);
  if (verbose)
    fprintf(stderr, "floor: %lld processes, %lld socket table lines, %lld failed calls\n",
            processes, table_lines, failures);
  return 0;
}
