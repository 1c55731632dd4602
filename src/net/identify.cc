// Socket identification: finds a socket's inode in the kernel's socket
// tables, reading each on first need in a fixed order (the rare families
// first, TCP/UDP after them), and describes the socket in its file record.
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/xattr.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"
#include "select/select.h"

namespace vexa {

namespace {

// Copies at most limit bytes of text into a buffer of size bytes, cut to
// fit and always terminated (what snprintf's "%.*s" stores).
void copy_cut(char* buf, size_t size, const char* text, size_t limit) {
  size_t n = strnlen(text, limit);
  if (n > size - 1) n = size - 1;
  memcpy(buf, text, n);
  buf[n] = '\0';
}

// What the cascade knows of the socket being identified, and the record it
// fills: the file, its process's PID and the buffer names are composed in.
struct socket_query {
  const char* name;
  const char* path;
  const struct stat* st;
  int st_valid;
  uint64_t inode;
  local_file* f;
  int32_t pid;
  name_buffer buf;
};

void set_type(local_file* f, const char* text) {
  copy_cut(f->type, sizeof f->type, text, sizeof f->type);
}

void set_inode_number(local_file* f, uint64_t inode) {
  f->inode = inode;
  f->inode_kind = inode_number;
}

// NODE shows iproto and DEVICE shows the inode in decimal.
void set_inode_text(const socket_query& q, uint64_t inode) {
  char buf[64];
  format_number(buf, sizeof buf, formats.inode, static_cast<unsigned long long>(inode));
  set_dev_ch(q.f, q.pid, buf);
  q.f->inode = inode;
  q.f->inode_kind = inode_proto;
}

void set_iproto(local_file* f, const char* text) { copy_cut(f->iproto, sizeof f->iproto, text, 7); }

const char* tcp_udp_proto_name(int proto) {
  switch (proto) {
    case proto_tcp: return "TCP";
    case proto_udp: return "UDP";
    case proto_udplite: return "UDPLITE";
    default: return "unknown";
  }
}

// Reads the TCP, UDP and UDP-Lite sockets of one family (slots in protocol
// order, its sockstat slot beside them) into its table, emptied before the
// TCP ones, through netlink where the namespace allows it, else from the
// files; with -X they are released unread. A protocol is passed over (the
// table still emptied and sized) when the namespace's sockstat counts no
// socket of it in use, in another namespace and wherever netlink serves:
// the kernel walks the whole machine's table for each namespace's file or
// dump, which an IPv4-only container would otherwise pay for its empty
// IPv6 files too, and a listing whose tables all start with the pass for
// protocols that no socket uses.
void read_tcp_files(const int slots[3], int sockstat_slot, void (*reader)(const char*, int, bool)) {
  long in_use[3] = {-1, -1, -1};
  bool counted = foreign_namespace_in_use() || !diag_forced_off();
  if (counted && !opt.skip_tcp_udp && pending_net_path(slots[proto_tcp]))
    sockstat_in_use(pending_net_path(sockstat_slot), sockstat_slot == np_sockstat6, in_use);
  for (int proto = proto_tcp; proto <= proto_udplite; proto++) {
    const char* path = pending_net_path(slots[proto]);
    if (!path) continue;
    if (!opt.skip_tcp_udp) {
      // Sized or emptied first; then the netlink dump, or the file where
      // netlink is refused.
      reader(nullptr, proto, proto == proto_tcp);
      if (in_use[proto] != 0 && !read_inet_diag(sockstat_slot == np_sockstat6, proto))
        reader(path, proto, false);
    }
    release_net_path(slots[proto]);
  }
}

// What a TCP/UDP record of either family shares once its endpoints are set;
// false when the state selection rejects it.
template <class R>
bool describe_tcp(const socket_query& q, const R* r, const char* type, int other_version) {
  if (!test_socket_state(r->state)) {
    q.f->sel_flags |= sel_excluded;
    return false;
  }
  if (selection.inet_requested && selection.inet_version != other_version)
    q.f->sel_flags |= sel_inet;
  set_type(q.f, type);
  set_iproto(q.f, tcp_udp_proto_name(r->proto));
  set_inode_text(q, q.inode);
  return true;
}

template <class R>
void set_tcp_tpi(local_file* f, const R* r) {
  tcp_tpi_info& t = f->tcp_tpi;
  t.kind = r->proto;
  t.state = r->state;
  t.rq = r->rxq;
  t.sq = r->txq;
  t.rq_def = 1;
  t.sq_def = 1;
}

bool is_zero(const unsigned char* a, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (a[i]) return false;
  return true;
}

// ::ffff:a.b.c.d: bytes 0 to 9 zero, bytes 10 and 11 0xff.
bool is_v4_mapped(const unsigned char* a) {
  return is_zero(a, 10) && a[10] == 0xff && a[11] == 0xff;
}

void describe_tcp6(const socket_query& q, const tcp_udp6* r) {
  if (!describe_tcp(q, r, "IPv6", 4)) return;
  unsigned char la[16], fa[16];
  memcpy(la, r->laddr, 16);
  memcpy(fa, r->faddr, 16);
  bool local = !is_zero(la, 16) || r->lport;
  bool foreign = !is_zero(fa, 16) || r->fport;
  // A dual-stack socket talking IPv4 shows its endpoints as IPv4.
  if ((local && is_v4_mapped(la)) || (foreign && is_v4_mapped(fa)))
    set_endpoints(q.f, local ? la + 12 : nullptr, r->lport, foreign ? fa + 12 : nullptr, r->fport,
                  AF_INET);
  else
    set_endpoints(q.f, local ? la : nullptr, r->lport, foreign ? fa : nullptr, r->fport, AF_INET6);
  set_tcp_tpi(q.f, r);
}

void describe_tcp4(const socket_query& q, const tcp_udp* r) {
  if (!describe_tcp(q, r, "IPv4", 6)) return;
  unsigned char la[4], fa[4];
  memcpy(la, &r->laddr, 4);
  memcpy(fa, &r->faddr, 4);
  set_endpoints(q.f, r->laddr || r->lport ? la : nullptr, r->lport,
                r->faddr || r->fport ? fa : nullptr, r->fport, AF_INET);
  set_tcp_tpi(q.f, r);
}

// A UNIX socket: its path (or the caller's name), and a named-file match by
// the socket's node or by name.
void describe_unix(const socket_query& q, const uxsin* r) {
  local_file* f = q.f;
  if (opt.unix_only) f->sel_flags |= sel_unix;
  set_type(f, "unix");
  if (r->pcb) set_dev_ch(f, q.pid, r->pcb);
  set_inode_number(f, r->inode);
  const char* sock_name = r->path ? r->path : q.name;
  set_nm(f, q.pid, sock_name);
  if (!search_files) return;
  uint64_t node_dev, node_inode, node_rdev;
  if (unix_socket_node(r, &node_dev, &node_inode, &node_rdev)) {
    uint64_t dev = f->dev, inode = f->inode, rdev = f->rdev;
    unsigned char dev_def = f->dev_def, rdev_def = f->rdev_def;
    uint8_t kind = f->inode_kind;
    f->dev = node_dev;
    f->inode = node_inode;
    f->rdev = node_rdev;
    f->dev_def = 1;
    f->rdev_def = 1;
    f->inode_kind = inode_number;
    int matched = match_named_file(f, q.buf, match_kind::device_inode, sock_name, nullptr);
    f->dev = dev;
    f->inode = inode;
    f->rdev = rdev;
    f->dev_def = dev_def;
    f->rdev_def = rdev_def;
    f->inode_kind = kind;
    if (matched) {
      f->sel_flags |= sel_name;
      return;
    }
  }
  if ((q.st_valid & stat_valid_mode) &&
      match_named_file(f, q.buf, match_kind::path_name, sock_name, nullptr))
    f->sel_flags |= sel_name;
}

// A socket no table knows: named by the protocol the kernel gives it.
void describe_unknown(const socket_query& q) {
  local_file* f = q.f;
  if (q.st && (q.st_valid & stat_valid_dev)) {
    f->dev = q.st->st_dev;
    f->dev_def = 1;
  }
  if (opt.skip_tcp_udp) {
    set_nm(f, q.pid, "can't identify protocol (-X specified)");
    return;
  }
  static const char prefix[] = "protocol: ";
  size_t plen = sizeof prefix - 1;
  char* text = q.buf.text;
  memcpy(text, prefix, plen + 1);
  size_t room = q.buf.size - 1 - plen;
  ssize_t got = q.path ? getxattr(q.path, "system.sockprotoname", text + plen, room) : -1;
  if (got < 0) {
    set_nm(f, q.pid, "can't identify protocol");
    return;
  }
  text[plen + static_cast<size_t>(got)] = '\0';
  set_nm(f, q.pid, text);
}

// One family of the cascade: read brings its table up to date for this
// pass (each table is read at most once a pass, on first need), after which
// slot (its last) is no longer pending; describe fills q.f and returns
// true when the table holds the socket's inode.
struct socket_reader {
  int slot;
  void (*read)();
  bool (*describe)(const socket_query& q);
};

const int tcp6_slots[3] = {np_tcp6, np_udp6, np_udplite6};
const int tcp_slots[3] = {np_tcp, np_udp, np_udplite};

// The families in the order their tables are read: the rare ones first,
// TCP/UDP after them, ICMP last. With -X the raw IPv6 and TCP/UDP tables
// are released unread and never describe a socket.
const socket_reader socket_readers[] = {
    {np_ax25, [] { read_if_pending(np_ax25, read_ax25); },
     [](const socket_query& q) {
       const ax25sin* r = find_ax25(q.inode);
       if (!r) return false;
       set_type(q.f, "ax25");
       if (r->dev_name) set_dev_ch(q.f, q.pid, r->dev_name);
       set_inode_number(q.f, q.inode);
       compose_ax25_name(r, q.f, q.pid);
       return true;
     }},
    {np_ipx, [] { read_if_pending(np_ipx, read_ipx); },
     [](const socket_query& q) {
       const ipxsin* r = find_ipx(q.inode);
       if (!r) return false;
       set_type(q.f, "ipx");
       set_inode_number(q.f, q.inode);
       if (q.st_valid & stat_valid_dev) {
         q.f->dev = q.st->st_dev;
         q.f->dev_def = 1;
       }
       compose_ipx_name(r, q.f, q.pid, q.buf);
       return true;
     }},
    {np_raw, [] { read_if_pending(np_raw, read_raw); },
     [](const socket_query& q) {
       const rawsin* r = find_raw(q.inode);
       if (!r) return false;
       set_type(q.f, "raw");
       set_inode_number(q.f, q.inode);
       compose_raw_name(r, q.f, q.pid, q.buf);
       return true;
     }},
    {np_netlink, [] { read_if_pending(np_netlink, read_netlink); },
     [](const socket_query& q) {
       const netlink_rec* r = find_netlink(q.inode);
       if (!r) return false;
       set_type(q.f, "netlink");
       set_inode_number(q.f, q.inode);
       compose_netlink_name(r, q.f, q.pid, q.buf);
       return true;
     }},
    {np_packet, [] { read_if_pending(np_packet, read_packet); },
     [](const socket_query& q) {
       const packet_rec* r = find_packet(q.inode);
       if (!r) return false;
       set_type(q.f, "pack");
       set_inode_text(q, q.inode);
       compose_packet_name(r, q.f, q.pid, q.buf);
       return true;
     }},
    {np_unix, [] { read_if_pending(np_unix, read_unix); },
     [](const socket_query& q) {
       const uxsin* r = find_unix(q.inode);
       if (!r) return false;
       describe_unix(q, r);
       return true;
     }},
    {np_raw6,
     [] {
       if (opt.skip_tcp_udp)
         release_net_path(np_raw6);
       else
         read_if_pending(np_raw6, read_raw6);
     },
     [](const socket_query& q) {
       if (opt.skip_tcp_udp) return false;
       const rawsin* r = find_raw6(q.inode);
       if (!r) return false;
       set_type(q.f, "raw6");
       set_inode_number(q.f, q.inode);
       compose_raw_name(r, q.f, q.pid, q.buf);
       return true;
     }},
    {np_udplite6, [] { read_tcp_files(tcp6_slots, np_sockstat6, read_tcp_udp6); },
     [](const socket_query& q) {
       if (opt.skip_tcp_udp) return false;
       const tcp_udp6* r = find_inode(active_tables().tcp6, q.inode);
       if (!r) return false;
       describe_tcp6(q, r);
       return true;
     }},
    {np_udplite, [] { read_tcp_files(tcp_slots, np_sockstat, read_tcp_udp); },
     [](const socket_query& q) {
       if (opt.skip_tcp_udp) return false;
       const tcp_udp* r = find_inode(active_tables().tcp4, q.inode);
       if (!r) return false;
       describe_tcp4(q, r);
       return true;
     }},
    {np_sctp_eps,
     [] {
       // One table from both files, read together.
       if (!pending_net_path(np_sctp_assocs)) return;
       read_sctp(pending_net_path(np_sctp_assocs), pending_net_path(np_sctp_eps));
       release_net_path(np_sctp_assocs);
       release_net_path(np_sctp_eps);
     },
     [](const socket_query& q) {
       const sctpsin* r = find_sctp(q.inode);
       if (!r) return false;
       set_type(q.f, "sock");
       set_iproto(q.f, "SCTP");
       set_inode_text(q, q.inode);
       compose_sctp_name(r, q.f, q.pid, q.buf);
       return true;
     }},
    {np_icmp, [] { read_if_pending(np_icmp, read_icmp); },
     [](const socket_query& q) {
       const icmp_rec* r = find_icmp(q.inode);
       if (!r) return false;
       set_type(q.f, "icmp");
       set_inode_number(q.f, q.inode);
       compose_icmp_name(r, q.f, q.pid, q.buf);
       return true;
     }},
};

// Runs read under its slot's lock unless the slot was read in this pass. On
// a collection worker what the read writes is kept with the slot and put in
// the diagnostics of the first process, in listing order, that needs it.
void read_slot(int slot, void (*read)()) {
  shared_diag* said = net_slot_diag(slot);
  // The read mark is set inside the read, its diagnostics kept after it:
  // a lookup goes on without the lock once both are.
  if (!net_slot_done(slot)) {
    lock_net_slot(slot);
    if (!net_slot_read(slot)) {
      FILE* saved = begin_shared_diag(said);
      read();
      end_shared_diag(saved);
    }
    mark_net_slot_done(slot);
    if (!net_slot_done(slot)) {
      // Still pending (another namespace's process went away while its
      // tables were read): the next reader rewrites the kept text as soon
      // as the lock is free, so it is noted under the lock.
      note_shared_diag(said);
      unlock_net_slot(slot);
      return;
    }
    unlock_net_slot(slot);
  }
  note_shared_diag(said);
}

// The table threads: one per table of vexa's own namespace, started by the
// first pass that reads its tables beside the walk and kept for the run
// (like the collection workers, so that what each thread keeps for itself,
// its stream buffers and field table, stays its own), each reading its
// table once per pass. Never destroyed, since the threads still wait on it
// while the program exits.
struct table_pool {
  std::mutex lock;
  std::condition_variable wake;  // a pass has started
  std::condition_variable done;  // a thread has read its table
  unsigned long pass = 0;
  int threads = 0;
  int unfinished = 0;
};
table_pool& tables_pool = *new table_pool;

// Prepares a thread that reads tables: SIGALRM stays with the threads
// whose guarded calls wait for it, and what a read writes goes to the
// slot's kept diagnostics through the thread's log. False without a log.
bool start_reading_thread(diag_log* log) {
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
  return open_diag_log(log);
}

// Reads one table each pass as a collection worker would, its diagnostics
// kept with the slot for the first process that needs the table.
void table_thread(const socket_reader* reader) {
  diag_log& log = *new diag_log;
  bool have_log = start_reading_thread(&log);
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(tables_pool.lock);
      tables_pool.wake.wait(hold, [&] { return tables_pool.pass != seen; });
      seen = tables_pool.pass;
    }
    // Without a log of its own the table is left to its first lookup.
    if (have_log) {
      diag_sink = &log;
      read_slot(reader->slot, reader->read);
      diag_sink = nullptr;
    }
    std::lock_guard<std::mutex> hold(tables_pool.lock);
    if (--tables_pool.unfinished == 0) tables_pool.done.notify_all();
  }
}

