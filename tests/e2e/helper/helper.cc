// vexa_helper: a process for end-to-end tests to look at.
//
// It opens what its arguments ask for, in order, prints one line per item on
// standard output, then "READY <pid>", and serves commands on standard input
// until it reaches end of file or a line "exit" arrives. Then it stops its forked children and
// exits 0. At start it raises the soft RLIMIT_NOFILE to the hard limit.
//
// Argument syntax: one argument per item, KIND[,KEY=VALUE|,FLAG]...
// The keys "path=", "name=" and "value=" take the rest of the argument
// verbatim (commas, blanks and newlines included), so they come last.
// Addresses (addr=) are 127.0.0.1 (default) or ::1, or any literal.
//
//   file,path=P[,mode=r|w|rw][,create][,trunc][,append][,nonblock][,sync]
//        [,size=N][,seek=N][,unlink]   regular file; size= ftruncates; seek=
//                                      lseeks; unlink removes the name after
//   dir,path=P                         O_RDONLY|O_DIRECTORY
//   pipe                               anonymous pipe: fd=read fd=write
//   fifo,path=P[,mode=rw|r]            mkfifo if absent; O_RDWR, or
//                                      O_RDONLY|O_NONBLOCK with mode=r
//   tcp-listen[,addr=A][,port=N]       port 0 = any; reports port=
//   tcp-pair[,addr=A][,send=N][,shut=client|server][,keep-listener]
//        connected loopback pair: fd=client fd=server [fd=listener],
//        port= (server port), cport= (client port). send= writes N bytes
//        from client to server that nobody reads; shut= shuts down writing
//        on that side (FIN_WAIT2 there, CLOSE_WAIT on the other).
//   udp[,addr=A][,port=N]              bound UDP socket; reports port=
//   udp-connect[,addr=A][,port=N]      connected UDP socket: with port= it
//        connects there (fd=client); without, a bound peer is made too
//        (fd=client fd=peer); port= peer port, cport= client port
//   unix,path=P[,type=stream|dgram|seqpacket][,listen]  bound to a path
//   unix-abstract,name=N[,type=..][,listen]             abstract name
//   unix-unbound[,type=..]             unbound socket
//   unix-pair[,type=..]                socketpair: fd=a fd=b
//   unix-conn,path=P                   listener at P, connected client and
//                                      accepted server: fd=listener
//                                      fd=client fd=server
//   netlink[,proto=route|uevent|N]     bound netlink socket (ERR if refused)
//   raw[,addr=A][,proto=N]             SOCK_RAW (default ICMP / ICMPv6)
//   packet[,proto=N]                   AF_PACKET SOCK_RAW, proto host order
//   icmp[,addr=A]                      ping socket (SOCK_DGRAM, ICMP)
//   eventfd | epoll | signalfd | timerfd
//   lock,path=P[,type=r|w][,start=N][,len=N][,ofd]
//        opens P (created, O_RDWR) and sets an fcntl lock with F_SETLK
//        (F_OFD_SETLK with ofd); len 0 = to end of file (whole file)
//   flock,path=P[,type=sh|ex]          flock(2) on P (created)
//   mmap,path=P[,shared|private][,size=N][,keep-fd]
//        maps P (created, grown to size, default one page); the descriptor
//        is closed unless keep-fd; reports addr=
//   mmap-deleted,path=P[,size=N]       as mmap, then unlinks P
//   chdir,path=P
//   comm,name=X                        prctl(PR_SET_NAME)
//   dups,count=N                       N more descriptors (dup of /dev/null):
//                                      reports count= first= last=
//   threads,count=K                    K threads that block forever; tid=...
//   dup2,to=N[,from=M][,close]         dup2 M (default: the first descriptor
//                                      of the previous item, else /dev/null)
//                                      to N; close closes M afterwards
//   fork                               child that holds everything so far
//                                      and waits; reports pid=
//   user,uid=N[,gid=N]                 setgroups(0)/setresgid/setresuid now
//   N*ITEM                             ITEM N times (one line each)
//   netns                              a network namespace of its own with
//                                      loopback up; reports ns= (its
//                                      /proc/self/ns/net link; ERR if refused)
//   userns                             a user namespace of its own in which
//                                      it is root (its own user outside), so
//                                      that an ordinary user may go on with
//                                      netns and mountns; ERR if refused
//   mountns,path=P                     a mount namespace of its own (every
//                                      mount private) with a tmpfs on the
//                                      directory P; ERR if refused
//   dups,fill                          as many as the descriptor limit allows
//
// After READY, standard input takes commands, one a line, each answered by
// its output and a line "DONE": "item ITEM" opens one more item (same
// syntax), "close FD" closes a descriptor ("closed fd=N"); "exit" or end of
// file ends the helper.
//
// Output lines: "KIND fd=N [fd=N...] [key=value...] [path=P]" where path,
// name and value come last and escape bytes below 0x21, 0x7f and above,
// and the backslash as \xNN. Items that may be refused (raw, packet, icmp,
// netlink, every socket on ::1) print "ERR KIND errno=N TEXT" and the helper
// goes on. Any other failure prints "FATAL KIND: TEXT" on standard error and
// exits 2 before READY; bad syntax exits 2 too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct item_args {
  std::string kind;
  std::map<std::string, std::string> keys;  // flags map to ""
};

