// load: a benchmark load of processes that hold many open descriptors.
//
//   load [-p PROCS] [-f FDS] [-r REMOTES] [-u UDPS] [-n NETNS] [-N FDS] [-A]
//        [-t SECONDS] [-d DIR]
//
// Starts PROCS child processes (default 10) that each hold about FDS
// descriptors (default 2000, at most the open-file hard limit less a few)
// of a fixed mix: regular files at varied offsets, directories, pipes, UNIX
// socket pairs, UNIX sockets bound to paths and to abstract names, TCP
// listeners and established loopback connections, UDP sockets (IPv6 on ::1
// for a third of the Internet sockets when the machine has it), eventfds,
// epoll and timer descriptors and /dev/null, plus a few memory maps each.
// The files live in DIR (default /tmp/vexa-load.PID), which is removed at
// the end. Child 0 alone also holds DIR/target, a file that names one
// holder.
//
// -r REMOTES adds that many established TCP connections in all, spread over
// the children, each from a client bound to an address of its own in
// 127.1.0.0/16 and up, so that the accepted ends show REMOTES distinct
// remote addresses (two descriptors each, beyond FDS).
//
// -u UDPS adds that many UDP sockets in all, spread over the children, each
// bound to an address of its own in 127.0.0.0/8 (beyond FDS; at most 65,534
// a child): a socket table large enough that reading it is the work of a
// listing.
//
// -n NETNS adds that many children, each in a network namespace of its own
// (loopback up; root only) holding 100 descriptors of the same mix: a few
// TCP listeners and connections, UDP and UNIX sockets and the rest, as a
// container host's processes do. -N FDS gives each of them FDS descriptors
// instead (a namespace with many sockets).
//
// -A binds each child's IPv4 sockets to a loopback address of its own
// (127.128.0.0 + index + 1) and widens the ephemeral port range of the
// load's network namespace to 1024-65535 (root; run it in a private one),
// so that 100 children of 10,000 descriptors (a million) find ports.
//
// When every child is ready, one line goes to standard output:
//   READY load=PID procs=P fds=N target=PATH pids=PID,PID,... [netns=PID,...]
// (load= is this process, the one to signal; pids= are its children;
// netns= the children in namespaces of their own, one per namespace).
// The load then holds still until SECONDS have passed (default 600) or
// SIGTERM, SIGINT or SIGHUP arrives; then it ends its children, removes DIR
// and exits 0. A child ends with its parent (and after SECONDS as well).
// Every socket is on loopback; connected ones close with a reset, so that
// ending the load leaves no TIME_WAIT entries in the kernel's tables.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int pool_files = 64;    // regular files shared by every child
constexpr int pool_dirs = 8;      // directories shared by every child
constexpr int maps_per_proc = 4;  // distinct files each child maps

std::string load_dir;
bool have_ipv6 = false;
// The IPv4 address a child's sockets bind (host order): 127.0.0.1, or with
// -A an address of the child's own.
uint32_t own_addr4 = INADDR_LOOPBACK;
volatile sig_atomic_t stop_now = 0;

void on_stop(int) { stop_now = 1; }

[[noreturn]] void die(const char* what) {
  fprintf(stderr, "load: %s: %s\n", what, strerror(errno));
  _exit(1);
}

std::string pool_path(const char* kind, int i) { return load_dir + "/" + kind + std::to_string(i); }

// The kinds of the mix, in the order one round of 100 descriptors opens
// them. Weights are descriptors per 100.
enum kind {
  k_file,
  k_dir,
  k_pipe,
  k_unix_pair,
  k_unix_path,
  k_unix_abstract,
  k_tcp_listen,
  k_tcp_conn,
  k_udp,
  k_eventfd,
  k_epoll,
  k_timerfd,
  k_devnull
};
struct share {
  kind k;
  int fds;
};
const share mix[] = {{k_file, 30},     {k_dir, 5},           {k_pipe, 10},      {k_unix_pair, 12},
                     {k_unix_path, 2}, {k_unix_abstract, 1}, {k_tcp_listen, 2}, {k_tcp_conn, 20},
                     {k_udp, 6},       {k_eventfd, 5},       {k_epoll, 2},      {k_timerfd, 1},
                     {k_devnull, 4}};

// Per-child state for the sockets it makes.
struct child_state {
  int index;
  int serial;          // distinguishes this child's names and ports
  int listener4 = -1;  // where this child's TCP connections go
  int listener6 = -1;
  sockaddr_in to4{};
  sockaddr_in6 to6{};
};

