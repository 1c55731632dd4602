// Network sockets: the kernel socket tables under /proc/net, read on demand
// into hash tables keyed by socket inode, the description of each socket a
// process holds.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

// tables.cc

// Slots of the socket table paths, in the order their names are composed.
enum net_path_slot : int {
  np_ax25,
  np_icmp,
  np_ipx,
  np_netlink,
  np_packet,
  np_raw,
  np_sctp_assocs,
  np_sctp_eps,
  np_sockstat,
  np_tcp,
  np_udp,
  np_udplite,
  np_raw6,
  np_sockstat6,
  np_tcp6,
  np_udp6,
  np_udplite6,
  np_unix,
  np_count
};

// Size of every table reader's line buffer; a read takes at most
// net_line_size - 2 characters (a longer line continues as a line of its own).
constexpr int net_line_size = 4096;

// Bucket of an inode in a table of `buckets` buckets (a power of two).
inline uint64_t inode_hash(uint64_t inode, uint64_t buckets) {
  return ((inode * 31415u) >> 3) & (buckets - 1);
}

// A socket table: bucket array of record chains and its bucket count. Records
// have `inode` and `next`; new records go to the head of their chain.
template <class R>
struct sock_table {
  R** buckets = nullptr;
  uint64_t count = 0;
};

// The record of table t with this inode, or none.
template <class R>
R* find_inode(const sock_table<R>& t, uint64_t inode) {
  if (!t.buckets) return nullptr;
  for (R* r = t.buckets[inode_hash(inode, t.count)]; r; r = r->next)
    if (r->inode == inode) return r;
  return nullptr;
}

// Puts a filled record at the head of its bucket.
template <class R>
void add_record(sock_table<R>& t, R* r) {
  R** head = &t.buckets[inode_hash(r->inode, t.count)];
  r->next = *head;
  *head = r;
}

// Common field rules. The inode field: base from its prefix (0x hex, 0 octal,
// else decimal); false when empty, not wholly numeric or 4294967295.
bool convert_inode(const char* field, uint64_t* inode);
// Another numeric field in the given base; false when empty, not wholly
// numeric, all ones (4294967295) or wider than 32 bits.
bool convert_number(const char* field, int base, unsigned long* value);

// A column title a header line must show at a field number.
struct column_title {
  int field;
  const char* title;
};

// Whether the header's fields show every title (exact comparison); on a
// mismatch prints "unsupported format" for path unless -w, and returns false.
bool header_matches(char* const* fields, int nfields, const column_title* titles, int ntitles,
                    const char* path);

// The layout of a socket table file: a header line, the first line of at
// least header_min fields, that must show the titles (no header when
// header_min is 0), then data lines of at least data_min fields. Header and
// data lines are split at blanks and tabs and at their extra separators
// (none: no extra ones).
struct table_layout {
  int header_min;
  const column_title* titles;
  int ntitles;
  const char* header_separators;
  int data_min;
  const char* data_separators;
  // When 0 or more: a data line that goes on after this field and one
  // separator gives its whole rest (line end dropped) as the next field,
  // blanks and colons included; the field count then ends there.
  int rest_after = -1;
};

// Reads the table file at path through the stream buffer: shorter lines
// before the header and shorter data lines are skipped, a header without
// the titles ends the read (after header_matches' warning), and each data
// line goes to on_line with its fields. A missing or unopenable file reads
// nothing.
void read_table_lines(const char* path, stream_buffer* sb, const table_layout& layout,
                      void (*on_line)(char** fields, int nfields, void* context), void* context);

// read_table_lines with a callable taking (fields, nfields).
template <class F>
void read_table_lines(const char* path, stream_buffer* sb, const table_layout& layout, F on_line) {
  read_table_lines(
      path, sb, layout,
      [](char** fields, int nfields, void* context) {
        (*static_cast<F*>(context))(fields, nfields);
      },
      &on_line);
}