std::vector<pid_t> children;
int last_fd = -1;  // first descriptor of the most recent item

[[noreturn]] void fatal(const std::string& kind, const std::string& what) {
  fprintf(stderr, "FATAL %s: %s\n", kind.c_str(), what.c_str());
  fflush(stdout);
  _exit(2);
}

[[noreturn]] void fatal_errno(const std::string& kind, const std::string& call) {
  fatal(kind, call + ": " + strerror(errno));
}

item_args parse(const char* arg) {
  item_args s;
  std::string a = arg;
  size_t pos = a.find(',');
  s.kind = a.substr(0, pos);
  while (pos != std::string::npos) {
    size_t start = pos + 1;
    for (const char* rest : {"path=", "name=", "value="}) {
      if (a.compare(start, strlen(rest), rest) == 0) {
        s.keys[std::string(rest, strlen(rest) - 1)] = a.substr(start + strlen(rest));
        return s;
      }
    }
    pos = a.find(',', start);
    std::string kv = a.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    size_t eq = kv.find('=');
    if (eq == std::string::npos)
      s.keys[kv] = "";
    else
      s.keys[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return s;
}

bool has(const item_args& s, const char* k) { return s.keys.count(k) != 0; }

std::string get(const item_args& s, const char* k, const char* def = "") {
  auto it = s.keys.find(k);
  return it == s.keys.end() ? def : it->second;
}

long long num(const item_args& s, const char* k, long long def) {
  auto it = s.keys.find(k);
  if (it == s.keys.end()) return def;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(it->second.c_str(), &end, 0);
  if (errno || end == it->second.c_str() || *end) fatal(s.kind, "bad number for " + it->first);
  return v;
}

std::string need(const item_args& s, const char* k) {
  if (!has(s, k)) fatal(s.kind, std::string("missing ") + k + "=");
  return get(s, k);
}

std::string escape(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One item line: kind, descriptors, plain keys, then the escaped tail key.
void report(const std::string& kind, const std::vector<int>& fds,
            const std::vector<std::pair<std::string, std::string>>& kv = {},
            const char* tail_key = nullptr, const std::string& tail = "") {
  std::string line = kind;
  for (int fd : fds) line += " fd=" + std::to_string(fd);
  for (const auto& [k, v] : kv) line += " " + k + "=" + v;
  if (tail_key) line += std::string(" ") + tail_key + "=" + escape(tail);
  printf("%s\n", line.c_str());
  if (!fds.empty()) last_fd = fds[0];
}

void report_err(const std::string& kind, int err) {
  printf("ERR %s errno=%d %s\n", kind.c_str(), err, strerror(err));
}

struct addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
};

addr make_addr(const item_args& s, int port) {
  addr a;
  std::string text = get(s, "addr", "127.0.0.1");
  if (text.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) != 1) fatal(s.kind, "bad addr");
    a.len = sizeof *in6;
    a.family = AF_INET6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text.c_str(), &in4->sin_addr) != 1) fatal(s.kind, "bad addr");
    a.len = sizeof *in4;
  }
  return a;
}

