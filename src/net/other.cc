// The less common socket tables: AX.25, IPX, raw IPv4 and IPv6, ICMP,
// netlink, packet and SCTP, each read from its own /proc/net file into a
// table of 128 buckets keyed by socket inode. SCTP merges the lines of one
// socket from its associations and endpoints files into one record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "guard/guard.h"
#include "net/net.h"

namespace vexa {

namespace {

constexpr uint64_t other_buckets = 128;

// The tables of the namespace in use.
net_tables& tables() { return active_tables(); }

void free_texts(ax25sin* r) {
  free(r->dest);
  free(r->dev_name);
  free(r->src);
}
void free_texts(ipxsin* r) {
  free(r->local);
  free(r->remote);
}
void free_texts(rawsin* r) {
  free(r->local);
  free(r->remote);
  free(r->state_text);
}
void free_texts(icmp_rec* r) {
  free(r->local);
  free(r->remote);
}
void free_texts(netlink_rec*) {}
void free_texts(packet_rec*) {}
void free_texts(sctpsin* r) {
  free(r->assoc);
  free(r->assoc_id);
  free(r->lports);
  free(r->rports);
  free(r->laddrs);
  free(r->raddrs);
}

// Releases every record of a table with its texts; the buckets stay.
template <class R>
void empty_table(sock_table<R>& t) {
  for (uint64_t b = 0; b < t.count; b++) {
    R* r = t.buckets[b];
    while (r) {
      R* next = r->next;
      free_texts(r);
      free(r);
      r = next;
    }
    t.buckets[b] = nullptr;
  }
}

// Releases a table's records and buckets.
template <class R>
void free_table(sock_table<R>& t) {
  empty_table(t);
  free(t.buckets);
  t = {};
}

// Empties a table read before (releasing its records and their texts), or
// allocates its zero-filled buckets on the first read; fail prints the
// table's message before the run ends.
template <class R, class F>
void prepare_table(sock_table<R>& t, F fail) {
  if (t.buckets) {
    empty_table(t);
    return;
  }
  t.buckets = static_cast<R**>(calloc(other_buckets, sizeof(R*)));
  if (!t.buckets) {
    begin_fatal();
    fail(static_cast<int>(other_buckets * sizeof(R*)));
    exit_program(1);
  }
  t.count = other_buckets;
}

// A copy of a field, or none for an empty one; fail prints the message.
template <class F>
char* copy_field(const char* field, F fail) {
  if (!field || !*field) return nullptr;
  size_t len = strlen(field) + 1;
  auto* copy = static_cast<char*>(malloc(len));
  if (!copy) {
    begin_fatal();
    fail(static_cast<int>(len), field);
    exit_program(1);
  }
  memcpy(copy, field, len);
  return copy;
}

// A zero-filled record; fail prints the message.
template <class R, class F>
R* new_record(F fail) {
  auto* r = static_cast<R*>(calloc(1, sizeof(R)));
  if (!r) {
    begin_fatal();
    fail(static_cast<int>(sizeof(R)));
    exit_program(1);
  }
  return r;
}

// Converts the numeric fields of a line; false when any one fails.
struct numeric_field {
  int field;
  int base;
  unsigned long* value;
};
bool convert_all(char** fields, const numeric_field* list, int count) {
  for (int i = 0; i < count; i++)
    if (!convert_number(fields[list[i].field], list[i].base, list[i].value)) return false;
  return true;
}

// Reads a signed decimal field without further checks; false when empty.
bool plain_int(const char* field, int* value) {
  if (!*field) return false;
  *value = static_cast<int>(strtol(field, nullptr, 10));
  return true;
}

int text_len(const char* text) { return text ? static_cast<int>(strlen(text)) : 0; }

// The raw IPv4 and raw IPv6 readers differ only in their titles, tables and
// messages; v6 picks them.
void read_raw_table(const char* path, bool v6) {
  sock_table<rawsin>& t = v6 ? tables().raw6 : tables().raw;
  prepare_table(t, [v6](int bytes) {
    no_space(v6 ? "%s: can't allocate %d raw6 hash pointer bytes\n"
                : "%s: can't allocate %d raw hash pointer bytes\n",
             progname, bytes);
  });
  // The header names the inode as field 11 and data lines hold it in field
  // 9: the header spells "tx_queue rx_queue" and "tr tm->when" as two words
  // each where a data line has one "txq:rxq" and one "tr:when" field.
  const column_title titles[] = {
      {1, "local_address"}, {2, v6 ? "remote_address" : "rem_address"}, {3, "st"}, {11, "inode"}};
  const table_layout layout = {12, titles, 4, nullptr, 10, nullptr};
  stream_buffer* sb = v6 ? &thread_streams().raw6 : &thread_streams().raw;
  read_table_lines(path, sb, layout, [&](char** fields, int) {
    uint64_t inode;
    if (!convert_inode(fields[9], &inode) || find_inode(t, inode)) return;
    char* local = copy_field(fields[1], [v6](int bytes, const char* text) {
      no_space(v6 ? "%s: can't allocate %d local raw6 address bytes: %s\n"
                  : "%s: can't allocate %d local raw address bytes: %s\n",
               progname, bytes, text);
    });
    char* remote = copy_field(fields[2], [v6](int bytes, const char* text) {
      no_space(v6 ? "%s: can't allocate %d remote raw6 address bytes: %s\n"
                  : "%s: can't allocate %d remote raw address bytes: %s\n",
               progname, bytes, text);
    });
    char* state = copy_field(fields[3], [v6](int bytes, const char* text) {
      no_space(v6 ? "%s: can't allocate %d remote raw6 state bytes: %s\n"
                  : "%s: can't allocate %d remote raw state bytes: %s\n",
               progname, bytes, text);
    });
    auto* r = new_record<rawsin>([v6](int bytes) {
      no_space(v6 ? "%s: can't allocate %d byte rawsin structure for IPv6\n"
                  : "%s: can't allocate %d byte rawsin structure\n",
               progname, bytes);
    });
    r->inode = inode;
    r->local = local;
    r->remote = remote;
    r->state_text = state;
    r->local_len = text_len(local);
    r->remote_len = text_len(remote);
    r->state_len = text_len(state);
    add_record(t, r);
  });
}

// ---- SCTP ----

// Whether text equals one of the comma-separated elements of list.
bool in_list(const char* list, const char* text) {
  size_t len = strlen(text);
  for (const char* p = list;;) {
    const char* comma = strchr(p, ',');
    size_t elem = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (elem == len && memcmp(p, text, len) == 0) return true;
    if (!comma) return false;
    p = comma + 1;
  }
}

// Appends ",text" to *list, growing it; false when memory runs out.
bool append_element(char** list, const char* text) {
  size_t old_len = strlen(*list);
  size_t add = strlen(text);
  auto* grown = static_cast<char*>(realloc(*list, old_len + add + 2));
  if (!grown) return false;
  grown[old_len] = ',';
  memcpy(grown + old_len + 1, text, add + 1);
  *list = grown;
  return true;
}

// Merges a field's text into a record's text: taken when the record has
// none, appended after "," unless equal to one of its elements.
template <class F>
void merge_text(char** dst, const char* text, F fail) {
  if (!text || !*text) return;
  if (!*dst) {
    *dst = copy_field(text, fail);
    return;
  }
  if (in_list(*dst, text)) return;
  if (!append_element(dst, text)) {
    begin_fatal();
    fail(static_cast<int>(strlen(text) + 1), text);
    exit_program(1);
  }
}

// Whether a field of an address list is an address: not empty, not the
// "<->" divider, and holding a "." or a ":".
bool is_address(const char* field) {
  return *field && strcmp(field, "<->") != 0 && (strchr(field, '.') || strchr(field, ':'));
}

// Joins the consecutive address fields from first on with ","; none when
// no field qualifies. *divider becomes the field after a "<->" met at the
// list's end, or -1.
char* address_list(char** fields, int nfields, int first, int* divider, bool remote) {
  *divider = -1;
  char* list = nullptr;
  int first_len = 0;  // what both building messages report
  for (int i = first; i < nfields; i++) {
    const char* f = fields[i];
    if (strcmp(f, "<->") == 0) {
      *divider = i + 1;
      break;
    }
    if (!is_address(f)) break;
    if (!list) {
      size_t len = strlen(f) + 1;
      first_len = static_cast<int>(len - 1);
      list = static_cast<char*>(malloc(len));
      if (!list) {
        no_space(remote ? "%s: can't allocate %d SCTP RADDRS bytes\n"
                        : "%s: can't allocate %d SCTP LADDRS bytes\n",
                 progname, static_cast<int>(len - 1));
      }
      memcpy(list, f, len);
    } else if (!append_element(&list, f)) {
      no_space(remote ? "%s: can't reallocate %d SCTP RADDRS bytes\n"
                      : "%s: can't reallocate %d SCTP LADDRS bytes\n",
               progname, first_len);
    }
  }
  return list;
}

// Merges a freshly built list into a record's list, consuming the new list.
void merge_list(char** dst, char* list, bool remote) {
  if (!list) return;
  if (!*dst) {
    *dst = list;
    return;
  }
  if (!in_list(*dst, list) && !append_element(dst, list)) {
    no_space(remote ? "%s: can't reallocate %d SCTP RADDRS bytes\n"
                    : "%s: can't reallocate %d SCTP LADDRS bytes\n",
             progname, static_cast<int>(strlen(list)));
  }
  free(list);
}

// Field numbers of one SCTP file; -1 where the file has no such field.
struct sctp_layout {
  sctp_kind kind;
  int inode;
  int assoc_id;
  int lport;
  int rport;
  int laddrs;
};

void sctp_line(char** fields, int nfields, const sctp_layout& lay) {
  uint64_t inode;
  if (!convert_inode(fields[lay.inode], &inode)) return;
  sctpsin* r = find_inode(tables().sctp, inode);
  bool fresh = !r;
  sctpsin merged = {};
  if (r) merged = *r;
  merged.inode = inode;
  if (fresh)
    merged.kind = lay.kind;
  else if (merged.kind != lay.kind)
    merged.kind = sctp_kind::both;
  merge_text(&merged.assoc, fields[0], [](int bytes, const char* text) {
    no_space("%s: can't allocate %d SCTP ASSOC bytes: %s\n", progname, bytes, text);
  });
  if (lay.assoc_id >= 0)
    merge_text(&merged.assoc_id, fields[lay.assoc_id], [](int bytes, const char* text) {
      no_space("%s: can't allocate %d SCTP ASSOC-ID bytes: %s\n", progname, bytes, text);
    });
  merge_text(&merged.lports, fields[lay.lport], [](int bytes, const char* text) {
    no_space("%s: can't allocate %d SCTP LPORT bytes: %s\n", progname, bytes, text);
  });
  if (lay.rport >= 0)
    merge_text(&merged.rports, fields[lay.rport], [](int bytes, const char* text) {
      no_space("%s: can't allocate %d SCTP RPORT bytes: %s\n", progname, bytes, text);
    });
  int divider;
  merge_list(&merged.laddrs, address_list(fields, nfields, lay.laddrs, &divider, false), false);
  if (lay.rport >= 0 && divider >= 0) {
    int unused;
    merge_list(&merged.raddrs, address_list(fields, nfields, divider, &unused, true), true);
  }
  if (fresh) {
    r = new_record<sctpsin>([](int bytes) {
      no_space("%s: can't allocate %d byte sctpsin structure\n", progname, bytes);
    });
    r->inode = inode;
    add_record(tables().sctp, r);
  }
  sctpsin* next = r->next;
  *r = merged;
  r->next = next;
}

}  // namespace

void read_ax25(const char* path) {
  prepare_table(tables().ax25, [](int bytes) {
    no_space("%s: can't allocate %d AX25 hash pointer bytes\n", progname, bytes);
  });
  // No header check: a header line fails the inode conversion.
  const table_layout layout = {0, nullptr, 0, nullptr, 24, nullptr};
  read_table_lines(path, &thread_streams().ax25, layout, [](char** fields, int) {
    uint64_t inode;
    unsigned long state, sq, rq;
    const numeric_field nums[] = {{4, 0, &state}, {21, 0, &sq}, {22, 0, &rq}};
    if (!convert_inode(fields[23], &inode) || !convert_all(fields, nums, 3)) return;
    if (find_inode(tables().ax25, inode)) return;
    char* dest = copy_field(fields[3], [](int bytes, const char* text) {
      no_space("%s: can't allocate %d destination AX25 addr bytes: %s\n", progname, bytes, text);
    });
    char* src = copy_field(fields[2], [](int bytes, const char* text) {
      no_space("%s: can't allocate %d source AX25 address bytes: %s\n", progname, bytes, text);
    });
    char* dev = copy_field(fields[1], [](int bytes, const char* text) {
      no_space("%s: can't allocate %d destination AX25 dev bytes: %s\n", progname, bytes, text);
    });
    auto* r = new_record<ax25sin>([](int bytes) {
      no_space("%s: can't allocate %d byte ax25sin structure\n", progname, bytes);
    });
    r->dest = dest;
    r->dev_name = dev;
    r->src = src;
    r->inode = inode;
    r->sq = sq;
    r->rq = rq;
    r->sq_def = 1;
    r->rq_def = 1;
    r->state = static_cast<int>(state);
    add_record(tables().ax25, r);
  });
}

void read_ipx(const char* path) {
  prepare_table(tables().ipx, [](int bytes) {
    no_space("%s: can't allocate %d IPX hash pointer bytes\n", progname, bytes);
  });
  const column_title titles[] = {{0, "Local_Address"}, {1, "Remote_Address"}, {2, "Tx_Queue"},
                                 {3, "Rx_Queue"},      {4, "State"},          {5, "Uid"},
                                 {6, "Inode"}};
  const table_layout layout = {7, titles, 7, nullptr, 7, nullptr};
  read_table_lines(path, &thread_streams().ipx, layout, [](char** fields, int) {
    uint64_t inode;
    unsigned long txq, rxq, state;
    const numeric_field nums[] = {{2, 16, &txq}, {3, 16, &rxq}, {4, 16, &state}};
    if (!convert_inode(fields[6], &inode) || !convert_all(fields, nums, 3)) return;
    if (find_inode(tables().ipx, inode)) return;
    const char* lfield = strcmp(fields[0], "Not_Connected") ? fields[0] : "";
    const char* rfield = strcmp(fields[1], "Not_Connected") ? fields[1] : "";
    char* local = copy_field(lfield, [](int bytes, const char* text) {
      no_space("%s: can't allocate %d local IPX address bytes: %s\n", progname, bytes, text);
    });
    char* remote = copy_field(rfield, [](int bytes, const char* text) {
      no_space("%s: can't allocate %d remote IPX address bytes: %s\n", progname, bytes, text);
    });
    auto* r = new_record<ipxsin>([](int bytes) {
      no_space("%s: can't allocate %d byte ipxsin structure\n", progname, bytes);
    });
    r->inode = inode;
    r->local = local;
    r->remote = remote;
    r->state = static_cast<int>(state);
    r->txq = txq;
    r->rxq = rxq;
    add_record(tables().ipx, r);
  });
}

void read_raw(const char* path) { read_raw_table(path, false); }

void read_raw6(const char* path) { read_raw_table(path, true); }

void read_icmp(const char* path) {
  prepare_table(tables().icmp, [](int bytes) {
    no_space("%s: can't allocate %d icmp hash pointer bytes\n", progname, bytes);
  });
  // Header field 11 is data field 9, as in the raw tables: the queues and
  // the timer are two header words each but one data field each.
  const column_title titles[] = {{1, "local_address"}, {2, "rem_address"}, {11, "inode"}};
  const table_layout layout = {11, titles, 3, nullptr, 11, nullptr};
  read_table_lines(path, &thread_streams().icmp, layout, [](char** fields, int) {
    uint64_t inode;
    if (!convert_inode(fields[9], &inode) || find_inode(tables().icmp, inode)) return;
    char* local = copy_field(fields[1], [](int bytes, const char* text) {
      no_space("%s: can't allocate %d local icmp address bytes: %s\n", progname, bytes, text);
    });
    char* remote = copy_field(fields[2], [](int bytes, const char* text) {
      no_space("%s: can't allocate %d remote icmp address bytes: %s\n", progname, bytes, text);
    });
    auto* r = new_record<icmp_rec>([](int bytes) {
      no_space("%s: can't allocate %d byte icmp structure\n", progname, bytes);
    });
    r->inode = inode;
    r->local = local;
    r->remote = remote;
    r->local_len = text_len(local);
    r->remote_len = text_len(remote);
    add_record(tables().icmp, r);
  });
}

void read_netlink(const char* path) {
  prepare_table(tables().netlink, [](int bytes) {
    no_space("%s: can't allocate %d netlink hash pointer bytes\n", progname, bytes);
  });
  const column_title titles[] = {{1, "Eth"}, {9, "Inode"}};
  const table_layout layout = {10, titles, 2, nullptr, 10, nullptr};
  read_table_lines(path, &thread_streams().netlink, layout, [](char** fields, int) {
    uint64_t inode;
    int protocol;
    if (!convert_inode(fields[9], &inode) || !plain_int(fields[1], &protocol)) return;
    if (find_inode(tables().netlink, inode)) return;
    auto* r = new_record<netlink_rec>([](int bytes) {
      no_space("%s: can't allocate %d byte Netlink structure\n", progname, bytes);
    });
    r->inode = inode;
    r->protocol = protocol;
    add_record(tables().netlink, r);
  });
}

void read_packet(const char* path) {
  prepare_table(tables().packet, [](int bytes) {
    no_space("%s: can't allocate %d packet hash pointer bytes\n", progname, bytes);
  });
  const column_title titles[] = {{2, "Type"}, {3, "Proto"}, {8, "Inode"}};
  const table_layout layout = {9, titles, 3, nullptr, 9, nullptr};
  read_table_lines(path, &thread_streams().packet, layout, [](char** fields, int) {
    uint64_t inode;
    int sock_type;
    unsigned long protocol;
    if (!convert_inode(fields[8], &inode) || !plain_int(fields[2], &sock_type) ||
        !convert_number(fields[3], 16, &protocol))
      return;
    if (find_inode(tables().packet, inode)) return;
    auto* r = new_record<packet_rec>([](int bytes) {
      no_space("%s: can't allocate %d byte packet structure\n", progname, bytes);
    });
    r->inode = inode;
    r->sock_type = sock_type;
    r->protocol = static_cast<int>(protocol);
    add_record(tables().packet, r);
  });
}

void read_sctp(const char* assocs_path, const char* eps_path) {
  prepare_table(tables().sctp, [](int bytes) {
    no_space("%s: can't allocate %d SCTP hash pointer bytes\n", progname, bytes);
  });
  const column_title assoc_titles[] = {{0, "ASSOC"},  {6, "ASSOC-ID"}, {10, "INODE"},
                                       {11, "LPORT"}, {12, "RPORT"},   {13, "LADDRS"},
                                       {14, "<->"},   {15, "RADDRS"}};
  const sctp_layout assoc_layout = {sctp_kind::assoc, 10, 6, 11, 12, 13};
  const table_layout assoc_file = {16, assoc_titles, 8, nullptr, 16, nullptr};
  read_table_lines(assocs_path, &thread_streams().sctp, assoc_file,
                   [&](char** fields, int n) { sctp_line(fields, n, assoc_layout); });
  const column_title ep_titles[] = {{0, "ENDPT"}, {5, "LPORT"}, {7, "INODE"}, {8, "LADDRS"}};
  const sctp_layout ep_layout = {sctp_kind::endpoint, 7, -1, 5, -1, 8};
  const table_layout ep_file = {9, ep_titles, 4, nullptr, 9, nullptr};
  read_table_lines(eps_path, &thread_streams().sctp, ep_file,
                   [&](char** fields, int n) { sctp_line(fields, n, ep_layout); });
}

void free_other_tables() {
  net_tables& t = tables();
  free_table(t.ax25);
  free_table(t.ipx);
  free_table(t.raw);
  free_table(t.raw6);
  free_table(t.icmp);
  free_table(t.netlink);
  free_table(t.packet);
  free_table(t.sctp);
}

ax25sin* find_ax25(uint64_t inode) { return find_inode(tables().ax25, inode); }
ipxsin* find_ipx(uint64_t inode) { return find_inode(tables().ipx, inode); }
rawsin* find_raw(uint64_t inode) { return find_inode(tables().raw, inode); }
rawsin* find_raw6(uint64_t inode) { return find_inode(tables().raw6, inode); }
icmp_rec* find_icmp(uint64_t inode) { return find_inode(tables().icmp, inode); }
netlink_rec* find_netlink(uint64_t inode) { return find_inode(tables().netlink, inode); }
packet_rec* find_packet(uint64_t inode) { return find_inode(tables().packet, inode); }
sctpsin* find_sctp(uint64_t inode) { return find_inode(tables().sctp, inode); }

}  // namespace vexa