// The stream buffers of the table readers, one per table file, each kept
// from one read to the next.
struct table_streams {
  stream_buffer tcp, tcp6, unix_socks, ax25, ipx, raw, raw6, icmp, netlink, packet, sctp;
};

// One IPv4 TCP, UDP or UDP-Lite socket. Addresses are stored as the kernel
// prints them, as native 32-bit numbers, which leaves their bytes in network
// order.
struct tcp_udp {
  uint64_t inode;
  uint32_t faddr;
  uint32_t laddr;
  int fport;
  int lport;
  unsigned long txq;
  unsigned long rxq;
  int proto;  // proto_tcp, proto_udp or proto_udplite
  int state;  // the kernel's "st" number
  tcp_udp* next;
};

// One IPv6 socket; each address is four native words, network byte order.
struct tcp_udp6 {
  uint64_t inode;
  uint32_t faddr[4];
  uint32_t laddr[4];
  int fport;
  int lport;
  unsigned long txq;
  unsigned long rxq;
  int proto;
  int state;
  tcp_udp6* next;
};

// The TCP/UDP tables of vexa's own network namespace: references into its
// view, defined in namespaces.cc.
extern sock_table<tcp_udp>& tcp_udp_table;
extern sock_table<tcp_udp6>& tcp_udp6_table;

// Reads one IPv4 table file (proto_tcp, proto_udp or proto_udplite); the first
// call of the run sizes the table from the sockstat path. Exits 1 when out
// of memory; an unopenable file adds nothing.
void read_tcp_udp(const char* path, int proto, bool clear_first);
// The same for IPv6 files, sized from the sockstat6 path.
void read_tcp_udp6(const char* path, int proto, bool clear_first);

// Adds a copy of a filled socket to the table of its family in the
// namespace in use, unless the table has its inode. Exits 1 when out of
// memory.
void add_tcp_udp(const tcp_udp& socket);
void add_tcp_udp6(const tcp_udp6& socket);

// Fills counts (TCP, UDP, UDP-Lite) with the sockets in use that the
// sockstat file at path (sockstat6 with v6) gives; a count it lacks is left
// as it was.
void sockstat_in_use(const char* path, bool v6, long counts[3]);

// Releases both TCP/UDP tables of the namespace in use with their buckets
// (the next read sizes them anew) and every pending path (tests).
void reset_net_tables();

// Releases every table of the namespace in use with its records and
// buckets (a namespace that is gone).
void free_socket_tables();

// Returns 0 and fills words when text is exactly 32 hex digits with no group
// of eight F digits; 1 otherwise.
int parse_ipv6_hex(const char* text, uint32_t words[4]);

// diag.cc

// Whether the VEXA_NET_PROC environment variable (set, not "0") asks for
// the /proc/net files alone.
bool diag_forced_off();

// Adds the TCP, UDP or UDP-Lite sockets (proto_tcp ...) of one family of
// the namespace in use to its table through a NETLINK_SOCK_DIAG dump, by
// the /proc reader's rules. False when netlink is refused (no socket in
// that namespace, the protocol unknown to the kernel, a failed dump) or
// VEXA_NET_PROC is set: the caller reads the /proc file then.
bool read_inet_diag(bool v6, int proto);

// identify.cc

struct uxsin;

// Describes the socket in f, a file of p, from the socket tables (read on
// first need in a fixed order): type, node, device, name (composed in buf),
// endpoints, TCP/TPI information, and the -i, -U, -s and named-file
// selection bits. st and lst may be none; their validity masks say which
// fields hold.
void identify_socket(const local_proc* p, local_file* f, name_buffer buf, const char* name,
                     const char* path, const struct stat* st, int st_valid, const struct stat* lst,
                     int lst_valid);

// Sets each table of vexa's own namespace that identification may consult
// reading now, each on a thread of its own (started by the first call and
// kept for the run), as the first lookup would read it; a lookup meanwhile
// waits for its table alone. Every other namespace's tables then start as
// the namespace is met (start_namespace_reads), on as many threads as the
// pass's `workers` leave CPUs, at most table_job_threads. finish_table_reads
// waits until every table set reading is read (at once when none is).
void start_table_reads(int workers);
void finish_table_reads();

