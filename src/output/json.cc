// JSON Lines output (--json): one object per listed file, its process's
// keys repeated on each line, and one marker object after each repeat pass.
// The objects are composed in a buffer of this file's own and written with
// one fwrite per process: a general JSON library would build a tree (or go
// through a stream per character) for output that is flat and known in
// advance, and the listing must stay as fast as -F.
//
// Strings are the real bytes of the name. JSON text is UTF-8, so a byte
// that is not part of a valid UTF-8 sequence is written as the escape
// \udcXX of a lone low surrogate (XX its value), as Python's
// "surrogateescape" error handler decodes such a byte: a reader gets the
// bytes back by encoding the string with that handler. Valid sequences
// (overlong forms, encoded surrogates and code points above U+10FFFF are
// not) pass as they are; '"', '\\' and the bytes below 0x20 and 0x7f are
// escaped as JSON requires.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

namespace {

// Bytes: 0 copied as they are, 1 escaped, 2 the first byte of what may be
// a UTF-8 sequence.
constexpr std::array<unsigned char, 256> byte_kinds() {
  std::array<unsigned char, 256> kind{};
  for (int c = 0; c < 256; c++)
    kind[static_cast<size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c == 0x7f ? 1
                                   : c >= 0x80                                    ? 2
                                                                                  : 0;
  return kind;
}
constexpr std::array<unsigned char, 256> byte_kind = byte_kinds();

const char hex_digits[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence that starts at s (n bytes left),
// or 0 when the byte there begins none.
size_t utf8_length(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;  // no overlong forms
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < len; i++)
    if ((s[i] & 0xc0) != 0x80) return 0;
  return len;
}

// What the JSON printer keeps between calls: the line being composed, the
// process keys of the process being printed (the same on each of its
// lines) and the repeat passes ended so far. Used by the one printer of a
// pass, as the column layout is.
struct json_printer {
  json_buffer line;
  json_buffer proc_keys;
  int passes_ended;
};
json_printer json = {{nullptr, 0, 0}, {nullptr, 0, 0}, 0};

void room(json_buffer* b, size_t more) {
  grow_buffer(b->text, b->size, b->len + more + 1, 64 * 1024, [](size_t want, size_t) {
    no_space("%s: no space (%zu) for JSON output\n", progname, want);
  });
}

void put(json_buffer* b, const char* text, size_t n) {
  room(b, n);
  memcpy(b->text + b->len, text, n);
  b->len += n;
}

template <size_t N>
void put(json_buffer* b, const char (&text)[N]) {
  put(b, text, N - 1);
}

void put_char(json_buffer* b, char c) {
  room(b, 1);
  b->text[b->len++] = c;
}

void put_u64(json_buffer* b, uint64_t v) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  do *--p = static_cast<char>('0' + v % 10);
  while (v /= 10);
  put(b, p, static_cast<size_t>(end - p));
}

void put_i64(json_buffer* b, int64_t v) {
  if (v < 0) {
    put_char(b, '-');
    put_u64(b, 0 - static_cast<uint64_t>(v));
  } else {
    put_u64(b, static_cast<uint64_t>(v));
  }
}

// A key with its quotes, colon and the comma before it (none for the
// first key of an object, which starts with the brace).
template <size_t N>
void key(json_buffer* b, const char (&name)[N]) {
  put(b, name, N - 1);
}

void put_string_or_null(json_buffer* b, const char* text) {
  if (text)
    json_append_string(b, text, strlen(text));
  else
    put(b, "null");
}

// A text none or empty is unknown: null.
void put_text(json_buffer* b, const char* text) {
  put_string_or_null(b, text && *text ? text : nullptr);
}

void put_number_or_null(json_buffer* b, bool known, int64_t v) {
  if (known)
    put_i64(b, v);
  else
    put(b, "null");
}

// The same for an unsigned value: a 64-bit inode number may use the top bit.
void put_count_or_null(json_buffer* b, bool known, uint64_t v) {
  if (known)
    put_u64(b, v);
  else
    put(b, "null");
}

void put_device(json_buffer* b, bool known, uint64_t dev) {
  if (!known) {
    put(b, "null");
    return;
  }
  put(b, "{\"major\":");
  put_u64(b, dev_major(dev));
  put(b, ",\"minor\":");
  put_u64(b, dev_minor(dev));
  put_char(b, '}');
}

void put_container(json_buffer* b, const container_info& c) {
  if (!c.runtime) {
    put(b, "null");
    return;
  }
  put(b, "{\"runtime\":");
  put_string_or_null(b, c.runtime);
  put(b, ",\"id\":");
  put_text(b, c.id);
  put(b, ",\"short_id\":");
  if (c.id && *c.id)
    json_append_string(b, c.id, strnlen(c.id, 12));
  else
    put(b, "null");
  put(b, ",\"name\":");
  put_text(b, c.name);
  put(b, ",\"pod_uid\":");
  put_text(b, c.pod_uid);
  put(b, ",\"qos_class\":");
  put_text(b, c.qos_class);
  put_char(b, '}');
}

// The keys the process record's extras give: all null without extras.
void put_extras(json_buffer* b, const proc_extra* x) {
  put(b, ",\"container\":");
  if (x)
    put_container(b, x->container);
  else
    put(b, "null");
  put(b, ",\"unit\":");
  put_text(b, x ? x->unit : nullptr);
  put(b, ",\"namespaces\":{");
  static const char* const ns_keys[ns_kind_count] = {
      "\"net\":", "\"mnt\":", ",\"pid\":", ",\"user\":", ",\"cgroup\":"};
  for (int i = 0; i < ns_kind_count; i++) {
    if (i == 1) put_char(b, ',');
    put(b, ns_keys[i], strlen(ns_keys[i]));
    put_count_or_null(b, x && x->ns_inode[i] != 0, x ? x->ns_inode[i] : 0);
  }
  put(b, "},\"nspid\":");
  put_number_or_null(b, x && x->nspid > 0, x ? x->nspid : 0);
  put(b, ",\"fd_count\":");
  put_number_or_null(b, x && x->fd_count >= 0, x ? x->fd_count : 0);
  put(b, ",\"fd_limit_soft\":");
  put_number_or_null(b, x && x->nofile_soft >= 0, x ? x->nofile_soft : 0);
  put(b, ",\"fd_limit_hard\":");
  put_number_or_null(b, x && x->nofile_hard >= 0, x ? x->nofile_hard : 0);
}

// The process keys, from '{' to the comma before the first file key.
void compose_process(const local_proc* p, json_buffer* b) {
  b->len = 0;
  put(b, "{\"command\":");
  put_string_or_null(b, p->cmd);
  put(b, ",\"pid\":");
  put_i64(b, p->pid);
  put(b, ",\"tid\":");
  put_number_or_null(b, p->tid != 0, p->tid);
  put(b, ",\"ppid\":");
  put_i64(b, p->ppid);
  put(b, ",\"pgid\":");
  put_i64(b, p->pgid);
  put(b, ",\"uid\":");
  put_u64(b, p->uid);
  put(b, ",\"user\":");
  int err = 1;
  const char* login = uid_to_login(p->uid, &err);
  put_string_or_null(b, err == 0 ? login : nullptr);
  put_extras(b, p->extra);
  put_char(b, ',');
}

// The descriptor text without its leading blanks.
const char* fd_text(const local_file* f) {
  const char* t = f->fd;
  while (*t == ' ') t++;
  return t;
}

void put_fd_kind(json_buffer* b, const local_file* f) {
  if (f->fd_num >= 0) {
    put(b, "\"fd\"");
    return;
  }
  const char* t = fd_text(f);
  if (!*t) {
    put(b, "null");
    return;
  }
  char lower[sizeof f->fd];
  size_t n = 0;
  for (; t[n] && n < sizeof lower - 1; n++) {
    char c = t[n];
    lower[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  json_append_string(b, lower, n);
}

void put_char_or_null(json_buffer* b, char c) {
  if (c == ' ' || c == '\0') {
    put(b, "null");
    return;
  }
  put_char(b, '"');
  if (byte_kind[static_cast<unsigned char>(c)] != 0)
    json_append_string(b, &c, 1);
  else
    put_char(b, c);
  put_char(b, '"');
}

// The numeric text of an address, as inet_ntop gives it (no brackets).
void put_address(json_buffer* b, const endpoint& e) {
  char text[INET6_ADDRSTRLEN + 1];
  if ((e.family == AF_INET || e.family == AF_INET6) &&
      inet_ntop(e.family, e.addr, text, sizeof text))
    json_append_string(b, text, strlen(text));
  else
    put(b, "null");
}

bool all_zero(const unsigned char* addr, int len) {
  for (int i = 0; i < len; i++)
    if (addr[i]) return false;
  return true;
}

// The host name of an address: what the host cache holds when it is a
// name rather than the numeric text. None under -n and for the wildcard.
const char* host_name(const endpoint& e) {
  int len = e.family == AF_INET6 ? 16 : 4;
  if (!opt.host_names || all_zero(e.addr, len)) return nullptr;
  const char* text = lookup_host(e.addr, e.family);
  if (!text || !*text) return nullptr;
  char numeric[INET6_ADDRSTRLEN + 3];
  if (e.family == AF_INET6) {
    char v6[INET6_ADDRSTRLEN + 1];
    if (!inet_ntop(AF_INET6, e.addr, v6, sizeof v6)) return nullptr;
    snprintf(numeric, sizeof numeric, "[%s]", v6);
  } else {
    snprintf(numeric, sizeof numeric, "%u.%u.%u.%u", e.addr[0], e.addr[1], e.addr[2], e.addr[3]);
  }
  if (strcmp(text, numeric) == 0 || text[0] == '[' || text[0] == '(') return nullptr;
  return text;
}

// The service name of a port as -P decides; none when the service database
// has no name for it.
const char* service_name(const endpoint& e, const char* iproto) {
  if (!opt.port_names || e.port <= 0) return nullptr;
  int protocol;
  if (strcasecmp(iproto, "TCP") == 0)
    protocol = proto_tcp;
  else if (strcasecmp(iproto, "UDP") == 0)
    protocol = proto_udp;
  else
    return nullptr;
  const char* name = lookup_port(e.port, protocol);
  if (!name || !*name) return nullptr;
  bool digits = true;
  for (const char* c = name; *c; c++)
    if (*c < '0' || *c > '9') digits = false;
  return digits ? nullptr : name;
}

void put_endpoint(json_buffer* b, const endpoint& e, const char* iproto) {
  if (!e.family) {
    put(b, "null");
    return;
  }
  put(b, "{\"address\":");
  put_address(b, e);
  put(b, ",\"port\":");
  put_number_or_null(b, e.port >= 0, e.port);
  put(b, ",\"host\":");
  put_string_or_null(b, host_name(e));
  put(b, ",\"service\":");
  put_string_or_null(b, service_name(e, iproto));
  put_char(b, '}');
}

constexpr char deleted_suffix[] = " (deleted)";
constexpr size_t deleted_suffix_len = sizeof deleted_suffix - 1;

// Whether the file is gone from its directory: a mapping the maps file
// marks so ("DEL"), or a name the kernel's link text ends with
// " (deleted)" (unless a link count says the file still has its name).
bool is_deleted(const local_file* f, size_t* name_len) {
  *name_len = f->nm ? strlen(f->nm) : 0;
  if (strcmp(f->fd, "DEL") == 0 || strcmp(f->type, "UNKNdel") == 0) return true;
  if (*name_len <= deleted_suffix_len ||
      memcmp(f->nm + *name_len - deleted_suffix_len, deleted_suffix, deleted_suffix_len) != 0)
    return false;
  if (f->nlink_def && f->nlink > 0) return false;
  *name_len -= deleted_suffix_len;
  return true;
}

// The NAME column's content without its notes and TCP/TPI text: the name,
// the endpoints, or a nameless device file's kind and numbers.
void put_name(json_buffer* b, const local_file* f, size_t name_len) {
  bool endpoints = f->local_addr.family || f->foreign_addr.family;
  size_t start = b->len;
  bool any = false;
  if (f->nm && name_len) {
    put_char(b, '"');
    json_append_chars(b, f->nm, name_len);
    any = true;
  } else if (!endpoints && (f->node_type == ntype::block || f->node_type == ntype::character) &&
             f->dev_def && f->rdev_def) {
    char text[128];
    int n = snprintf(text, sizeof text, "%s device: %d,%d",
                     f->node_type == ntype::block ? "BLK" : "CHR",
                     static_cast<int>(dev_major(f->rdev)), static_cast<int>(dev_minor(f->rdev)));
    put_char(b, '"');
    put(b, text, static_cast<size_t>(n));
    any = true;
  }
  if (endpoints) {
    char composed[name_buf_capacity];
    const char* text = endpoint_text(f, {composed, sizeof composed});
    if (*text) {
      if (!any) put_char(b, '"');
      if (any) put_char(b, ' ');
      json_append_chars(b, text, strlen(text));
      any = true;
    }
  }
  if (!any) {
    b->len = start;
    put(b, "null");
    return;
  }
  put_char(b, '"');
}

void put_tcp_state(json_buffer* b, const tcp_tpi_info& t) {
  if (!(opt.tcp_info & settings::tcp_info_state) || t.kind != proto_tcp) {
    put(b, "null");
    return;
  }
  build_tcp_states();
  if (t.state >= 0 && t.state < TcpSt.count && TcpSt.slots[t.state]) {
    put_text(b, TcpSt.slots[t.state]);
    return;
  }
  char unknown[64];
  int n = snprintf(unknown, sizeof unknown, "UNKNOWN_TCP_STATE_%d", t.state);
  json_append_string(b, unknown, static_cast<size_t>(n));
}

// A UNIX socket's path: its name when that is a bound path or an abstract
// name (which the table writes with a leading '@').
void put_unix_path(json_buffer* b, const local_file* f) {
  if (strcmp(f->type, "unix") != 0 || !f->nm || (f->nm[0] != '/' && f->nm[0] != '@')) {
    put(b, "null");
    return;
  }
  put_text(b, f->nm);
}

void compose_file(const local_file* f, json_buffer* b) {
  put(b, "\"fd\":");
  put_number_or_null(b, f->fd_num >= 0, f->fd_num);
  put(b, ",\"fd_kind\":");
  put_fd_kind(b, f);
  put(b, ",\"access\":");
  put_char_or_null(b, f->access);
  put(b, ",\"lock\":");
  put_char_or_null(b, f->lock);
  put(b, ",\"type\":");
  put_text(b, f->type);
  put(b, ",\"file_flags\":");
  if (opt.show_file_flags && f->flags_def && (opt.flags_hex || f->file_flags))
    put_text(b, file_flags_text(f->file_flags));
  else
    put(b, "null");
  // The DEVICE column's numbers: the device a device file stands for,
  // else the one of the file system that holds the file.
  put(b, ",\"device\":");
  put_device(b, f->rdev_def || f->dev_def, f->rdev_def ? f->rdev : f->dev);
  put(b, ",\"device_text\":");
  put_text(b, f->rdev_def || f->dev_def ? nullptr : f->dev_ch);
  put(b, ",\"size\":");
  put_count_or_null(b, f->sz_def, f->size);
  put(b, ",\"offset\":");
  put_count_or_null(b, f->off_def, f->offset);
  put(b, ",\"inode\":");
  put_count_or_null(b, f->inode_kind != inode_none, f->inode);
  put(b, ",\"protocol\":");
  put_text(b, f->inode_kind == inode_proto ? f->iproto : nullptr);
  put(b, ",\"nlink\":");
  put_number_or_null(b, f->nlink_def, f->nlink);
  size_t name_len;
  bool deleted = is_deleted(f, &name_len);
  put(b, ",\"name\":");
  put_name(b, f, name_len);
  if (deleted)
    put(b, ",\"deleted\":true");
  else
    put(b, ",\"deleted\":false");
  put(b, ",\"local\":");
  put_endpoint(b, f->local_addr, f->iproto);
  put(b, ",\"remote\":");
  put_endpoint(b, f->foreign_addr, f->iproto);
  const tcp_tpi_info& t = f->tcp_tpi;
  bool queues = (opt.tcp_info & settings::tcp_info_queues) != 0;
  put(b, ",\"state\":");
  put_tcp_state(b, t);
  put(b, ",\"recv_queue\":");
  put_count_or_null(b, queues && t.rq_def, t.rq);
  put(b, ",\"send_queue\":");
  put_count_or_null(b, queues && t.sq_def, t.sq);
  put(b, ",\"unix_path\":");
  put_unix_path(b, f);
  put(b, ",\"unix_peer\":null,\"note\":");
  put_text(b, f->name_addition);
  put(b, "}\n");
}

void write_line_buffer() {
  if (json.line.len) fwrite(json.line.text, 1, json.line.len, stdout);
  json.line.len = 0;
}

}  // namespace

void json_append_chars(json_buffer* b, const char* text, size_t len) {
  // Room for the worst case, six bytes for each byte, at once.
  room(b, len * 6);
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  char* out = b->text + b->len;
  size_t i = 0;
  while (i < len) {
    unsigned char c = s[i];
    unsigned char kind = byte_kind[c];
    if (kind == 0) {
      *out++ = static_cast<char>(c);
      i++;
      continue;
    }
    if (kind == 2) {
      size_t n = utf8_length(s + i, len - i);
      if (n) {
        memcpy(out, s + i, n);
        out += n;
        i += n;
        continue;
      }
      memcpy(out, "\\udc", 4);
      out[4] = hex_digits[c >> 4];
      out[5] = hex_digits[c & 0xf];
      out += 6;
      i++;
      continue;
    }
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\f': *out++ = 'f'; break;
      case '\n': *out++ = 'n'; break;
      case '\r': *out++ = 'r'; break;
      case '\t': *out++ = 't'; break;
      default:
        memcpy(out, "u00", 3);
        out[3] = hex_digits[c >> 4];
        out[4] = hex_digits[c & 0xf];
        out += 5;
        break;
    }
    i++;
  }
  b->len = static_cast<size_t>(out - b->text);
}

void json_append_string(json_buffer* b, const char* text, size_t len) {
  put_char(b, '"');
  json_append_chars(b, text, len);
  put_char(b, '"');
}

int print_json_proc(const local_proc* p, listing_rule rule) {
  if (!p || p->state == 0) return 0;
  int listed = 0;
  for (const local_file* f = p->files; f; f = f->next) {
    if (!file_is_listed(f, rule)) continue;
    if (!listed) compose_process(p, &json.proc_keys);
    put(&json.line, json.proc_keys.text, json.proc_keys.len);
    compose_file(f, &json.line);
    listed = 1;
    // A process with very many files is written out as it goes.
    if (json.line.len >= 1024 * 1024) write_line_buffer();
  }
  write_line_buffer();
  return listed;
}

void print_json_marker(const char* marker) {
  json.passes_ended++;
  put(&json.line, "{\"marker\":true,\"pass\":");
  put_i64(&json.line, json.passes_ended);
  put(&json.line, ",\"text\":");
  put_string_or_null(&json.line, marker);
  put(&json.line, "}\n");
  write_line_buffer();
}

void reset_json() { json.passes_ended = 0; }

}  // namespace vexa
