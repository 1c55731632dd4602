// floor: the kernel reads that a full listing of open files cannot avoid,
// done as cheaply as this program knows how, printing only a count.
//
//   floor [-v] [-a] [-j THREADS] [-m full|inet|file]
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
// Namespaces: per process (but for -m file) the ns/net link, and the socket
// tables once more, from /proc/PID/net, for each network namespace other
// than this program's the first time one of its processes is met; per
// process with maps the ns/mnt link, and each mapped file of a process in
// another mount namespace is stat'ed through /proc/PID/root.
//
// -j THREADS (default 1): the parallel floor. The process list is read
// first; then THREADS threads take processes from it in turn, each making
// the same per-process and per-descriptor calls with buffers of its own.
//
// Output: one line, the number of records a listing would have (cwd, rtd,
// txt, each distinct mapped file and each descriptor). -v adds the number of
// processes, of socket table lines and of failed calls on standard error.
//
// For analysis only (bench/run times the default):
//   -a  reach every file by its absolute path (/proc/PID/fd/N), as a tool
//       that builds path names does, instead of relative to a directory;
//   -m inet  the floor of a listing of Internet sockets: the TCP and UDP
//       tables, and per descriptor the readlink, then lstat, stat and fdinfo
//       only for those whose link names a socket;
//   -m file  the floor of a search for one file: per process a stat of
//       cwd, root and exe and of each distinct mapped file, per descriptor
//       one stat.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

enum mode { m_full, m_inet, m_file };
mode job = m_full;
bool absolute = false;

// What one thread reads into and counts; each thread has its own.
struct worker {
  char buf[1 << 16];
  char scratch[4096];
  long long records = 0, processes = 0, table_lines = 0, failures = 0;
};
thread_local worker* self = nullptr;

// This program's namespace links, and the network namespaces whose tables
// were read (shared by the threads).
std::string own_net, own_mnt;
std::mutex seen_mutex;
std::set<std::string> seen_net;

// A directory to reach files from: a descriptor, or with -a its path.
struct base {
  int fd;
  char path[320];
};

// The (directory, name) pair for a *at call: relative to the base's
// descriptor, or with -a the absolute path in a scratch buffer.
struct where {
  int dirfd;
  const char* name;
};
where at(const base& b, const char* name) {
  if (!absolute) return {b.fd, name};
  snprintf(self->scratch, sizeof self->scratch, "%s/%s", b.path, name);
  return {AT_FDCWD, self->scratch};
}

bool open_base(const base& parent, const char* name, base* out, int flags) {
  where w = at(parent, name);
  int len = snprintf(out->path, sizeof out->path, "%s/%s", parent.path, name);
  if (len < 0 || static_cast<size_t>(len) >= sizeof out->path) return false;
  out->fd = absolute ? AT_FDCWD : openat(w.dirfd, w.name, flags | O_DIRECTORY | O_CLOEXEC);
  return out->fd != -1;
}

void close_base(const base& b) {
  if (!absolute && b.fd >= 0) close(b.fd);
}