int port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Socket failures on IPv6 are reported, not fatal: a machine may lack ::1.
bool soft_fail(const item_args& s, const addr& a, int err) {
  if (a.family != AF_INET6) return false;
  report_err(s.kind, err);
  return true;
}

int inet_socket(const item_args& s, const addr& a, int type) {
  int fd = socket(a.family, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  (void)s;
  return fd;
}

void do_file(const item_args& s) {
  std::string path = need(s, "path");
  std::string mode = get(s, "mode", "r");
  int flags = mode == "w" ? O_WRONLY : mode == "rw" ? O_RDWR : O_RDONLY;
  if (mode != "r" && mode != "w" && mode != "rw") fatal(s.kind, "bad mode");
  if (has(s, "create")) flags |= O_CREAT;
  if (has(s, "trunc")) flags |= O_TRUNC;
  if (has(s, "append")) flags |= O_APPEND;
  if (has(s, "nonblock")) flags |= O_NONBLOCK;
  if (has(s, "sync")) flags |= O_SYNC;
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) fatal_errno(s.kind, "open " + path);
  if (has(s, "size") && ftruncate(fd, num(s, "size", 0)) != 0) fatal_errno(s.kind, "ftruncate");
  if (has(s, "seek") && lseek(fd, num(s, "seek", 0), SEEK_SET) < 0) fatal_errno(s.kind, "lseek");
  if (has(s, "unlink") && unlink(path.c_str()) != 0) fatal_errno(s.kind, "unlink");
  report("file", {fd}, {}, "path", path);
}

void do_dir(const item_args& s) {
  std::string path = need(s, "path");
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) fatal_errno(s.kind, "open " + path);
  report("dir", {fd}, {}, "path", path);
}

void do_pipe(const item_args& s) {
  int p[2];
  if (pipe(p) != 0) fatal_errno(s.kind, "pipe");
  report("pipe", {p[0], p[1]});
}

void do_fifo(const item_args& s) {
  std::string path = need(s, "path");
  if (mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) fatal_errno(s.kind, "mkfifo " + path);
  int flags = get(s, "mode", "rw") == "r" ? O_RDONLY | O_NONBLOCK : O_RDWR;
  int fd = open(path.c_str(), flags);
  if (fd < 0) fatal_errno(s.kind, "open " + path);
  report("fifo", {fd}, {}, "path", path);
}

void do_tcp_listen(const item_args& s) {
  addr a = make_addr(s, static_cast<int>(num(s, "port", 0)));
  int fd = inet_socket(s, a, SOCK_STREAM);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 || listen(fd, 16) != 0) {
    if (soft_fail(s, a, errno)) return;
    fatal_errno(s.kind, "socket/bind/listen");
  }
  report("tcp-listen", {fd}, {{"port", std::to_string(port_of(fd))}});
}

void do_tcp_pair(const item_args& s) {
  addr a = make_addr(s, 0);
  int lfd = inet_socket(s, a, SOCK_STREAM);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 || listen(lfd, 4) != 0) {
    if (soft_fail(s, a, errno)) return;
    fatal_errno(s.kind, "listener");
  }
  int port = port_of(lfd);
  addr to = make_addr(s, port);
  int cfd = socket(a.family, SOCK_STREAM, 0);
  if (cfd < 0 || connect(cfd, reinterpret_cast<sockaddr*>(&to.ss), to.len) != 0)
    fatal_errno(s.kind, "connect");
  int sfd = accept(lfd, nullptr, nullptr);
  if (sfd < 0) fatal_errno(s.kind, "accept");
  long long n = num(s, "send", 0);
  std::string buf(static_cast<size_t>(n), 'x');
  if (n > 0 && write(cfd, buf.data(), buf.size()) != static_cast<ssize_t>(n))
    fatal_errno(s.kind, "send");
  std::string shut = get(s, "shut");
  if (shut == "client" && shutdown(cfd, SHUT_WR) != 0) fatal_errno(s.kind, "shutdown");
  if (shut == "server" && shutdown(sfd, SHUT_WR) != 0) fatal_errno(s.kind, "shutdown");
  std::vector<int> fds = {cfd, sfd};
  if (has(s, "keep-listener"))
    fds.push_back(lfd);
  else
    close(lfd);
  report("tcp-pair", fds,
         {{"port", std::to_string(port)}, {"cport", std::to_string(port_of(cfd))}});
}