// The namespace jobs: one per table of each other namespace met in an
// early-reading pass, queued in the order the namespaces are met and taken
// by at most table_job_threads threads kept for the run (their stream
// buffers their own). Never destroyed, as the table pool.
struct namespace_job {
  net_view* view;
  const socket_reader* reader;
};
struct job_pool {
  std::mutex lock;
  std::condition_variable wake;  // a job was queued
  std::condition_variable done;  // a job has ended
  std::vector<namespace_job> queue;
  size_t next = 0;  // the first job not taken
  int threads = 0;
  int limit = 0;    // threads this pass may use
  int idle = 0;     // threads waiting for a job
  int running = 0;  // jobs taken and not ended
};
job_pool& jobs_pool = *new job_pool;

// Takes the next job, waiting for one.
namespace_job take_job() {
  std::unique_lock<std::mutex> hold(jobs_pool.lock);
  jobs_pool.idle++;
  jobs_pool.wake.wait(hold, [] { return jobs_pool.next < jobs_pool.queue.size(); });
  jobs_pool.idle--;
  namespace_job job = jobs_pool.queue[jobs_pool.next++];
  if (jobs_pool.next == jobs_pool.queue.size()) {
    jobs_pool.queue.clear();
    jobs_pool.next = 0;
  }
  jobs_pool.running++;
  return job;
}