// Reads a file to its end in buffer-sized chunks, counting its lines when
// asked, or (once) only its first chunk. Returns the number of bytes of the
// last chunk read, or -1 when the file cannot be opened.
long read_file(const base& b, const char* name, long long* lines, bool once = false) {
  where w = at(b, name);
  int fd = openat(w.dirfd, w.name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  for (;;) {
    ssize_t n = read(fd, self->buf, sizeof self->buf - 1);
    if (n <= 0) break;
    if (lines) {
      for (ssize_t i = 0; i < n; i++) *lines += self->buf[i] == '\n';
    }
    total = n;
    if (once) break;
  }
  close(fd);
  self->buf[total] = '\0';
  return total;
}

void read_socket_tables(const base& dir) {
  static const char* const all[] = {"net/tcp",      "net/tcp6",      "net/udp",     "net/udp6",
                                    "net/unix",     "net/raw",       "net/raw6",    "net/udplite",
                                    "net/udplite6", "net/icmp",      "net/netlink", "net/packet",
                                    "net/sockstat", "net/sockstat6", nullptr};
  static const char* const inet[] = {"net/tcp",      "net/tcp6",      "net/udp", "net/udp6",
                                     "net/sockstat", "net/sockstat6", nullptr};
  for (const char* const* t = job == m_inet ? inet : all; *t; t++)
    read_file(dir, *t, &self->table_lines);
}

void read_tables(const base& proc) {
  if (job == m_full) {
    read_file(proc, "mounts", nullptr);
    read_file(proc, "locks", nullptr);
  }
  if (job == m_file) {
    read_file(proc, "mounts", nullptr);
    return;
  }
  read_socket_tables(proc);
}

// The text of a namespace link of the process, or "" when unreadable.
std::string ns_link(const base& dir, const char* name) {
  char text[64];
  where w = at(dir, name);
  ssize_t n = readlinkat(w.dirfd, w.name, text, sizeof text);
  if (n < 0) {
    self->failures++;
    return "";
  }
  return std::string(text, static_cast<size_t>(n));
}

// Reads the socket tables of the process's network namespace when it is
// not this program's and no other process of it was met before.
void foreign_tables(const base& pdir) {
  std::string net = ns_link(pdir, "ns/net");
  if (net.empty() || net == own_net) return;
  {
    std::lock_guard<std::mutex> hold(seen_mutex);
    if (!seen_net.insert(net).second) return;
  }
  read_socket_tables(pdir);
}

// readlink and stat of one of the cwd, root and exe links.
void special(const base& pdir, const char* name) {
  char link[4097];
  struct stat st;
  self->records++;
  where w = at(pdir, name);
  if (job != m_file && readlinkat(w.dirfd, w.name, link, sizeof link) < 0) {
    self->failures++;
    return;
  }
  if (fstatat(w.dirfd, w.name, &st, 0) < 0) self->failures++;
}

// Each distinct (device, inode) of the maps, other than anonymous ones, is
// stat'ed by its path.
void maps(const base& pdir, bool foreign_root) {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  where w = at(pdir, "maps");
  int fd = openat(w.dirfd, w.name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    self->failures++;
    return;
  }
  // Map lines are short; keep a partial line at the front of the buffer.
  size_t have = 0;
  for (;;) {
    ssize_t n = read(fd, self->buf + have, sizeof self->buf - 1 - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    self->buf[have] = '\0';
    char* line = self->buf;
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
            self->records++;
            const char* path = end;
            char rooted[4400];
            if (foreign_root) {
              snprintf(rooted, sizeof rooted, "%s/root%s", pdir.path, end);
              path = rooted;
            }
            if (stat(path, &st) < 0) self->failures++;
          }
        }
      }
      line = nl + 1;
    }
    have = static_cast<size_t>(self->buf + have - line);
    memmove(self->buf, line, have);
  }
  close(fd);
}

// The work for one descriptor; what is done depends on the job.
void descriptor(const base& fdd, const base& infod, const char* name) {
  char link[4097];
  char info[4096];
  struct stat ls, st;
  self->records++;
  where w = at(fdd, name);
  if (job == m_file) {
    if (fstatat(w.dirfd, w.name, &st, 0) < 0) self->failures++;
    return;
  }
  ssize_t n = readlinkat(w.dirfd, w.name, link, sizeof link);
  if (n < 0) {
    self->failures++;
    return;
  }
  if (job == m_inet && (n < 8 || memcmp(link, "socket:[", 8) != 0)) return;
  if (fstatat(w.dirfd, w.name, &ls, AT_SYMLINK_NOFOLLOW) < 0) self->failures++;
  if (fstatat(w.dirfd, w.name, &st, 0) < 0) self->failures++;
  where wi = at(infod, name);
  int fi = infod.fd == -1 ? -1 : openat(wi.dirfd, wi.name, O_RDONLY | O_CLOEXEC);
  if (fi < 0) {
    self->failures++;
    return;
  }
  if (read(fi, info, sizeof info) < 0) self->failures++;
  close(fi);
}