void do_udp(const item_args& s) {
  addr a = make_addr(s, static_cast<int>(num(s, "port", 0)));
  int fd = inet_socket(s, a, SOCK_DGRAM);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
    if (soft_fail(s, a, errno)) return;
    fatal_errno(s.kind, "socket/bind");
  }
  report("udp", {fd}, {{"port", std::to_string(port_of(fd))}});
}

void do_udp_connect(const item_args& s) {
  addr a = make_addr(s, 0);
  std::vector<int> fds;
  int port = static_cast<int>(num(s, "port", 0));
  int peer = -1;
  if (port == 0) {
    peer = inet_socket(s, a, SOCK_DGRAM);
    if (peer < 0 || bind(peer, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
      if (soft_fail(s, a, errno)) return;
      fatal_errno(s.kind, "peer");
    }
    port = port_of(peer);
  }
  addr to = make_addr(s, port);
  int fd = socket(a.family, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to.ss), to.len) != 0) {
    if (soft_fail(s, a, errno)) return;
    fatal_errno(s.kind, "connect");
  }
  fds.push_back(fd);
  if (peer >= 0) fds.push_back(peer);
  report("udp-connect", fds,
         {{"port", std::to_string(port)}, {"cport", std::to_string(port_of(fd))}});
}

int unix_type(const item_args& s) {
  std::string t = get(s, "type", "stream");
  if (t == "stream") return SOCK_STREAM;
  if (t == "dgram") return SOCK_DGRAM;
  if (t == "seqpacket") return SOCK_SEQPACKET;
  fatal(s.kind, "bad type");
}

socklen_t unix_addr(const item_args& s, sockaddr_un& un, const std::string& name, bool abstract) {
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  size_t off = abstract ? 1 : 0;
  if (name.size() + off >= sizeof un.sun_path) fatal(s.kind, "name too long");
  memcpy(un.sun_path + off, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + name.size() +
                                (abstract ? 0 : 1));
}

void do_unix(const item_args& s, bool abstract) {
  std::string name = abstract ? need(s, "name") : need(s, "path");
  int type = unix_type(s);
  int fd = socket(AF_UNIX, type, 0);
  sockaddr_un un;
  socklen_t len = unix_addr(s, un, name, abstract);
  if (!abstract) unlink(name.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&un), len) != 0)
    fatal_errno(s.kind, "socket/bind");
  if (has(s, "listen") && type != SOCK_DGRAM && listen(fd, 4) != 0) fatal_errno(s.kind, "listen");
  report(s.kind, {fd}, {}, abstract ? "name" : "path", name);
}

void do_unix_unbound(const item_args& s) {
  int fd = socket(AF_UNIX, unix_type(s), 0);
  if (fd < 0) fatal_errno(s.kind, "socket");
  report("unix-unbound", {fd});
}

void do_unix_pair(const item_args& s) {
  int sv[2];
  if (socketpair(AF_UNIX, unix_type(s), 0, sv) != 0) fatal_errno(s.kind, "socketpair");
  report("unix-pair", {sv[0], sv[1]});
}

void do_unix_conn(const item_args& s) {
  std::string path = need(s, "path");
  sockaddr_un un;
  socklen_t len = unix_addr(s, un, path, false);
  unlink(path.c_str());
  int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&un), len) != 0 || listen(lfd, 4) != 0)
    fatal_errno(s.kind, "listener");
  int cfd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (cfd < 0 || connect(cfd, reinterpret_cast<sockaddr*>(&un), len) != 0)
    fatal_errno(s.kind, "connect");
  int sfd = accept(lfd, nullptr, nullptr);
  if (sfd < 0) fatal_errno(s.kind, "accept");
  report("unix-conn", {lfd, cfd, sfd}, {}, "path", path);
}