// Reads one table of another namespace per job, in that namespace.
void job_thread() {
  diag_log& log = *new diag_log;
  bool have_log = start_reading_thread(&log);
  for (;;) {
    namespace_job job = take_job();
    // Without a log of its own the table is left to its first lookup.
    if (have_log) {
      diag_sink = &log;
      use_namespace(job.view);
      read_slot(job.reader->slot, job.reader->read);
      use_own_namespace();
      diag_sink = nullptr;
    }
    std::lock_guard<std::mutex> hold(jobs_pool.lock);
    if (--jobs_pool.running == 0) jobs_pool.done.notify_all();
  }
}

// Puts the current process's namespace in use for a scope, vexa's own
// back at its end.
struct namespace_in_use {
  namespace_in_use() { use_process_namespace(); }
  ~namespace_in_use() { use_own_namespace(); }
  namespace_in_use(const namespace_in_use&) = delete;
  namespace_in_use& operator=(const namespace_in_use&) = delete;
};

}  // namespace

void start_table_reads(int workers) {
  static bool registered = false;
  if (!registered) {
    // A child forked later has none of the threads.
    pthread_atfork(nullptr, nullptr, [] {
      tables_pool.threads = tables_pool.unfinished = 0;
      jobs_pool.threads = jobs_pool.idle = jobs_pool.running = 0;
      jobs_pool.next = jobs_pool.queue.size();
    });
    registered = true;
  }
  set_early_namespace_reads(true);
  {
    // The jobs take the CPUs the workers leave: where the workers fill the
    // machine they meet each namespace's tables on their own anyway, one
    // worker a namespace, and more threads would only contend with them.
    cpu_set_t cpus;
    int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int spare = n - (workers > 1 ? workers : 1);
    std::lock_guard<std::mutex> hold(jobs_pool.lock);
    jobs_pool.limit = spare < table_job_threads ? (spare > 0 ? spare : 0) : table_job_threads;
  }
  if (jobs_pool.limit > 0) start_namespace_scout();
  std::lock_guard<std::mutex> hold(tables_pool.lock);
  constexpr int wanted = sizeof socket_readers / sizeof socket_readers[0];
  while (tables_pool.threads < wanted) {
    // A thread the system refuses leaves its table to the first lookup.
    try {
      std::thread(table_thread, &socket_readers[tables_pool.threads]).detach();
    } catch (const std::system_error&) {
      break;
    }
    tables_pool.threads++;
  }
  tables_pool.unfinished = tables_pool.threads;
  tables_pool.pass++;
  tables_pool.wake.notify_all();
}