void set_reset_on_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int inet_socket(bool v6, int type) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(own_addr4);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc < 0) die("bind");
  return fd;
}

int tcp_listener(bool v6) {
  int fd = inet_socket(v6, SOCK_STREAM);
  if (listen(fd, 64) < 0) die("listen");
  return fd;
}

// One established loopback connection: the client end and the accepted end.
int tcp_connection(child_state& st, bool v6) {
  int lfd = v6 ? st.listener6 : st.listener4;
  int c = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) die("socket");
  set_reset_on_close(c);
  int rc = v6 ? connect(c, reinterpret_cast<sockaddr*>(&st.to6), sizeof st.to6)
              : connect(c, reinterpret_cast<sockaddr*>(&st.to4), sizeof st.to4);
  if (rc < 0) die("connect");
  int s = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) die("accept");
  set_reset_on_close(s);
  // A few unread bytes so that some queues are not empty.
  if (st.serial % 7 == 0 && write(c, "load", 4) < 0) die("write");
  return 2;
}

int unix_bound(child_state& st, bool abstract_name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string name =
      abstract_name ? "vexa-load-" + std::to_string(getpid()) + "-" + std::to_string(st.serial)
                    : load_dir + "/s" + std::to_string(st.index) + "-" + std::to_string(st.serial);
  size_t at = abstract_name ? 1 : 0;
  if (name.size() + at >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    die("unix socket name");
  }
  memcpy(a.sun_path + at, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) < 0) die("bind unix");
  if (listen(fd, 4) < 0) die("listen unix");
  return 1;
}

// Opens one item of the kind; returns how many descriptors it added.
int open_one(child_state& st, kind k) {
  int n = st.serial++;
  bool v6 = have_ipv6 && n % 3 == 0;
  switch (k) {
    case k_file: {
      int fd = open(pool_path("f", n % pool_files).c_str(),
                    (n % 4 == 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      if (fd < 0) die("open file");
      if (lseek(fd, static_cast<off_t>(n % 4096) * 16, SEEK_SET) < 0) die("lseek");
      return 1;
    }
    case k_dir:
      if (open(pool_path("d", n % pool_dirs).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) < 0)
        die("open dir");
      return 1;
    case k_pipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) < 0) die("pipe");
      return 2;
    }
    case k_unix_pair: {
      int p[2];
      if (socketpair(AF_UNIX, (n % 2 ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0, p) < 0)
        die("socketpair");
      return 2;
    }
    case k_unix_path: return unix_bound(st, false);
    case k_unix_abstract: return unix_bound(st, true);
    case k_tcp_listen: tcp_listener(v6); return 1;
    case k_tcp_conn: return tcp_connection(st, v6);
    case k_udp: inet_socket(v6, SOCK_DGRAM); return 1;
    case k_eventfd:
      if (eventfd(0, EFD_CLOEXEC) < 0) die("eventfd");
      return 1;
    case k_epoll:
      if (epoll_create1(EPOLL_CLOEXEC) < 0) die("epoll");
      return 1;
    case k_timerfd:
      if (timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) < 0) die("timerfd");
      return 1;
    case k_devnull:
      if (open("/dev/null", O_RDWR | O_CLOEXEC) < 0) die("open /dev/null");
      return 1;
  }
  return 0;
}

// One connection from a client bound to loopback address 127.1.0.0 + k to
// this child's IPv4 listener; the client's port is chosen at connect time,
// so ten thousand of them do not run out of ephemeral ports.
void remote_connection(child_state& st, int k) {
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) die("socket");
  set_reset_on_close(c);
  int on = 1;
  setsockopt(c, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) + (1u << 16) + static_cast<unsigned>(k));
  if (bind(c, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("bind remote");
  if (connect(c, reinterpret_cast<sockaddr*>(&st.to4), sizeof st.to4) < 0) die("connect remote");
  int s = accept4(st.listener4, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) die("accept remote");
  set_reset_on_close(s);
}

void own_listeners(child_state& st) {
  st.listener4 = tcp_listener(false);
  socklen_t len = sizeof st.to4;
  if (getsockname(st.listener4, reinterpret_cast<sockaddr*>(&st.to4), &len) < 0) die("getsockname");
  if (have_ipv6) {
    st.listener6 = tcp_listener(true);
    len = sizeof st.to6;
    if (getsockname(st.listener6, reinterpret_cast<sockaddr*>(&st.to6), &len) < 0)
      die("getsockname");
  }
}

void map_files(int index) {
  for (int i = 0; i < maps_per_proc; i++) {
    int fd = open(pool_path("f", (index * maps_per_proc + i) % pool_files).c_str(),
                  O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open map");
    if (mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) die("mmap");
    close(fd);
  }
}

// The body of one child: open the mix, report readiness, hold still.
// One more UDP socket, the k-th of child index, bound to an address of its
// own in 127.0.0.0/8 (127.index+3.0.0 up: the ports of one address would
// not suffice) on a port the kernel picks.
void bound_udp(int index, int k) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket udp");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000000u | (static_cast<uint32_t>(index + 3) << 16) |
                            static_cast<uint32_t>(k + 1));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("bind udp");
}