void do_netlink(const item_args& s) {
  std::string p = get(s, "proto", "route");
  int proto = atoi(p.c_str());
  if (p == "route") proto = NETLINK_ROUTE;
  if (p == "uevent") proto = NETLINK_KOBJECT_UEVENT;
  int fd = socket(AF_NETLINK, SOCK_RAW, proto);
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&nl), sizeof nl) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    return report_err(s.kind, err);
  }
  report("netlink", {fd}, {{"proto", std::to_string(proto)}});
}

void do_raw(const item_args& s) {
  addr a = make_addr(s, 0);
  int def =
      a.family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  int proto = static_cast<int>(num(s, "proto", def));
  int fd = socket(a.family, SOCK_RAW, proto);
  if (fd < 0) return report_err(s.kind, errno);
  report("raw", {fd}, {{"proto", std::to_string(proto)}});
}

void do_packet(const item_args& s) {
  int proto = static_cast<int>(num(s, "proto", 0));
  int fd = socket(AF_PACKET, SOCK_RAW, htons(static_cast<uint16_t>(proto)));
  if (fd < 0) return report_err(s.kind, errno);
  report("packet", {fd}, {{"proto", std::to_string(proto)}});
}

void do_icmp(const item_args& s) {
  addr a = make_addr(s, 0);
  int proto =
      a.family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  int fd = socket(a.family, SOCK_DGRAM, proto);
  if (fd < 0) return report_err(s.kind, errno);
  report("icmp", {fd});
}

void do_simple_fd(const item_args& s) {
  int fd = -1;
  if (s.kind == "eventfd") {
    fd = eventfd(0, 0);
  } else if (s.kind == "epoll") {
    fd = epoll_create1(0);
  } else if (s.kind == "signalfd") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    fd = signalfd(-1, &set, 0);
  } else {
    fd = timerfd_create(CLOCK_MONOTONIC, 0);
  }
  if (fd < 0) fatal_errno(s.kind, s.kind);
  report(s.kind, {fd});
}

void do_lock(const item_args& s) {
  std::string path = need(s, "path");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) fatal_errno(s.kind, "open " + path);
  struct flock fl {};
  fl.l_type = get(s, "type", "w") == "r" ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = num(s, "start", 0);
  fl.l_len = num(s, "len", 0);
  if (fcntl(fd, has(s, "ofd") ? F_OFD_SETLK : F_SETLK, &fl) != 0) fatal_errno(s.kind, "fcntl lock");
  report("lock", {fd}, {}, "path", path);
}

void do_flock(const item_args& s) {
  std::string path = need(s, "path");
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) fatal_errno(s.kind, "open " + path);
  if (flock(fd, (get(s, "type", "ex") == "sh" ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
    fatal_errno(s.kind, "flock");
  report("flock", {fd}, {}, "path", path);
}

void do_mmap(const item_args& s, bool deleted) {
  std::string path = need(s, "path");
  long long size = num(s, "size", sysconf(_SC_PAGESIZE));
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0) fatal_errno(s.kind, "open " + path);
  struct stat st;
  if (fstat(fd, &st) != 0) fatal_errno(s.kind, "fstat");
  if (st.st_size < size && ftruncate(fd, size) != 0) fatal_errno(s.kind, "ftruncate");
  int share = has(s, "private") ? MAP_PRIVATE : MAP_SHARED;
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, share, fd, 0);
  if (p == MAP_FAILED) fatal_errno(s.kind, "mmap");
  char a[32];
  snprintf(a, sizeof a, "%p", p);
  std::vector<int> fds;
  if (has(s, "keep-fd"))
    fds.push_back(fd);
  else
    close(fd);
  if (deleted && unlink(path.c_str()) != 0) fatal_errno(s.kind, "unlink");
  report(s.kind, fds, {{"addr", a}, {"inode", std::to_string(st.st_ino)}}, "path", path);
}