struct net_view;

// Sets every table of another namespace, met first in a pass that reads
// vexa's own namespace's tables beside the walk, reading now: each table is
// a job of the pool that start_table_reads sized (none: nothing is
// started), taken in turn as threads come free, and a lookup meanwhile
// waits for its table alone (or reads it itself when its job has not
// started). finish_table_reads drops the jobs not started and waits for the
// others.
void start_namespace_reads(net_view* v);
constexpr int table_job_threads = 4;

// The UNIX socket with this inode in the namespace of the process being
// collected (its table read on first need), or none.
const uxsin* find_process_unix(uint64_t inode);

// The socket node a UNIX socket's bound path names, as its holder (the
// process being collected) sees it: the table's record when the holder
// shares vexa's network and mount namespaces, else a stat through the
// holder's /proc/PID/root. False when the path names no socket node.
bool unix_socket_node(const uxsin* r, uint64_t* dev, uint64_t* inode, uint64_t* rdev);

// unix.cc

// One UNIX-domain socket of the kernel's "unix" table.
struct uxsin {
  uint64_t inode;
  char* pcb;               // "0x" and the kernel address; owned or none
  char* path;              // bound path (abstract names begin with '@'), or none
  unsigned char node_def;  // path names a socket node; the three below are valid
  uint64_t node_dev;
  uint64_t node_inode;
  uint64_t node_rdev;
  uxsin* next;
};

// Reads the UNIX-domain table at path, replacing the records of an earlier
// read, and stats each bound path (guarded when NFS mounts exist). An
// unopenable file gives an empty table; a foreign header warns (unless -w)
// and gives an empty table. Ends the run when memory is exhausted.
void read_unix(const char* path);

// The UNIX socket record with this inode, or none.
uxsin* find_unix(uint64_t inode);

// Releases the UNIX table's records and buckets.
void free_unix_table();

// other.cc

// One AX.25 socket.
struct ax25sin {
  char* dest;      // destination address, or none
  char* dev_name;  // device name, or none
  char* src;       // source address, or none
  uint64_t inode;
  unsigned long sq;  // send queue
  unsigned long rq;  // receive queue
  unsigned char sq_def;
  unsigned char rq_def;
  int state;
  ax25sin* next;
};

// One IPX socket; an address the kernel writes as Not_Connected is none.
struct ipxsin {
  uint64_t inode;
  char* local;
  char* remote;
  int state;
  unsigned long txq;
  unsigned long rxq;
  ipxsin* next;
};

// One raw IPv4 or raw IPv6 socket; the texts are the kernel's, unconverted.
struct rawsin {
  uint64_t inode;
  char* local;
  char* remote;
  char* state_text;
  int local_len;  // lengths of the three texts, 0 when absent
  int remote_len;
  int state_len;
  rawsin* next;
};

// One ICMP (ping) socket; the texts are the kernel's, unconverted.
struct icmp_rec {
  uint64_t inode;
  char* local;
  char* remote;
  int local_len;
  int remote_len;
  icmp_rec* next;
};

// One netlink socket.
struct netlink_rec {
  uint64_t inode;
  int protocol;  // netlink protocol number
  netlink_rec* next;
};

// One packet socket.
struct packet_rec {
  uint64_t inode;
  int sock_type;  // socket type number (3 is SOCK_RAW)
  int protocol;   // link-level protocol number (0x0003 is ALL)
  packet_rec* next;
};

// SCTP socket kinds: seen in the associations file, the endpoints file, both.
enum class sctp_kind { assoc, endpoint, both };

// One SCTP socket, merged from every associations and endpoints line with
// its inode; several values of one field are joined with ",".
struct sctpsin {
  uint64_t inode;
  sctp_kind kind;
  char* assoc;  // association or endpoint text(s)
  char* assoc_id;
  char* lports;
  char* rports;
  char* laddrs;
  char* raddrs;
  sctpsin* next;
};