void start_namespace_reads(net_view* v) {
  std::lock_guard<std::mutex> hold(jobs_pool.lock);
  if (jobs_pool.limit == 0) return;
  for (const socket_reader& reader : socket_readers) jobs_pool.queue.push_back({v, &reader});
  size_t waiting = jobs_pool.queue.size() - jobs_pool.next;
  int free_threads = jobs_pool.idle;
  while (jobs_pool.threads < jobs_pool.limit && static_cast<size_t>(free_threads) < waiting) {
    // A thread the system refuses leaves its jobs to the others, or to the
    // first lookups.
    try {
      std::thread(job_thread).detach();
    } catch (const std::system_error&) {
      break;
    }
    jobs_pool.threads++;
    free_threads++;
  }
  jobs_pool.wake.notify_all();
}

void finish_table_reads() {
  stop_namespace_scout();
  {
    // The jobs not started are left to their lookups.
    std::unique_lock<std::mutex> hold(jobs_pool.lock);
    jobs_pool.queue.clear();
    jobs_pool.next = 0;
    jobs_pool.done.wait(hold, [] { return jobs_pool.running == 0; });
  }
  std::unique_lock<std::mutex> hold(tables_pool.lock);
  tables_pool.done.wait(hold, [] { return tables_pool.unfinished == 0; });
}

