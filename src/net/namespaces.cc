// Network namespaces: the socket tables of each namespace a pass meets. A
// socket is described from the tables of its holder's namespace; vexa's
// own are read from /proc/net, any other namespace's from /proc/PID/net of
// a process in it, each table at most once per pass: when a socket of that
// namespace needs it, or, in a pass that reads vexa's own tables beside the
// walk, as a job started when the namespace's first process is collected.
//
// Also the mount namespace of the process whose files are collected: paths
// it reports are stat'ed through its /proc/PID/root when that namespace is
// not vexa's.
//
// Shared between collecting threads: the registry of namespaces, under
// its lock; the process a namespace's tables are read through, under
// its dir_lock; each slot's table read, under that slot's own lock, so
// that threads read different tables at once and one that needs a table
// waits only for that table (the readers' stream buffers are per thread);
// a slot's read mark, set with release order once its table is filled, so
// that lookups after it need no lock; the early-reads flag, written by the
// thread that starts a pass before the workers run. Per thread (one
// struct): the process being collected, what is known of its namespaces,
// the network namespace in use and the table readers' stream buffers.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "guard/guard.h"
#include "net/net.h"

namespace vexa {

namespace {

// File names under /proc/net, in slot order.
const char* const net_file_names[np_count] = {
    "ax25",        "icmp",      "ipx",      "netlink", "packet",   "raw",
    "sctp/assocs", "sctp/eps",  "sockstat", "tcp",     "udp",      "udplite",
    "raw6",        "sockstat6", "tcp6",     "udp6",    "udplite6", "unix"};

}  // namespace

// One network namespace: its tables, the process directory they are read
// through (/proc/ for vexa's own: /proc/net), the composed paths and the
// slots read in this pass.
struct net_view {
  uint64_t ns;  // the namespace's inode (net:[N]); 0 for vexa's
  net_tables tables;
  path_buffer dir;  // "/proc/PID/" of the process read through
  int dir_len;
  path_buffer paths[np_count];
  std::atomic<uint32_t> read;       // a bit per slot released this pass
  std::atomic<uint32_t> done;       // a bit per slot read whose diagnostics are kept
  bool met;                         // a process of it was collected this pass
  shared_diag diag[np_count];       // what each slot's read wrote this pass
  std::mutex dir_lock;              // held while dir is written or read
  std::mutex slot_locks[np_count];  // each held while its slot's table is read
};

namespace {

// The scout of a pass: running, under lock, while its thread reads the
// process list; stop asks it to end early. Never destroyed, as the table
// pools: a scout may still run at exit.
struct scout_state {
  std::mutex lock;
  std::condition_variable ended;
  bool running = false;
  std::atomic<bool> stop{false};
};
scout_state& scout = *new scout_state;

// The network namespaces of the run, with one owner. own is vexa's own
// namespace (its tables, paths and marks follow net_view's rules).
// early_reads is set while a pass reads every namespace's tables beside the
// walk (a namespace is learned as its first process is collected, and its
// tables start then), written by the thread that starts a pass before the
// workers run. proc_prefix is the process directories' parent ("/proc/",
// from the pass's table prefix), written by set_net_paths between passes,
// while no scout runs, and read by the scout. met is the list of the other
// namespaces met so far in the run, its members under its lock (each
// view's own members keep their own locks and marks).
struct met_views {
  std::mutex lock;
  net_view** list = nullptr;
  int count = 0;
  int capacity = 0;
};
struct net_namespaces {
  net_view own;
  std::atomic<bool> early_reads{false};
  path_buffer proc_prefix = {nullptr, 0};
  int proc_prefix_len = 0;
  met_views met;
};
net_namespaces nets;
constexpr int views_step = 10;

// What the calling thread knows of the process it collects (its directory,
// its network namespace and whether its mount namespace is vexa's, once
// learned), the network namespace whose tables it reads or searches now,
// the buffers its paths are composed in and those it reads tables through.
enum class mount_view : uint8_t { unknown, shared, own };
struct thread_view {
  const char* process_dir = nullptr;
  int process_dir_len = 0;
  net_view* process_view = nullptr;
  mount_view process_mounts = mount_view::unknown;
  net_view* active_view = &nets.own;
  path_buffer ns_link_path = {nullptr, 0};
  path_buffer root_path = {nullptr, 0};  // its /proc/PID/root
  int root_len = 0;
  path_buffer rooted_path = {nullptr, 0};  // the root and a path
  table_streams streams = {};
};
thread_local thread_view here;  // each thread collects its own process, through buffers of its own

// The inode of a namespace link ("net:[4026531840]"), or 0 when the link
// cannot be read or has another form.
uint64_t ns_inode(const char* link_path) {
  char text[64];
  ssize_t n = readlink(link_path, text, sizeof text - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* open = strchr(text, '[');
  if (!open) return 0;
  char* end;
  unsigned long long v = strtoull(open + 1, &end, 10);
  return *end == ']' ? v : 0;
}

// vexa's own network and mount namespaces, read once.
uint64_t own_net_ns() {
  static const uint64_t ns = ns_inode("/proc/self/ns/net");
  return ns;
}
uint64_t own_mount_ns() {
  static const uint64_t ns = ns_inode("/proc/self/ns/mnt");
  return ns;
}

// The view of namespace ns, made on first meeting. Called with nets.met.lock.
net_view* find_view(uint64_t ns) {
  for (int i = 0; i < nets.met.count; i++)
    if (nets.met.list[i]->ns == ns) return nets.met.list[i];
  grow_table(nets.met.list, nets.met.capacity, static_cast<size_t>(nets.met.count) + 1, views_step,
             [](size_t, size_t bytes) {
               no_space("%s: can't allocate %d bytes for network namespaces\n", progname,
                        static_cast<int>(bytes));
             });
  auto* v = new (std::nothrow) net_view{};
  if (!v)
    no_space("%s: can't allocate %d bytes for network namespaces\n", progname,
             static_cast<int>(sizeof(net_view)));
  v->ns = ns;
  nets.met.list[nets.met.count++] = v;
  return v;
}

constexpr uint32_t slot_bit(int slot) { return uint32_t{1} << slot; }

// Releases a view with its tables and paths.
void drop_view(net_view* v) {
  net_view* was = here.active_view;
  here.active_view = v;
  free_socket_tables();
  here.active_view = was;
  free(v->dir.text);
  for (path_buffer& p : v->paths) free(p.text);
  for (shared_diag& d : v->diag) clear_shared_diag(&d);
  delete v;
}

}  // namespace

sock_table<tcp_udp>& tcp_udp_table = nets.own.tables.tcp4;
sock_table<tcp_udp6>& tcp_udp6_table = nets.own.tables.tcp6;

net_tables& active_tables() { return here.active_view->tables; }

table_streams& thread_streams() { return here.streams; }

void set_net_paths(const char* prefix, int prefix_len) {
  nets.early_reads.store(false, std::memory_order_release);
  // "/proc/net/" less its "net/".
  nets.proc_prefix_len =
      build_path(prefix, prefix_len > 4 ? prefix_len - 4 : 0, &nets.proc_prefix, "");
  std::lock_guard<std::mutex> hold(nets.met.lock);
  for (int i = 0; i < np_count; i++)
    build_path(prefix, prefix_len, &nets.own.paths[i], net_file_names[i]);
  nets.own.read.store(0, std::memory_order_release);
  nets.own.done.store(0, std::memory_order_release);
  // A namespace none of whose processes was met in the last pass is gone
  // (or out of the selection): its tables go, so that a long repeat run on
  // a host whose containers come and go does not keep them all.
  for (int i = 0; i < np_count; i++) clear_shared_diag(&nets.own.diag[i]);
  int kept = 0;
  for (int i = 0; i < nets.met.count; i++) {
    net_view* v = nets.met.list[i];
    if (!v->met) {
      drop_view(v);
      continue;
    }
    v->met = false;
    v->read.store(0, std::memory_order_release);
    v->done.store(0, std::memory_order_release);
    for (int j = 0; j < np_count; j++) clear_shared_diag(&v->diag[j]);
    nets.met.list[kept++] = v;
  }
  nets.met.count = kept;
}

const char* pending_net_path(int slot) {
  if (slot < 0 || slot >= np_count) return nullptr;
  net_view* v = here.active_view;
  if (v->read.load(std::memory_order_acquire) & slot_bit(slot)) return nullptr;
  if (v == &nets.own) return v->paths[slot].text;
  // Another namespace: through the process met last in it (which is alive
  // as its files are being collected).
  std::lock_guard<std::mutex> hold(v->dir_lock);
  int len = build_path(v->dir.text, v->dir_len, &v->paths[slot], "net/");
  build_path(v->paths[slot].text, len, &v->paths[slot], net_file_names[slot]);
  return v->paths[slot].text;
}

void release_net_path(int slot) {
  if (slot < 0 || slot >= np_count) return;
  net_view* v = here.active_view;
  if (v != &nets.own) {
    // The process gone, its tables read as empty: leave the slot pending.
    std::lock_guard<std::mutex> hold(v->dir_lock);
    if (v->dir.text) {
      v->dir.text[v->dir_len - 1] = '\0';
      bool gone = access(v->dir.text, F_OK) != 0 && errno == ENOENT;
      v->dir.text[v->dir_len - 1] = '/';
      if (gone) return;
    }
  }
  v->read.fetch_or(slot_bit(slot), std::memory_order_release);
}

bool read_if_pending(int slot, void (*reader)(const char* path)) {
  const char* path = pending_net_path(slot);
  if (!path) return false;
  reader(path);
  release_net_path(slot);
  return true;
}

shared_diag* net_slot_diag(int slot) { return &here.active_view->diag[slot]; }

void mark_net_slot_done(int slot) {
  if (net_slot_read(slot))
    here.active_view->done.fetch_or(slot_bit(slot), std::memory_order_release);
}

bool net_slot_done(int slot) {
  return here.active_view->done.load(std::memory_order_acquire) & slot_bit(slot);
}

bool net_slot_read(int slot) {
  return here.active_view->read.load(std::memory_order_acquire) & slot_bit(slot);
}

void lock_net_slot(int slot) { here.active_view->slot_locks[slot].lock(); }
void unlock_net_slot(int slot) { here.active_view->slot_locks[slot].unlock(); }

namespace {

// Learns the network namespace of the process named last (once per
// process). A namespace other than vexa's that is met for the first time
// in an early-reading pass has its tables started.
net_view* process_namespace() {
  if (here.process_view) return here.process_view;
  build_path(here.process_dir, here.process_dir_len, &here.ns_link_path, "ns/net");
  uint64_t ns = ns_inode(here.ns_link_path.text);
  if (ns == 0 || ns == own_net_ns()) return here.process_view = &nets.own;
  bool first;
  {
    std::lock_guard<std::mutex> hold(nets.met.lock);
    here.process_view = find_view(ns);
    first = !here.process_view->met;
    here.process_view->met = true;
  }
  {
    // Later reads of this namespace go through this process.
    std::lock_guard<std::mutex> hold(here.process_view->dir_lock);
    here.process_view->dir_len =
        build_path(here.process_dir, here.process_dir_len, &here.process_view->dir, "");
  }
  if (first && nets.early_reads.load(std::memory_order_acquire))
    start_namespace_reads(here.process_view);
  return here.process_view;
}

}  // namespace

namespace {

// Meets the network namespace of the process directory dir ("/proc/PID/",
// dir_len bytes) ahead of the walk: a namespace other than vexa's not met
// yet in this pass is read through that process, its tables started.
void scout_process(const char* dir, int dir_len, path_buffer* link) {
  build_path(dir, dir_len, link, "ns/net");
  uint64_t ns = ns_inode(link->text);
  if (ns == 0 || ns == own_net_ns()) return;
  net_view* v;
  {
    std::lock_guard<std::mutex> hold(nets.met.lock);
    v = find_view(ns);
    if (v->met) return;
    v->met = true;
  }
  {
    std::lock_guard<std::mutex> hold(v->dir_lock);
    v->dir_len = build_path(dir, dir_len, &v->dir, "");
  }
  start_namespace_reads(v);
}

// The scout's thread: every process directory's namespace link, in the
// order of the process list, until the list ends or the scout is stopped.
void scout_thread() {
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
  path_buffer dir = {nullptr, 0}, link = {nullptr, 0};
  if (DIR* listing = opendir(nets.proc_prefix.text)) {
    while (dirent* e = readdir(listing)) {
      if (scout.stop.load(std::memory_order_relaxed)) break;
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      int len = build_path(nets.proc_prefix.text, nets.proc_prefix_len, &dir, e->d_name);
      len = build_path(dir.text, len, &dir, "/");
      scout_process(dir.text, len, &link);
    }
    closedir(listing);
  }
  free(dir.text);
  free(link.text);
  std::lock_guard<std::mutex> hold(scout.lock);
  scout.running = false;
  scout.ended.notify_all();
}

}  // namespace

void start_namespace_scout() {
  static bool registered = false;
  if (!registered) {
    // A child forked later has no scout.
    pthread_atfork(nullptr, nullptr, [] { scout.running = false; });
    registered = true;
  }
  std::lock_guard<std::mutex> hold(scout.lock);
  if (scout.running || !nets.proc_prefix.text) return;
  scout.stop.store(false);
  // A thread the system refuses leaves each namespace to its first process.
  try {
    std::thread(scout_thread).detach();
  } catch (const std::system_error&) {
    return;
  }
  scout.running = true;
}

void stop_namespace_scout() {
  std::unique_lock<std::mutex> hold(scout.lock);
  scout.stop.store(true);
  scout.ended.wait(hold, [] { return !scout.running; });
}

void set_collected_process(const char* dir, int dir_len) {
  here.process_dir = dir;
  here.process_dir_len = dir_len;
  here.process_view = nullptr;
  here.process_mounts = mount_view::unknown;
  if (dir && nets.early_reads.load(std::memory_order_acquire)) process_namespace();
}

void set_early_namespace_reads(bool on) { nets.early_reads.store(on, std::memory_order_release); }

void use_process_namespace() {
  here.active_view = here.process_dir ? process_namespace() : &nets.own;
}

void use_namespace(net_view* v) { here.active_view = v; }

namespace {

int new_diag_socket() { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// A diagnostics socket made inside the namespace of the link at ns_path:
// a thread joins it (only that thread's namespace changes) and the socket
// stays in it after the thread ends. -1 when the namespace cannot be
// joined (an ordinary user, no such process any more).
int diag_socket_in(const char* ns_path) {
  int fd = -1;
  try {
    std::thread joiner([ns_path, &fd] {
      int ns = open(ns_path, O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      if (setns(ns, CLONE_NEWNET) == 0) fd = new_diag_socket();
      close(ns);
    });
    joiner.join();
  } catch (const std::system_error&) {
    return -1;
  }
  return fd;
}

}  // namespace

int open_diag_socket() {
  net_view* v = here.active_view;
  if (v == &nets.own) return new_diag_socket();
  path_buffer ns_path = {nullptr, 0};
  {
    std::lock_guard<std::mutex> hold(v->dir_lock);
    if (!v->dir.text) return -1;
    build_path(v->dir.text, v->dir_len, &ns_path, "ns/net");
  }
  int fd = diag_socket_in(ns_path.text);
  free(ns_path.text);
  return fd;
}

void use_own_namespace() { here.active_view = &nets.own; }

bool foreign_namespace_in_use() { return here.active_view != &nets.own; }

bool process_has_own_mounts() {
  if (here.process_mounts == mount_view::unknown) {
    here.process_mounts = mount_view::shared;
    if (here.process_dir) {
      build_path(here.process_dir, here.process_dir_len, &here.ns_link_path, "ns/mnt");
      uint64_t ns = ns_inode(here.ns_link_path.text);
      if (ns != 0 && own_mount_ns() != 0 && ns != own_mount_ns()) {
        here.process_mounts = mount_view::own;
        here.root_len = build_path(here.process_dir, here.process_dir_len, &here.root_path, "root");
      }
    }
  }
  return here.process_mounts == mount_view::own;
}

const char* as_process_sees(const char* path) {
  if (!path || path[0] != '/' || !process_has_own_mounts()) return path;
  build_path(here.root_path.text, here.root_len, &here.rooted_path, path);
  return here.rooted_path.text;
}

}  // namespace vexa