void descriptors(const base& pdir) {
  base fdd, infod;
  if (!open_base(pdir, "fd", &fdd, O_RDONLY)) {
    self->failures++;
    self->records++;
    return;
  }
  if (!open_base(pdir, "fdinfo", &infod, O_PATH)) self->failures++;
  // The listing itself needs a descriptor of its own with -a.
  int listfd = absolute ? open(fdd.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : dup(fdd.fd);
  DIR* d = listfd < 0 ? nullptr : fdopendir(listfd);
  if (!d) {
    self->failures++;
    self->records++;
  } else {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      descriptor(fdd, infod, e->d_name);
    }
    closedir(d);
  }
  close_base(fdd);
  close_base(infod);
}

// One process: its owner, its stat line, then its files.
void one_process(const base& proc, const char* pid) {
  base pdir;
  if (!open_base(proc, pid, &pdir, O_PATH)) return;
  struct stat owner;
  bool ok = absolute ? stat(pdir.path, &owner) == 0 : fstat(pdir.fd, &owner) == 0;
  if (!ok || read_file(pdir, "stat", nullptr, true) <= 0) {
    close_base(pdir);
    return;
  }
  self->processes++;
  if (job != m_file) foreign_tables(pdir);
  if (job != m_inet) {
    special(pdir, "cwd");
    special(pdir, "root");
    special(pdir, "exe");
    std::string mnt = ns_link(pdir, "ns/mnt");
    maps(pdir, !mnt.empty() && !own_mnt.empty() && mnt != own_mnt);
  }
  descriptors(pdir);
  close_base(pdir);
}

// Takes processes from the list in turn until none is left.
void work(worker* w, const base* proc, const std::vector<std::string>* pids,
          std::atomic<size_t>* next) {
  self = w;
  for (size_t i; (i = next->fetch_add(1, std::memory_order_relaxed)) < pids->size();)
    one_process(*proc, (*pids)[i].c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  int threads = 1;
  int opt;
  bool bad = false;
  while ((opt = getopt(argc, argv, "vaj:m:")) != -1) {
    switch (opt) {
      case 'v': verbose = true; break;
      case 'a': absolute = true; break;
      case 'j':
        threads = atoi(optarg);
        bad |= threads < 1 || threads > 1024;
        break;
      case 'm':
        if (!strcmp(optarg, "full"))
          job = m_full;
        else if (!strcmp(optarg, "inet"))
          job = m_inet;
        else if (!strcmp(optarg, "file"))
          job = m_file;
        else
          bad = true;
        break;
      default: bad = true;
    }
  }
  if (bad) {
    fprintf(stderr, "usage: floor [-v] [-a] [-j THREADS] [-m full|inet|file]\n");
    return 2;
  }
  base proc;
  snprintf(proc.path, sizeof proc.path, "/proc");
  proc.fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = proc.fd < 0 ? nullptr : fdopendir(dup(proc.fd));
  if (!list) {
    perror("floor: /proc");
    return 1;
  }
  if (absolute) {
    close(proc.fd);
    proc.fd = AT_FDCWD;
  }
  std::vector<worker> workers(static_cast<size_t>(threads));
  self = &workers[0];
  read_tables(proc);
  base self_dir;
  if (open_base(proc, "self", &self_dir, O_PATH)) {
    own_net = ns_link(self_dir, "ns/net");
    own_mnt = ns_link(self_dir, "ns/mnt");
    close_base(self_dir);
  }
  std::vector<std::string> pids;
  while (dirent* e = readdir(list))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') pids.emplace_back(e->d_name);
  closedir(list);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++)
    pool.emplace_back(work, &workers[static_cast<size_t>(t)], &proc, &pids, &next);
  work(&workers[0], &proc, &pids, &next);
  for (std::thread& t : pool) t.join();
  long long records = 0, processes = 0, table_lines = 0, failures = 0;
  for (const worker& w : workers) {
    records += w.records;
    processes += w.processes;
    table_lines += w.table_lines;
    failures += w.failures;
  }
  printf("%lld\n", records);
  if (verbose)
    fprintf(stderr, "floor: %lld processes, %lld socket table lines, %lld failed calls\n",
            processes, table_lines, failures);
  return 0;
}