// Each reader fills its table from the file at path, replacing the records
// of an earlier read. An unopenable file gives an empty table; a foreign
// header warns (unless -w) and gives an empty table; malformed and duplicate
// lines are skipped. Each ends the run when memory is exhausted.
void read_ax25(const char* path);
void read_ipx(const char* path);
void read_raw(const char* path);
void read_raw6(const char* path);
void read_icmp(const char* path);
void read_netlink(const char* path);
void read_packet(const char* path);
// Reads the SCTP associations file and then the endpoints file (either may
// be none) into one table, merging lines of one inode.
void read_sctp(const char* assocs_path, const char* eps_path);

// Releases the records and buckets of these tables.
void free_other_tables();

// The record with this inode in each table of the namespace in use, or none.
ax25sin* find_ax25(uint64_t inode);
ipxsin* find_ipx(uint64_t inode);
rawsin* find_raw(uint64_t inode);
rawsin* find_raw6(uint64_t inode);
icmp_rec* find_icmp(uint64_t inode);
netlink_rec* find_netlink(uint64_t inode);
packet_rec* find_packet(uint64_t inode);
sctpsin* find_sctp(uint64_t inode);

// namespaces.cc

// The socket tables of one network namespace. Readers fill, and lookups
// search, the tables of the namespace in use by the calling thread:
// vexa's own unless identification has put another one in use.
struct net_tables {
  sock_table<tcp_udp> tcp4;
  sock_table<tcp_udp6> tcp6;
  sock_table<uxsin> unix_socks;
  uint64_t unix_records;  // records in unix_socks this pass
  sock_table<ax25sin> ax25;
  sock_table<ipxsin> ipx;
  sock_table<rawsin> raw;
  sock_table<rawsin> raw6;
  sock_table<icmp_rec> icmp;
  sock_table<netlink_rec> netlink;
  sock_table<packet_rec> packet;
  sock_table<sctpsin> sctp;
};

// The tables of the namespace in use.
net_tables& active_tables();

// The table readers' stream buffers of the calling thread (kept with what
// it knows of the process it collects): threads read different tables (and
// different namespaces' tables) at once.
table_streams& thread_streams();

// Composes vexa's own table paths from prefix (/proc/net/ with its slash)
// and its length; every table of every namespace becomes pending again.
// Exits 1 when a path can't be made.
void set_net_paths(const char* prefix, int prefix_len);

// The path of a slot of the namespace in use while its table is pending in
// this pass, else none. Valid until the slot is released.
const char* pending_net_path(int slot);

// Releases a slot's path: its table is no longer pending in this pass. In
// another namespace the slot stays pending when the process it was read
// through has gone, so that another process of that namespace serves.
void release_net_path(int slot);

// The pending rule: when the slot is pending, calls reader with its path and
// then releases the path. Returns whether the reader was called.
bool read_if_pending(int slot, void (*reader)(const char* path));

// Whether the slot's table was read in this pass (lock-free; true means
// its records may be searched without the read lock).
bool net_slot_read(int slot);

// Marks a slot read in this pass (its path released) as done: its reader
// has finished, diagnostics included. net_slot_done tells, lock-free.
void mark_net_slot_done(int slot);
bool net_slot_done(int slot);

// Held by the read of one slot's table of the namespace in use (a group's
// last slot for tables read from several files): each table is shared by
// all collecting threads (the readers' buffers are per thread), and a
// thread waits only for the table it needs. Lookups take no lock: a table
// is searched only after its read in the pass.
void lock_net_slot(int slot);
void unlock_net_slot(int slot);

// What the read of a slot of the namespace in use wrote in this pass, kept
// for collection workers (see begin_shared_diag).
shared_diag* net_slot_diag(int slot);