void do_chdir(const item_args& s) {
  std::string path = need(s, "path");
  if (chdir(path.c_str()) != 0) fatal_errno(s.kind, "chdir " + path);
  report("chdir", {}, {}, "path", path);
}

void do_comm(const item_args& s) {
  std::string name = need(s, "name");
  if (prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) != 0) fatal_errno(s.kind, "prctl");
  report("comm", {}, {}, "name", name);
}

void do_dups(const item_args& s) {
  bool fill = has(s, "fill");
  long long count = num(s, "count", fill ? 1LL << 40 : 1);
  int first = -1, last = -1;
  long long made = 0;
  for (; made < count; made++) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 && fill && errno == EMFILE) break;
    if (fd < 0) fatal_errno(s.kind, "open /dev/null #" + std::to_string(made));
    if (first < 0) first = fd;
    last = fd;
  }
  report("dups", {},
         {{"count", std::to_string(made)},
          {"first", std::to_string(first)},
          {"last", std::to_string(last)}});
  last_fd = first;
}

void* block_forever(void* arg) {
  int* tid = static_cast<int*>(arg);
  __atomic_store_n(tid, static_cast<int>(syscall(SYS_gettid)), __ATOMIC_SEQ_CST);
  for (;;) pause();
  return nullptr;
}

void do_threads(const item_args& s) {
  long long count = num(s, "count", 1);
  std::vector<int>* tids = new std::vector<int>(static_cast<size_t>(count), 0);
  for (long long i = 0; i < count; i++) {
    pthread_t t;
    if (pthread_create(&t, nullptr, block_forever, &(*tids)[static_cast<size_t>(i)]) != 0)
      fatal(s.kind, "pthread_create failed");
    pthread_detach(t);
  }
  std::vector<std::pair<std::string, std::string>> kv = {{"count", std::to_string(count)}};
  for (int& tid : *tids) {
    while (__atomic_load_n(&tid, __ATOMIC_SEQ_CST) == 0) sched_yield();
    kv.push_back({"tid", std::to_string(tid)});
  }
  report("threads", {}, kv);
}

void do_dup2(const item_args& s) {
  int to = static_cast<int>(num(s, "to", -1));
  if (to < 0) fatal(s.kind, "missing to=");
  int from = static_cast<int>(num(s, "from", last_fd));
  bool own_null = false;
  if (from < 0) {
    from = open("/dev/null", O_RDONLY);
    own_null = true;
  }
  if (dup2(from, to) != to) fatal_errno(s.kind, "dup2 to " + std::to_string(to));
  if (has(s, "close") || own_null) close(from);
  report("dup2", {to}, {{"from", std::to_string(from)}});
}

void do_fork(const item_args& s) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) fatal_errno(s.kind, "fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  children.push_back(pid);
  report("fork", {}, {{"pid", std::to_string(pid)}});
}

void do_user(const item_args& s) {
  long long uid = num(s, "uid", -1);
  long long gid = num(s, "gid", uid);
  if (uid < 0) fatal(s.kind, "missing uid=");
  gid_t g = static_cast<gid_t>(gid);
  uid_t u = static_cast<uid_t>(uid);
  if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0)
    fatal_errno(s.kind, "set ids");
  report("user", {}, {{"uid", std::to_string(uid)}, {"gid", std::to_string(gid)}});
}

// Moves the helper into a network namespace of its own and brings its
// loopback interface up, so that loopback sockets work there.
void do_netns(const item_args& s) {
  if (unshare(CLONE_NEWNET) != 0) return report_err(s.kind, errno);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fatal_errno(s.kind, "socket");
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) fatal_errno(s.kind, "SIOCGIFFLAGS lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) fatal_errno(s.kind, "SIOCSIFFLAGS lo");
  close(fd);
  char link[64] = "";
  ssize_t n = readlink("/proc/self/ns/net", link, sizeof link - 1);
  if (n > 0) link[n] = '\0';
  report("netns", {}, {{"ns", link}});
}

// Writes text to a /proc file of the helper's own.
bool write_proc(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Moves the helper into a user namespace of its own, mapping its user and
// group to root there, as a rootless container runs.
void do_userns(const item_args& s) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) return report_err(s.kind, errno);
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    fatal_errno(s.kind, "map ids");
  report("userns", {}, {{"uid", std::to_string(uid)}});
}