bool unix_socket_node(const uxsin* r, uint64_t* dev, uint64_t* inode, uint64_t* rdev) {
  namespace_in_use in_use;
  if (!foreign_namespace_in_use() && !process_has_own_mounts()) {
    if (!r->node_def) return false;
    *dev = r->node_dev;
    *inode = r->node_inode;
    *rdev = r->node_rdev;
    return true;
  }
  // The holder bound the path in its own tree: look through its root.
  if (!r->path || r->path[0] != '/') return false;
  const char* path = as_process_sees(r->path);
  struct stat st;
  int rc = stat_walked_path(path, path == r->path, &st);
  if (rc != 0 || (st.st_mode & S_IFMT) != S_IFSOCK) return false;
  *dev = st.st_dev;
  *inode = st.st_ino;
  *rdev = st.st_rdev;
  return true;
}

const uxsin* find_process_unix(uint64_t inode) {
  namespace_in_use in_use;
  read_slot(np_unix, [] { read_if_pending(np_unix, read_unix); });
  return find_unix(inode);
}

void identify_socket(const local_proc* p, local_file* f, name_buffer buf, const char* name,
                     const char* path, const struct stat* st, int st_valid, const struct stat* lst,
                     int lst_valid) {
  if (!st) st_valid = 0;
  if (!lst) lst_valid = 0;
  if (offset_source != offset_origin::none && (opt.list_offset || !opt.list_size) &&
      (lst_valid & stat_valid_size)) {
    f->offset = static_cast<uint64_t>(lst->st_size);
    f->off_def = 1;
  }
  bool have_inode = st_valid & stat_valid_inode;
  uint64_t inode = have_inode ? static_cast<uint64_t>(st->st_ino) : 0;
  socket_query q = {name, path, st, st_valid, inode, f, p ? p->pid : -1, buf};
  // The socket is described from its holder's namespace's tables.
  namespace_in_use in_use;
  // Every table up to the one that knows the socket is read, whether or not
  // the socket's inode is known.
  for (const socket_reader& reader : socket_readers) {
    read_slot(reader.slot, reader.read);
    if (have_inode && reader.describe(q)) return;
  }
  set_type(f, "sock");
  if (have_inode) set_inode_number(f, q.inode);
  describe_unknown(q);
}

}  // namespace vexa