// Names the process (or task) whose files the calling thread collects now,
// by its /proc directory (ending in a slash, dir_len bytes; none: no
// process). Its sockets are identified in its own network namespace, and
// the paths it reports are seen as it sees them.
void set_collected_process(const char* dir, int dir_len);

// Puts in use the network namespace of the process named last: its own
// tables when its /proc/PID/ns/net link names another namespace than
// vexa's, read through /proc/PID/net/; vexa's own when the link says the
// same, cannot be read (an ordinary user's view of another user's
// process), or no process is named. Learned once per process.
void use_process_namespace();

// A NETLINK_SOCK_DIAG socket of the namespace in use (for another one,
// made by a thread that joins it through a process of it), or -1.
int open_diag_socket();

// Whether each network namespace's tables start as soon as the namespace
// is met (the first process of it collected) in this pass; set by
// start_table_reads, cleared by set_net_paths.
void set_early_namespace_reads(bool on);

// The scout of an early-reading pass: a thread that reads each process's
// namespace link in the order of the process list, ahead of the walk, so
// that each other namespace's tables start before the walk reaches it
// (start_namespace_reads). stop_namespace_scout ends it and waits until it
// has ended (at once when none runs).
void start_namespace_scout();
void stop_namespace_scout();

// Puts the namespace of a view in use on the calling thread (a table job).
void use_namespace(net_view* v);

// Puts vexa's own namespace back in use.
void use_own_namespace();

// Whether the namespace in use is another than vexa's.
bool foreign_namespace_in_use();

// Whether the process named last has a mount namespace other than vexa's,
// so that the paths it reports (map lines, link texts, bound socket paths)
// name files of its own file tree. Learned once per process; a link that
// cannot be read (an ordinary user's view of another user's process)
// counts as vexa's namespace.
bool process_has_own_mounts();

// A path the process named last reports, as it sees it: through its
// /proc/PID/root, which the kernel follows into its file tree, when
// process_has_own_mounts(); else the path itself. Lasts until the next call.
const char* as_process_sees(const char* path);

// describe.cc

// Name of a netlink protocol number, or none when it has no name.
const char* netlink_proto_name(int protocol);
// Name of a packet socket type (STREAM, DGRAM, RAW ...), or none.
const char* packet_type_name(int sock_type);
// Name of a packet link-level protocol (IP, ARP, ALL ...), or none.
const char* packet_proto_name(int protocol);
// Name of an AX.25 state number (0 to 4), or none.
const char* ax25_state_name(int state);

// The name composers, for the file record f of the process pid. Each
// writes the family's name into buf (emptied first) and, when the text is
// not empty, stores it in f with set_nm; name additions go to f's
// name_addition when it has none yet.
// Local address, "->" remote address, " st=" state text, each when it fits.
void compose_raw_name(const rawsin* r, local_file* f, int32_t pid, name_buffer buf);
// As the raw name without the state.
void compose_icmp_name(const icmp_rec* r, local_file* f, int32_t pid, name_buffer buf);
// "ENDPT: ..." or "ASSOC: ..." / "ASSOC+ENDPT: ..." with addresses and ports.
void compose_sctp_name(const sctpsin* r, local_file* f, int32_t pid, name_buffer buf);
// Local "->" remote address, then the "(Tx=.. Rx=.. State=..)" addition.
void compose_ipx_name(const ipxsin* r, local_file* f, int32_t pid, name_buffer buf);
// The "src->dest (Sq=.. Rq=.. State=.., NAME)" addition; no name is set.
void compose_ax25_name(const ax25sin* r, local_file* f, int32_t pid);
// The protocol name, or "unknown protocol: N".
void compose_netlink_name(const netlink_rec* r, local_file* f, int32_t pid, name_buffer buf);
// "type=SOCK_..." or "unknown type: N"; also sets f's iproto to the
// protocol name or its decimal number, at most 7 characters.
void compose_packet_name(const packet_rec* r, local_file* f, int32_t pid, name_buffer buf);

}  // namespace vexa