// Moves the helper into a mount namespace of its own, every mount made
// private so that nothing it mounts is seen outside, and mounts a small
// tmpfs on the directory P. The namespace ends with the helper.
void do_mountns(const item_args& s) {
  std::string path = need(s, "path");
  if (unshare(CLONE_NEWNS) != 0) return report_err(s.kind, errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fatal_errno(s.kind, "make mounts private");
  if (mount("vexa-helper", path.c_str(), "tmpfs", 0, "size=1m") != 0)
    fatal_errno(s.kind, "mount tmpfs on " + path);
  report("mountns", {}, {}, "path", path);
}

void run_item(const item_args& s) {
  const std::string& k = s.kind;
  if (k == "file") return do_file(s);
  if (k == "dir") return do_dir(s);
  if (k == "pipe") return do_pipe(s);
  if (k == "fifo") return do_fifo(s);
  if (k == "tcp-listen") return do_tcp_listen(s);
  if (k == "tcp-pair") return do_tcp_pair(s);
  if (k == "udp") return do_udp(s);
  if (k == "udp-connect") return do_udp_connect(s);
  if (k == "unix") return do_unix(s, false);
  if (k == "unix-abstract") return do_unix(s, true);
  if (k == "unix-unbound") return do_unix_unbound(s);
  if (k == "unix-pair") return do_unix_pair(s);
  if (k == "unix-conn") return do_unix_conn(s);
  if (k == "netlink") return do_netlink(s);
  if (k == "raw") return do_raw(s);
  if (k == "packet") return do_packet(s);
  if (k == "icmp") return do_icmp(s);
  if (k == "eventfd" || k == "epoll" || k == "signalfd" || k == "timerfd") return do_simple_fd(s);
  if (k == "lock") return do_lock(s);
  if (k == "flock") return do_flock(s);
  if (k == "mmap") return do_mmap(s, false);
  if (k == "mmap-deleted") return do_mmap(s, true);
  if (k == "chdir") return do_chdir(s);
  if (k == "comm") return do_comm(s);
  if (k == "dups") return do_dups(s);
  if (k == "threads") return do_threads(s);
  if (k == "dup2") return do_dup2(s);
  if (k == "fork") return do_fork(s);
  if (k == "user") return do_user(s);
  if (k == "netns") return do_netns(s);
  if (k == "userns") return do_userns(s);
  if (k == "mountns") return do_mountns(s);
  fatal(k, "unknown item kind");
}

// "N*ITEM" runs ITEM N times.
void run_arg(const char* arg) {
  const char* star = strchr(arg, '*');
  const char* comma = strchr(arg, ',');
  if (star && (!comma || star < comma) && star > arg) {
    char* end = nullptr;
    long long n = strtoll(arg, &end, 10);
    if (end != star || n < 0) fatal(arg, "bad repeat count");
    item_args s = parse(star + 1);
    for (long long i = 0; i < n; i++) run_item(s);
    return;
  }
  run_item(parse(arg));
}

// One command line after READY: "exit" ends the helper (returns false),
// "close FD" closes a descriptor, "item ITEM" opens one more item; each
// command's output ends with a line "DONE".
bool command(const std::string& line) {
  if (line == "exit") return false;
  if (line.rfind("close ", 0) == 0) {
    int fd = atoi(line.c_str() + 6);
    if (close(fd) == 0)
      printf("closed fd=%d\n", fd);
    else
      report_err("close", errno);
  } else if (line.rfind("item ", 0) == 0) {
    run_arg(line.c_str() + 5);
  } else {
    printf("ERR command errno=%d unknown command\n", EINVAL);
  }
  printf("DONE\n");
  fflush(stdout);
  return true;
}

void serve_commands() {
  std::string line;
  char buf[4096];
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      if (!command(line)) return;
      line.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  for (int i = 1; i < argc; i++) run_arg(argv[i]);
  printf("READY %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  serve_commands();
  for (pid_t c : children) {
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
  _exit(0);
}
