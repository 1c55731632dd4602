// The Internet socket tables through NETLINK_SOCK_DIAG: one dump request
// per family and protocol (inet_diag), answered in large messages. The
// /proc/net files restart the kernel's walk of its whole hash table for
// every read of a page or so, which costs the square of the table's size
// for a namespace with tens of thousands of UDP sockets; the dump walks it
// once. Each socket is taken by the rules the /proc reader applies to its
// line, so that both give the same records: a value the file would print
// as eight F digits (an address, a queue, the inode) drops the socket.
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/net.h"
#include "output/output.h"

namespace vexa {

namespace {

constexpr uint32_t all_ones32 = 0xffffffffu;
constexpr int tcp_listen_state = 10;  // the kernel's TCP_LISTEN
// Large enough for many sockets per message; the kernel fills what fits.
constexpr size_t diag_buffer_size = 256 * 1024;

// Asks for every socket of the family and protocol in every state.
bool send_dump_request(int fd, int family, int protocol) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = static_cast<uint8_t>(protocol);
  message.request.idiag_states = all_ones32;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                       sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof message)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

template <class R>
void fill_from_diag(R* r, const inet_diag_msg* m, int proto) {
  r->inode = m->idiag_inode;
  r->lport = ntohs(m->id.idiag_sport);
  r->fport = ntohs(m->id.idiag_dport);
  r->state = m->idiag_state;
  r->rxq = m->idiag_rqueue;
  // A listener's write queue here is its backlog limit; the /proc file
  // shows its unsent bytes, none for a socket that never sends.
  r->txq = m->idiag_state == tcp_listen_state && proto == proto_tcp ? 0 : m->idiag_wqueue;
  r->proto = proto;
}

// One socket of the dump into the table of its family. Sockets without an
// inode (time-wait, half-open requests) are never a descriptor's.
void add_diag_socket(const inet_diag_msg* m, bool v6, int proto) {
  if (m->idiag_inode == 0 || m->idiag_inode == all_ones32) return;
  if (m->idiag_rqueue == all_ones32 || m->idiag_wqueue == all_ones32) return;
  if (!v6) {
    if (m->id.idiag_src[0] == all_ones32 || m->id.idiag_dst[0] == all_ones32) return;
    tcp_udp r = {};
    fill_from_diag(&r, m, proto);
    r.laddr = m->id.idiag_src[0];
    r.faddr = m->id.idiag_dst[0];
    add_tcp_udp(r);
    return;
  }
  for (int i = 0; i < 4; i++)
    if (m->id.idiag_src[i] == all_ones32 || m->id.idiag_dst[i] == all_ones32) return;
  tcp_udp6 r = {};
  fill_from_diag(&r, m, proto);
  memcpy(r.laddr, m->id.idiag_src, sizeof r.laddr);
  memcpy(r.faddr, m->id.idiag_dst, sizeof r.faddr);
  add_tcp_udp6(r);
}

// Reads the answers to one dump into the table until its end. False when
// the kernel refuses the request (no such protocol module, say) or the
// socket fails; records taken before a failure stay.
bool receive_dump(int fd, bool v6, int proto, char* buffer) {
  for (;;) {
    ssize_t n = recv(fd, buffer, diag_buffer_size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The messages of one answer lie one after another, each aligned.
    size_t at = 0, got = static_cast<size_t>(n);
    while (got - at >= sizeof(nlmsghdr)) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        add_diag_socket(reinterpret_cast<const inet_diag_msg*>(buffer + at + NLMSG_HDRLEN), v6,
                        proto);
      at += NLMSG_ALIGN(h->nlmsg_len);
    }
  }
}

const int ip_protocols[3] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_UDPLITE};

}  // namespace

bool diag_forced_off() {
  static const bool off = [] {
    const char* v = getenv("VEXA_NET_PROC");
    return v && *v && strcmp(v, "0") != 0;
  }();
  return off;
}

bool read_inet_diag(bool v6, int proto) {
  if (diag_forced_off() || proto < proto_tcp || proto > proto_udplite) return false;
  int fd = open_diag_socket();
  if (fd < 0) return false;
  char* buffer = static_cast<char*>(malloc(diag_buffer_size));
  bool ok = buffer && send_dump_request(fd, v6 ? AF_INET6 : AF_INET, ip_protocols[proto]) &&
            receive_dump(fd, v6, proto, buffer);
  free(buffer);
  close(fd);
  return ok;
}

}  // namespace vexa
