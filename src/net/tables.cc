// The socket table framework: the table paths of a pass, the rule that reads
// each table at most once per pass, the field rules every reader shares, and
// the IPv4 and IPv6 TCP/UDP/UDP-Lite tables.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "guard/guard.h"
#include "net/net.h"

namespace vexa {

namespace {

constexpr unsigned long all_ones = 4294967295UL;

// Field numbers of a TCP/UDP data line split at blanks, tabs and colons.
constexpr int f_laddr = 1, f_lport = 2, f_faddr = 3, f_fport = 4, f_state = 5, f_txq = 6, f_rxq = 7,
              f_inode = 13;
constexpr int tcp_header_min = 12;
constexpr int tcp_data_min = 14;

const column_title tcp_titles[] = {{1, "local_address"}, {2, "rem_address"}, {3, "st"},
                                   {4, "tx_queue"},      {5, "rx_queue"},    {11, "inode"}};
const column_title tcp6_titles[] = {{1, "local_address"}, {2, "remote_address"}, {3, "st"},
                                    {4, "tx_queue"},      {5, "rx_queue"},       {11, "inode"}};

// The header splits at blanks only; data lines split at colons too, which
// parts each address from its port.
const table_layout tcp_layout = {
    tcp_header_min, tcp_titles,   sizeof tcp_titles / sizeof tcp_titles[0],
    nullptr,        tcp_data_min, ":"};
const table_layout tcp6_layout = {
    tcp_header_min, tcp6_titles,  sizeof tcp6_titles / sizeof tcp6_titles[0],
    nullptr,        tcp_data_min, ":"};

// Counts of the sockstat files: "sockets: used N" for IPv4, the sum of
// "TCP6: inuse N" and "UDP6: inuse N" for IPv6 (each below 1 counts 128).
long sockstat_count(const char* path) {
  FILE* f = path ? fopen(path, "r") : nullptr;
  if (!f) {
    if (path) note_open_failure(path, errno);
    return 0;
  }
  char buf[net_line_size];
  long n = 0;
  while (fgets(buf, sizeof buf - 1, f)) {
    char** fv;
    if (split_fields(buf, nullptr, nullptr, 0, &fv) != 3) continue;
    if (strcmp(fv[0], "sockets:") || strcmp(fv[1], "used") || !*fv[2]) continue;
    n = strtol(fv[2], nullptr, 10);
    if (n < 1) n = 128;
    break;
  }
  fclose(f);
  return n;
}

}  // namespace

void sockstat_in_use(const char* path, bool v6, long counts[3]) {
  static const char* const labels[2][3] = {{"TCP:", "UDP:", "UDPLITE:"},
                                           {"TCP6:", "UDP6:", "UDPLITE6:"}};
  FILE* f = path ? fopen(path, "r") : nullptr;
  if (!f) return;
  char buf[net_line_size];
  while (fgets(buf, sizeof buf - 1, f)) {
    char** fv;
    if (split_fields(buf, nullptr, nullptr, 0, &fv) < 3 || strcmp(fv[1], "inuse")) continue;
    for (int i = 0; i < 3; i++) {
      if (strcmp(fv[0], labels[v6][i])) continue;
      char* end;
      long v = strtol(fv[2], &end, 10);
      if (*fv[2] && !*end && v >= 0) counts[i] = v;
    }
  }
  fclose(f);
}

namespace {

long sockstat6_count(const char* path) {
  FILE* f = path ? fopen(path, "r") : nullptr;
  if (!f) {
    if (path) note_open_failure(path, errno);
    return 0;
  }
  char buf[net_line_size];
  long sum = 0;
  bool tcp_seen = false, udp_seen = false, both = false;
  while (fgets(buf, sizeof buf - 1, f)) {
    char** fv;
    if (split_fields(buf, nullptr, nullptr, 0, &fv) != 3) continue;
    if (strcmp(fv[1], "inuse") || !*fv[2]) continue;
    bool tcp = !strcmp(fv[0], "TCP6:");
    if (!tcp && strcmp(fv[0], "UDP6:")) continue;
    long v = strtol(fv[2], nullptr, 10);
    sum += v < 1 ? 128 : v;
    (tcp ? tcp_seen : udp_seen) = true;
    if (tcp_seen && udp_seen) {
      both = true;
      break;
    }
  }
  fclose(f);
  return both ? sum : 0;
}

// The most buckets a table gets, whatever count a sockstat file gives: a
// count near the top of its type would otherwise double the size past
// every bound.
constexpr uint64_t max_buckets = uint64_t{1} << 24;

// Allocates a table's zero-filled buckets, at least 128 and a power of two
// not below want (at most max_buckets). Returns the bytes asked for when
// that fails, else 0.
template <class R>
size_t size_table(sock_table<R>& t, long want) {
  uint64_t count = 128;
  while (count < max_buckets && static_cast<long>(count) < want) count *= 2;
  t.buckets = static_cast<R**>(calloc(count, sizeof(R*)));
  if (!t.buckets) return count * sizeof(R*);
  t.count = count;
  return 0;
}

template <class R>
void clear_table(sock_table<R>& t) {
  if (!t.buckets) return;
  for (uint64_t i = 0; i < t.count; i++) {
    for (R* r = t.buckets[i]; r;) {
      R* next = r->next;
      free(r);
      r = next;
    }
    t.buckets[i] = nullptr;
  }
}

// The fields of one data line that both families share, converted; false
// when any of them breaks a field rule.
struct tcp_fields {
  uint64_t inode;
  unsigned long lport, fport, state, txq, rxq;
};

bool convert_tcp_fields(char** fv, tcp_fields* out) {
  return convert_number(fv[f_lport], 16, &out->lport) &&
         convert_number(fv[f_fport], 16, &out->fport) &&
         convert_number(fv[f_state], 16, &out->state) && convert_number(fv[f_txq], 16, &out->txq) &&
         convert_number(fv[f_rxq], 16, &out->rxq) && convert_inode(fv[f_inode], &out->inode);
}

template <class R>
void fill_common(R* r, const tcp_fields& tf, int proto) {
  r->inode = tf.inode;
  r->fport = static_cast<int>(tf.fport & 0xffff);
  r->lport = static_cast<int>(tf.lport & 0xffff);
  r->txq = tf.txq;
  r->rxq = tf.rxq;
  r->proto = proto;
  r->state = static_cast<int>(tf.state);
}

// Parses one IPv4 data line (split at colons too) into the table; a
// malformed or duplicate line is ignored.
void add_tcp_line(char** fv, int proto) {
  unsigned long laddr, faddr;
  tcp_fields tf;
  if (!convert_number(fv[f_laddr], 16, &laddr) || !convert_number(fv[f_faddr], 16, &faddr) ||
      !convert_tcp_fields(fv, &tf))
    return;
  tcp_udp r = {};
  // The kernel prints the address word as it lies in memory, read as a
  // native number: storing the number natively restores network order.
  r.faddr = static_cast<uint32_t>(faddr);
  r.laddr = static_cast<uint32_t>(laddr);
  fill_common(&r, tf, proto);
  add_tcp_udp(r);
}

void add_tcp6_line(char** fv, int proto) {
  tcp_udp6 r = {};
  tcp_fields tf;
  if (parse_ipv6_hex(fv[f_laddr], r.laddr) || parse_ipv6_hex(fv[f_faddr], r.faddr) ||
      !convert_tcp_fields(fv, &tf))
    return;
  fill_common(&r, tf, proto);
  add_tcp_udp6(r);
}

// Rejects what the kernel never writes in a number field (a sign, blanks),
// which strtoul would otherwise accept.
bool starts_numeric(const char* field, int base) {
  unsigned char c = static_cast<unsigned char>(*field);
  return base == 16 ? isxdigit(c) : isdigit(c);
}

// Value of a decimal or hexadecimal digit, or 16 for any other byte.
inline unsigned digit_value(unsigned char c) {
  if (static_cast<unsigned>(c - '0') < 10u) return c - '0';
  unsigned lower = c | 0x20u;
  if (lower - 'a' < 6u) return lower - 'a' + 10;
  return 16;
}

// The common case of a number field, read without strtoul: nothing but
// digits of the base (10 or 16), too few of them to overflow 64 bits. Any
// other field returns false and is left to strtoul, which then decides
// exactly as it always has (prefixes, overflow, stray bytes).
bool plain_digits(const char* field, int base, unsigned long long* value) {
  if (base != 10 && base != 16) return false;
  int most = base == 16 ? 16 : 19;
  unsigned long long v = 0;
  int i = 0;
  for (; field[i]; i++) {
    if (i == most) return false;
    unsigned d = digit_value(static_cast<unsigned char>(field[i]));
    if (d >= static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + d;
  }
  if (i == 0) return false;
  *value = v;
  return true;
}

}  // namespace

void add_tcp_udp(const tcp_udp& socket) {
  sock_table<tcp_udp>& t = active_tables().tcp4;
  if (find_inode(t, socket.inode)) return;
  auto* r = static_cast<tcp_udp*>(malloc(sizeof(tcp_udp)));
  if (!r)
    no_space("%s: can't allocate %d bytes for tcp_udp struct\n", progname,
             static_cast<int>(sizeof(tcp_udp)));
  *r = socket;
  add_record(t, r);
}

void add_tcp_udp6(const tcp_udp6& socket) {
  sock_table<tcp_udp6>& t = active_tables().tcp6;
  if (find_inode(t, socket.inode)) return;
  auto* r = static_cast<tcp_udp6*>(malloc(sizeof(tcp_udp6)));
  if (!r)
    no_space("%s: can't allocate %d bytes for tcp_udp6 struct\n", progname,
             static_cast<int>(sizeof(tcp_udp6)));
  *r = socket;
  add_record(t, r);
}

bool convert_inode(const char* field, uint64_t* inode) {
  if (!field || !*field || !isdigit(static_cast<unsigned char>(*field))) return false;
  unsigned long long v;
  // A leading 0 makes strtoull read octal or hexadecimal: left to it.
  if (*field == '0' || !plain_digits(field, 10, &v)) {
    char* end;
    v = strtoull(field, &end, 0);
    if (*end) return false;
  }
  if (v == all_ones) return false;
  *inode = v;
  return true;
}

bool convert_number(const char* field, int base, unsigned long* value) {
  if (!field || !*field || !starts_numeric(field, base)) return false;
  unsigned long long plain;
  unsigned long v;
  if (plain_digits(field, base, &plain)) {
    v = static_cast<unsigned long>(plain);
  } else {
    char* end;
    v = strtoul(field, &end, base);
    if (*end) return false;
  }
  if (v == all_ones || v > all_ones) return false;
  *value = v;
  return true;
}

bool header_matches(char* const* fields, int nfields, const column_title* titles, int ntitles,
                    const char* path) {
  for (int i = 0; i < ntitles; i++) {
    int k = titles[i].field;
    if (k >= nfields || strcmp(fields[k], titles[i].title)) {
      if (!opt.no_warnings)
        fprintf(diag(), "%s: WARNING: unsupported format: %s\n", progname, path);
      return false;
    }
  }
  return true;
}

void read_table_lines(const char* path, stream_buffer* sb, const table_layout& layout,
                      void (*on_line)(char** fields, int nfields, void* context), void* context) {
  if (!path) return;
  FILE* f = open_proc_stream(path, "r", sb, false);
  if (!f) return;
  char line[net_line_size];
  // The unsplit line, for a layout that takes the rest of a line whole.
  char whole[net_line_size];
  bool header_seen = layout.header_min == 0;
  while (fgets(line, net_line_size - 1, f)) {
    char** fields = nullptr;
    if (!header_seen) {
      int n = split_fields(line, layout.header_separators, nullptr, 0, &fields);
      if (n < layout.header_min) continue;
      if (!header_matches(fields, n, layout.titles, layout.ntitles, path)) break;
      header_seen = true;
      continue;
    }
    if (layout.rest_after >= 0) memcpy(whole, line, strlen(line) + 1);
    int n = split_fields(line, layout.data_separators, nullptr, 0, &fields);
    if (n < layout.data_min) continue;
    if (layout.rest_after >= 0 && n > layout.rest_after + 1) {
      const char* after = fields[layout.rest_after];
      size_t at = static_cast<size_t>(after - line) + strlen(after);
      char* rest = whole + at;
      if (*rest) ++rest;  // the one separator
      size_t len = strlen(rest);
      if (len && rest[len - 1] == '\n') rest[--len] = '\0';
      n = layout.rest_after + 1;
      fields[n++] = rest;
    }
    on_line(fields, n, context);
  }
  fclose(f);
}

int parse_ipv6_hex(const char* text, uint32_t words[4]) {
  size_t n = strlen(text);
  size_t pos = 0;
  int done = 0;
  for (; done < 4 && n - pos >= 8; done++) {
    char group[9];
    memcpy(group, text + pos, 8);
    group[8] = '\0';
    unsigned long v = 0;
    for (int i = 0; i < 8; i++) {
      unsigned d = digit_value(static_cast<unsigned char>(group[i]));
      if (d >= 16) return 1;
      v = v * 16 + d;
    }
    if (v == all_ones) return 1;
    words[done] = static_cast<uint32_t>(v);
    pos += 8;
  }
  return done == 4 && pos == n ? 0 : 1;
}

void read_tcp_udp(const char* path, int proto, bool clear_first) {
  sock_table<tcp_udp>& t = active_tables().tcp4;
  if (!t.buckets) {
    size_t failed = size_table(t, sockstat_count(pending_net_path(np_sockstat)));
    if (failed)
      no_space("%s: can't allocate %d bytes for TCP&UDP hash buckets\n", progname,
               static_cast<int>(failed));
  } else if (clear_first)
    clear_table(t);
  read_table_lines(path, &thread_streams().tcp, tcp_layout,
                   [proto](char** fields, int) { add_tcp_line(fields, proto); });
}

void read_tcp_udp6(const char* path, int proto, bool clear_first) {
  sock_table<tcp_udp6>& t = active_tables().tcp6;
  if (!t.buckets) {
    size_t failed = size_table(t, sockstat6_count(pending_net_path(np_sockstat6)));
    if (failed) {
      begin_fatal();
      fprintf(stderr, "%s: can't allocate %d bytes for TCP6&UDP6 hash buckets\n", progname,
              static_cast<int>(failed));
      exit_program(1);
    }
  } else if (clear_first)
    clear_table(t);
  read_table_lines(path, &thread_streams().tcp6, tcp6_layout,
                   [proto](char** fields, int) { add_tcp6_line(fields, proto); });
}

namespace {

// Empties the TCP/UDP tables of the active namespace and gives back their
// buckets.
void free_tcp_udp_tables() {
  net_tables& t = active_tables();
  clear_table(t.tcp4);
  free(t.tcp4.buckets);
  t.tcp4 = {};
  clear_table(t.tcp6);
  free(t.tcp6.buckets);
  t.tcp6 = {};
}

}  // namespace

void free_socket_tables() {
  free_tcp_udp_tables();
  free_unix_table();
  free_other_tables();
}

void reset_net_tables() {
  free_tcp_udp_tables();
  for (int i = 0; i < np_count; i++) release_net_path(i);
}

}  // namespace vexa