[[noreturn]] void run_child(int index, int fds, int first_remote, int remotes, int udps,
                            int ready_fd, int seconds) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(1);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  child_state st;
  st.index = index;
  st.serial = index * 7919;
  map_files(index);
  own_listeners(st);
  int have = 3 + (st.listener4 >= 0) + (st.listener6 >= 0) + 1;  // 0-2, ready pipe
  if (index == 0) {
    if (open((load_dir + "/target").c_str(), O_RDONLY | O_CLOEXEC) < 0) die("open target");
    have++;
  }
  while (have < fds) {
    for (const share& s : mix) {
      for (int got = 0; got < s.fds && have < fds;) {
        int added = open_one(st, s.k);
        got += added;
        have += added;
      }
      if (have >= fds) break;
    }
  }
  for (int k = first_remote; k < first_remote + remotes; k++) remote_connection(st, k);
  for (int k = 0; k < udps; k++) bound_udp(index, k);
  char ok = 'R';
  if (write(ready_fd, &ok, 1) != 1) _exit(1);
  close(ready_fd);
  alarm(static_cast<unsigned>(seconds) + 5);
  for (;;) pause();
}

void make_pool() {
  if (mkdir(load_dir.c_str(), 0755) < 0) die("mkdir");
  std::vector<char> block(64 * 1024, 'x');
  for (int i = 0; i < pool_files; i++) {
    int fd = open(pool_path("f", i).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
      die("write pool file");
    close(fd);
  }
  for (int i = 0; i < pool_dirs; i++)
    if (mkdir(pool_path("d", i).c_str(), 0755) < 0) die("mkdir pool dir");
  int fd = open((load_dir + "/target").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create target");
  close(fd);
}

// Removes DIR and what the load put in it (one level of subdirectories).
void remove_pool() {
  DIR* d = opendir(load_dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string p = load_dir + "/" + e->d_name;
    if (unlink(p.c_str()) < 0) rmdir(p.c_str());
  }
  closedir(d);
  rmdir(load_dir.c_str());
}

bool probe_ipv6() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

int number_arg(const char* text, int low, int high, const char* what) {
  char* end;
  long v = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || v < low || v > high) {
    fprintf(stderr, "load: bad %s: %s\n", what, text);
    exit(2);
  }
  return static_cast<int>(v);
}

// Moves the calling child into a network namespace of its own and brings
// its loopback up, so that its sockets have an address to bind.
void own_network_namespace() {
  if (unshare(CLONE_NEWNET) < 0) die("unshare a network namespace (root only)");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) die("SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) die("SIOCSIFFLAGS lo");
  close(fd);
  have_ipv6 = probe_ipv6();
}

void end_children(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (p > 0) kill(p, SIGKILL);
  for (pid_t p : pids)
    if (p > 0) waitpid(p, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int procs = 10, fds = 2000, seconds = 600, remotes = 0, netns = 0, udps = 0;
  int netns_fds = 100;
  bool own_addresses = false;
  int opt;
  while ((opt = getopt(argc, argv, "p:f:r:u:n:N:At:d:")) != -1) {
    switch (opt) {
      case 'p': procs = number_arg(optarg, 1, 2000, "process count"); break;
      case 'f': fds = number_arg(optarg, 16, 1 << 20, "descriptor count"); break;
      case 'r': remotes = number_arg(optarg, 0, 1 << 20, "remote count"); break;
      case 'u': udps = number_arg(optarg, 0, 1 << 22, "UDP socket count"); break;
      case 'n': netns = number_arg(optarg, 0, 2000, "namespace count"); break;
      case 'N': netns_fds = number_arg(optarg, 16, 1 << 20, "namespace descriptor count"); break;
      case 'A': own_addresses = true; break;
      case 't': seconds = number_arg(optarg, 1, 86400, "time bound"); break;
      case 'd': load_dir = optarg; break;
      default:
        fprintf(stderr,
                "usage: load [-p PROCS] [-f FDS] [-r REMOTES] [-u UDPS] [-n NETNS] [-N FDS] [-A] "
                "[-t SECONDS] [-d DIR]\n");
        return 2;
    }
  }
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) die("getrlimit");
  int per_child = (remotes + procs - 1) / procs;
  int udp_per_child = (udps + procs - 1) / procs;
  long long need = static_cast<long long>(fds > netns_fds ? fds : netns_fds) + 2LL * per_child +
                  udp_per_child;
  if (rl.rlim_max != RLIM_INFINITY && static_cast<rlim_t>(need) + 16 > rl.rlim_max) {
    fprintf(stderr,
            "load: %d descriptors per process exceed the hard limit %llu; use more processes\n",
            static_cast<int>(need), static_cast<unsigned long long>(rl.rlim_max));
    return 2;
  }
  rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(need) + 16 : rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) < 0) die("setrlimit");
  if (load_dir.empty()) load_dir = "/tmp/vexa-load." + std::to_string(getpid());
  if (own_addresses) {
    FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    if (!range || fputs("1024 65535\n", range) < 0 || fclose(range) != 0)
      die("widen the ephemeral port range (root only)");
  }
  have_ipv6 = probe_ipv6();

  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  make_pool();
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0) die("pipe");
  std::vector<pid_t> pids;
  for (int i = 0; i < procs && !stop_now; i++) {
    pid_t p = fork();
    if (p < 0) {
      end_children(pids);
      remove_pool();
      die("fork");
    }
    if (p == 0) {
      close(ready[0]);
      if (own_addresses) own_addr4 = (127u << 24) + (128u << 16) + static_cast<uint32_t>(i + 1);
      int first = i * per_child;
      int mine = remotes - first < per_child ? remotes - first : per_child;
      int udp_first = i * udp_per_child;
      int udp_mine = udps - udp_first < udp_per_child ? udps - udp_first : udp_per_child;
      run_child(i, fds, first, mine > 0 ? mine : 0, udp_mine > 0 ? udp_mine : 0, ready[1], seconds);
    }
    pids.push_back(p);
  }
  std::vector<pid_t> ns_pids;
  for (int i = 0; i < netns && !stop_now; i++) {
    pid_t p = fork();
    if (p < 0) {
      end_children(pids);
      end_children(ns_pids);
      remove_pool();
      die("fork");
    }
    if (p == 0) {
      close(ready[0]);
      own_network_namespace();
      run_child(procs + i, netns_fds, 0, 0, 0, ready[1], seconds);
    }
    ns_pids.push_back(p);
  }
  close(ready[1]);
  alarm(static_cast<unsigned>(seconds));
  int got = 0;
  while (got < procs + netns && !stop_now) {
    char c;
    ssize_t r = read(ready[0], &c, 1);
    if (r == 1)
      got++;
    else if (r == 0 || errno != EINTR)
      break;
  }
  close(ready[0]);
  int status = 0;
  if (got == procs + netns) {
    std::string list, ns_list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    for (pid_t p : ns_pids) ns_list += (ns_list.empty() ? " netns=" : ",") + std::to_string(p);
    printf("READY load=%d procs=%d fds=%lld target=%s/target pids=%s%s\n",
           static_cast<int>(getpid()), procs,
           static_cast<long long>(procs) * fds + static_cast<long long>(netns) * netns_fds,
           load_dir.c_str(), list.c_str(), ns_list.c_str());
    fflush(stdout);
    // Wait with the stop signals blocked except inside sigsuspend, so that
    // one arriving between the test and the wait is not lost.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) sigaddset(&stops, s);
    sigprocmask(SIG_BLOCK, &stops, &old);
    while (!stop_now) sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
  } else if (!stop_now) {
    fprintf(stderr, "load: only %d of %d processes got ready\n", got, procs + netns);
    status = 1;
  }
  end_children(pids);
  end_children(ns_pids);
  remove_pool();
  return status;
}
