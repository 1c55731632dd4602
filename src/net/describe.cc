// How the sockets of the less common families are named: the names and
// name additions composed from AX.25, IPX, raw, ICMP, netlink, packet and
// SCTP records, and the protocol, type and state names they use.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "guard/guard.h"
#include "net/net.h"
#include "output/output.h"

namespace vexa {

namespace {

struct number_name {
  int number;
  const char* name;
};

// Scans from the front and returns the first match, so the tables need no sorting and may have
// gaps. A number without an entry gives nullptr, and the choice of a fallback text is left to the
// caller.
const char* lookup(const number_name* table, size_t count, int number) {
  for (size_t i = 0; i < count; i++)
    if (table[i].number == number) return table[i].name;
  return nullptr;
}

// There is no entry for 17, so compose_netlink_name writes "unknown protocol: 17" for it.
const number_name netlink_names[] = {
    {0, "ROUTE"},      {1, "UNUSED"},         {2, "USERSOCK"},    {3, "FIREWALL"},
    {4, "INET_DIAG"},  {5, "NFLOG"},          {6, "XFRM"},        {7, "SELINUX"},
    {8, "ISCSI"},      {9, "AUDIT"},          {10, "FIB_LOOKUP"}, {11, "CONNECTOR"},
    {12, "NETFILTER"}, {13, "IP6_FW"},        {14, "DNRTMSG"},    {15, "KOBJECT_UEVENT"},
    {16, "GENERIC"},   {18, "SCSITRANSPORT"}, {19, "ECRYPTFS"},
};

const number_name packet_types[] = {
    {1, "STREAM"}, {2, "DGRAM"}, {3, "RAW"}, {4, "RDM"}, {5, "SEQPACKET"}, {10, "PACKET"},
};

// No name here is longer than seven characters, which is where compose_packet_name cuts the text;
// a longer one would be shown shortened.
const number_name packet_protos[] = {
    {0x0001, "802.3"},   {0x0002, "AX25"},    {0x0003, "ALL"},     {0x0004, "802.2"},
    {0x0005, "SNAP"},    {0x0006, "DDCMP"},   {0x0007, "WAN_PPP"}, {0x0008, "PPP MP"},
    {0x0009, "LCLTALK"}, {0x0010, "PPPTALK"}, {0x0011, "802.2"},   {0x0015, "MOBITEX"},
    {0x0016, "CONTROL"}, {0x0017, "IRDA"},    {0x0018, "ECONET"},  {0x0019, "HDLC"},
    {0x001A, "ARCNET"},  {0x0060, "LOOP"},    {0x0200, "PUP"},     {0x0201, "PUPAT"},
    {0x0800, "IP"},      {0x0805, "X25"},     {0x0806, "ARP"},     {0x08FF, "BPQ"},
    {0x0A00, "I3EPUP"},  {0x0A01, "I3EPUPA"}, {0x6000, "DEC"},     {0x6001, "DNA_DL"},
    {0x6002, "DNA_RC"},  {0x6003, "DNA_RT"},  {0x6004, "LAT"},     {0x6005, "DIAG"},
    {0x6006, "CUST"},    {0x6007, "SCA"},     {0x8035, "RARP"},    {0x809B, "ATALK"},
    {0x80F3, "AARP"},    {0x8100, "8021Q"},   {0x8137, "IPX"},     {0x86DD, "IPV6"},
    {0x8809, "SLOW"},    {0x883E, "WCCP"},    {0x8847, "MPLS_UC"}, {0x8848, "MPLS_MC"},
    {0x884C, "ATMMPOA"}, {0x8863, "PPP_DIS"}, {0x8864, "PPP_SES"}, {0x8884, "ATMFATE"},
    {0x88A2, "AOE"},     {0x88CA, "TIPC"},
};

// Indexed directly by the state number, so the order matters, and the upper bound in
// ax25_state_name must change along with the number of entries.
const char* const ax25_states[] = {"LISTENING", "SABM SENT", "DISC SENT", "ESTABLISHED",
                                   "RECOVERY"};

// An empty text leaves whatever name the file already has.
void set_name_if_any(local_file* f, int32_t pid, name_buffer buf) {
  if (buf.text[0]) set_nm(f, pid, buf.text);
}

// Appends text to buf, cut to the room that is left.
void append_cut(name_buffer buf, const char* text) {
  // The buffer must already hold a terminated string. With size 8 and "abcde" in it, 3 bytes are
  // left, so appending "->x" stores only "->" and the terminator.
  size_t used = strlen(buf.text);
  if (used + 1 >= buf.size) return;
  snprintf(buf.text + used, buf.size - used, "%s", text);
}

// The raw name; the ICMP name is the same without the state.
void compose_address_name(local_file* f, int32_t pid, name_buffer buf, const char* local,
                          int local_len, const char* remote, int remote_len, const char* state,
                          int state_len) {
  char* text = buf.text;
  text[0] = '\0';
  // From here on used + room stays equal to buf.size - 2, which keeps space for the terminator.
  // The subtraction is unsigned, so the buffer must have at least 2 bytes.
  size_t room = buf.size - 2;
  size_t used = 0;
  // An address that does not fit is left out whole, not cut, since a shortened address would read
  // as a different one.
  if (local && local_len > 0 && static_cast<size_t>(local_len) < room) {
    memcpy(text, local, local_len);
    used = local_len;
    room -= local_len;
  }
  // The extra 2 is the arrow. It is written even when there is no local part, giving "->remote".
  if (remote && remote_len > 0 && static_cast<size_t>(remote_len) + 2 < room) {
    memcpy(text + used, "->", 2);
    memcpy(text + used + 2, remote, remote_len);
    used += remote_len + 2;
    room -= remote_len + 2;
  }
  text[used] = '\0';
  if (state && state_len > 0) {
    // Counts the separating blank, "st=" and the state: after an address, a state of length 2
    // needs 1 + 3 + 2 = 6. The state too is dropped whole when it does not fit.
    size_t piece = (used ? 1 : 0) + 3 + state_len;
    if (piece < room) snprintf(text + used, room + 1, "%sst=%s", used ? " " : "", state);
  }
  set_name_if_any(f, pid, buf);
}

}  // namespace

const char* netlink_proto_name(int protocol) {
  return lookup(netlink_names, std::size(netlink_names), protocol);
}

const char* packet_type_name(int sock_type) {
  return lookup(packet_types, std::size(packet_types), sock_type);
}

const char* packet_proto_name(int protocol) {
  return lookup(packet_protos, std::size(packet_protos), protocol);
}

const char* ax25_state_name(int state) {
  // The range check comes before the indexing, so a negative or too large state gives nullptr.
  return state >= 0 && state <= 4 ? ax25_states[state] : nullptr;
}

void compose_raw_name(const rawsin* r, local_file* f, int32_t pid, name_buffer buf) {
  compose_address_name(f, pid, buf, r->local, r->local_len, r->remote, r->remote_len, r->state_text,
                       r->state_len);
}

void compose_icmp_name(const icmp_rec* r, local_file* f, int32_t pid, name_buffer buf) {
  compose_address_name(f, pid, buf, r->local, r->local_len, r->remote, r->remote_len, nullptr, 0);
}

void compose_sctp_name(const sctpsin* r, local_file* f, int32_t pid, name_buffer buf) {
  // Absent parts are null, which %s must not be given, so they are printed as empty strings.
  auto text = [](const char* t) { return t ? t : ""; };
  if (r->kind == sctp_kind::endpoint) {
    snprintf(buf.text, buf.size, "ENDPT: %s%s%s%s%s%s", text(r->assoc),
             (r->laddrs || r->lports) ? " " : "", text(r->laddrs), r->lports ? "[" : "",
             text(r->lports), r->lports ? "]" : "");
  } else {
    bool local = r->laddrs || r->lports;
    bool remote = r->raddrs || r->rports;
    snprintf(buf.text, buf.size, "%s: %s%s%s %s%s%s%s%s%s%s%s%s",
             r->kind == sctp_kind::both ? "ASSOC+ENDPT" : "ASSOC", text(r->assoc),
             (r->assoc && r->assoc_id) ? "," : "", text(r->assoc_id), text(r->laddrs),
             r->lports ? "[" : "", text(r->lports), r->lports ? "]" : "",
             (local && remote) ? "<->" : "", text(r->raddrs), r->rports ? "[" : "", text(r->rports),
             r->rports ? "]" : "");
  }
  set_name_if_any(f, pid, buf);
}

void compose_ipx_name(const ipxsin* r, local_file* f, int32_t pid, name_buffer buf) {
  // append_cut finds the end with strlen, so the buffer has to be emptied first.
  buf.text[0] = '\0';
  if (r->local) append_cut(buf, r->local);
  if (r->remote) {
    append_cut(buf, "->");
    append_cut(buf, r->remote);
  }
  // An addition already present is kept. A new one is a malloc'd copy held by the file record, as
  // the local array ends with this block.
  if (!f->name_addition) {
    char state[256];
    // The queues are printed in hexadecimal: a receive queue of 16 with nothing to send in state 7
    // gives "(Tx=0 Rx=10 State=07)".
    snprintf(state, sizeof state, "(Tx=%lx Rx=%lx State=%02x)", r->txq, r->rxq,
             static_cast<unsigned>(r->state));
    size_t len = strlen(state) + 1;
    f->name_addition = static_cast<char*>(malloc(len));
    if (!f->name_addition)
      no_space("%s: can't allocate %d bytes for IPX sock state, PID: %d\n", progname,
               static_cast<int>(len), pid);
    memcpy(f->name_addition, state, len);
  }
  set_name_if_any(f, pid, buf);
}

// Builds the text piece by piece in a local buffer, then stores a copy of the exact size. Source
// A, destination B, a send queue of 5, no receive queue and state 3 give "A->B (Sq=5 State=3,
// ESTABLISHED)".
void compose_ax25_name(const ax25sin* r, local_file* f, int32_t pid) {
  if (f->name_addition) return;
  char buf[1024];
  size_t used = 0;
  // snprintf returns the length it wanted, not what it stored, so used could pass the end after a
  // cut. Holding it at sizeof buf - 1 keeps the remaining size at 1 or more instead of wrapping
  // around.
  auto add = [&](int n) {
    if (n > 0) used += static_cast<size_t>(n);
    if (used >= sizeof buf) used = sizeof buf - 1;
  };
  if (r->src) {
    // A destination of "*" counts as none, so only the source is printed.
    bool to = r->dest && strcmp(r->dest, "*") != 0;
    add(snprintf(buf + used, sizeof buf - used, "%s%s%s ", r->src, to ? "->" : "",
                 to ? r->dest : ""));
  }
  // The opening parenthesis belongs to whichever of Sq, Rq and State is printed first; the prefix
  // becomes empty once one has used it.
  const char* prefix = "(";
  if (r->sq_def) {
    add(snprintf(buf + used, sizeof buf - used, "(Sq=%lu ", r->sq));
    prefix = "";
  }
  if (r->rq_def) {
    add(snprintf(buf + used, sizeof buf - used, "%sRq=%lu ", prefix, r->rq));
    prefix = "";
  }
  add(snprintf(buf + used, sizeof buf - used, "%sState=%d", prefix, r->state));
  const char* state_name = ax25_state_name(r->state);
  snprintf(buf + used, sizeof buf - used, "%s%s)", state_name ? ", " : "",
           state_name ? state_name : "");
  // Measured afresh because the last snprintf did not advance used; the 1 is for the terminator.
  size_t len = strlen(buf) + 1;
  f->name_addition = static_cast<char*>(malloc(len));
  if (!f->name_addition)
    no_space("%s: can't allocate %d bytes for AX25 sock state, PID: %d\n", progname,
             static_cast<int>(len), pid);
  memcpy(f->name_addition, buf, len);
}

void compose_netlink_name(const netlink_rec* r, local_file* f, int32_t pid, name_buffer buf) {
  const char* name = netlink_proto_name(r->protocol);
  if (name)
    snprintf(buf.text, buf.size, "%s", name);
  else
    snprintf(buf.text, buf.size, "unknown protocol: %d", r->protocol);
  set_name_if_any(f, pid, buf);
}

// The two halves go to different places: the socket type becomes the name, while the protocol goes
// into the record's iproto field.
void compose_packet_name(const packet_rec* r, local_file* f, int32_t pid, name_buffer buf) {
  const char* type = packet_type_name(r->sock_type);
  if (type)
    snprintf(buf.text, buf.size, "type=SOCK_%s", type);
  else
    snprintf(buf.text, buf.size, "unknown type: %d", r->sock_type);
  const char* proto = packet_proto_name(r->protocol);
  // Declared outside the if because proto may point into it until the final snprintf. The longest
  // 32-bit value, -2147483648, takes 11 characters and a terminator.
  char number[16];
  if (!proto) {
    snprintf(number, sizeof number, "%d", r->protocol);
    proto = number;
  }
  snprintf(f->iproto, sizeof f->iproto, "%.*s", 7, proto);
  set_name_if_any(f, pid, buf);
}

}  // namespace vexa
