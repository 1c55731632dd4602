// The NAME column: file names, network endpoints with cached host and
// service names, names of nameless device files, name additions and the
// place of the TCP/TPI text.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

namespace {

// The host cache: one entry per distinct address for the whole run, found
// by hash, whether the resolver gave a name or not (a failure is kept as the
// numeric text, so no address is asked about twice). Shared by every
// caller: lock guards every other member; a look-up itself runs without the
// lock, and an entry, once in, never moves or changes until
// reset_name_caches.
struct host_entry {
  unsigned char addr[16];
  int family;
  char* text;
  host_entry* next;
};

constexpr size_t host_initial_buckets = 256;

struct host_cache {
  std::mutex lock;
  host_entry** buckets;
  size_t bucket_count;
  size_t count;
  // Set when a look-up found no answer within the -S time: the resolver is
  // not asked again this run, and its warning is given once.
  bool resolver_given_up;
  int lookups;  // resolver calls made
};
host_cache hosts = {};

size_t host_hash(const unsigned char* addr, int len, int family, size_t buckets) {
  // FNV-1a over the address bytes and the family.
  uint64_t h = 1469598103934665603ULL ^ static_cast<uint64_t>(family);
  for (int i = 0; i < len; i++) h = (h ^ addr[i]) * 1099511628211ULL;
  return static_cast<size_t>(h ^ (h >> 29)) & (buckets - 1);
}

// The entry of the address, or none. Called with hosts.lock held.
host_entry* find_host(const unsigned char* addr, int len, int family) {
  if (!hosts.buckets) return nullptr;
  for (host_entry* e = hosts.buckets[host_hash(addr, len, family, hosts.bucket_count)]; e;
       e = e->next)
    if (e->family == family && memcmp(e->addr, addr, len) == 0) return e;
  return nullptr;
}

// Puts e into the table, which quadruples once it holds two entries a
// bucket. Called with hosts.lock held.
void add_host(host_entry* e, int len) {
  if (!hosts.buckets || hosts.count + 1 > 2 * hosts.bucket_count) {
    size_t count = hosts.buckets ? hosts.bucket_count * 4 : host_initial_buckets;
    auto** grown = static_cast<host_entry**>(calloc(count, sizeof(host_entry*)));
    if (!grown) no_space("%s: no space for host cache\n", progname);
    for (size_t b = 0; b < hosts.bucket_count; b++) {
      while (host_entry* old = hosts.buckets[b]) {
        hosts.buckets[b] = old->next;
        int olen = old->family == AF_INET6 ? 16 : 4;
        size_t nb = host_hash(old->addr, olen, old->family, count);
        old->next = grown[nb];
        grown[nb] = old;
      }
    }
    free(hosts.buckets);
    hosts.buckets = grown;
    hosts.bucket_count = count;
  }
  size_t b = host_hash(e->addr, len, e->family, hosts.bucket_count);
  e->next = hosts.buckets[b];
  hosts.buckets[b] = e;
  hosts.count++;
}

// One reverse look-up handed to a thread of its own, so that a resolver
// that never answers costs the caller no more than the -S time. Whoever
// of the two is last to let go of the job frees it: the caller once it has
// the answer, or the thread when the caller stopped waiting.
struct resolve_job {
  std::mutex m;
  std::condition_variable answered;
  bool done = false;
  bool abandoned = false;
  unsigned char addr[16];
  int len = 0;
  int family = 0;
  char name[1025] = "";
};

// The host name of the address through the reentrant resolver call, in
// name (empty when there is none).
void resolve_address(const unsigned char* addr, int len, int family, char* name, size_t size) {
  name[0] = '\0';
  hostent he;
  hostent* result = nullptr;
  int herr = 0;
  size_t room = 1024;
  for (;;) {
    char* buf = static_cast<char*>(malloc(room));
    if (!buf) return;
    int rc =
        gethostbyaddr_r(addr, static_cast<socklen_t>(len), family, &he, buf, room, &result, &herr);
    if (rc == ERANGE && room < (1u << 20)) {
      free(buf);
      room *= 2;
      continue;
    }
    if (rc == 0 && result && result->h_name && *result->h_name)
      snprintf(name, size, "%s", result->h_name);
    free(buf);
    return;
  }
}

void* resolve_thread(void* arg) {
  auto* job = static_cast<resolve_job*>(arg);
  char name[sizeof job->name];
  resolve_address(job->addr, job->len, job->family, name, sizeof name);
  bool drop;
  {
    std::lock_guard<std::mutex> hold(job->m);
    memcpy(job->name, name, sizeof name);
    job->done = true;
    drop = job->abandoned;
    // Notified under the lock: the caller can free the job only after it
    // has taken the lock again, once this thread no longer touches it.
    if (!drop) job->answered.notify_one();
  }
  if (drop) delete job;
  return nullptr;
}

// The host name of the address within the -S time, in name (empty when
// there is none or no answer came in time; *timed_out tells the latter).
void timed_resolve(const unsigned char* addr, int len, int family, char* name, size_t size,
                   bool* timed_out) {
  *timed_out = false;
  auto* job = new (std::nothrow) resolve_job;
  if (!job) no_space("%s: no space for host name look-up\n", progname);
  memcpy(job->addr, addr, len);
  job->len = len;
  job->family = family;
  pthread_t thread;
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    started = pthread_create(&thread, &attr, resolve_thread, job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    // No thread to be had: ask directly, unbounded as the call itself.
    delete job;
    resolve_address(addr, len, family, name, size);
    return;
  }
  std::unique_lock<std::mutex> hold(job->m);
  int seconds = opt.timeout > 0 ? opt.timeout : 1;
  if (job->answered.wait_for(hold, std::chrono::seconds(seconds), [job] { return job->done; })) {
    snprintf(name, size, "%s", job->name);
    hold.unlock();
    delete job;
    return;
  }
  job->abandoned = true;
  *timed_out = true;
  name[0] = '\0';
}

struct port_entry {
  int port;
  char* name;
  port_entry* next;
};

constexpr int port_buckets = 128;

// The service cache, by protocol (proto_tcp, proto_udp): the names found
// one by one, the ports the database did not name (up to ten), then the
// whole database once ten single look-ups were made. Used by the printers
// only, one at a time (the one printer of a pass), so it needs no lock.
struct port_cache {
  port_entry** table[2];
  int failed_ports[10];
  int failed_count;
  int lookups;     // single service look-ups made
  bool loaded;     // the whole database is in
  char text[128];  // lookup_port's numeric text
};
port_cache ports = {};

int port_bucket(int port) {
  uint32_t h = static_cast<uint32_t>(port) * 31415u;
  return static_cast<int>((h >> 3) & 0x7f);
}

const char* find_port(int port, int protocol) {
  for (port_entry* e = ports.table[protocol][port_bucket(port)]; e; e = e->next)
    if (e->port == port) return e->name;
  return nullptr;
}

// Loads every named TCP and UDP service of the service database once.
void load_services() {
  endservent();
  setservent(1);
  while (servent* s = getservent()) {
    if (!s->s_name || !*s->s_name || !s->s_proto) continue;
    int protocol;
    if (strcasecmp(s->s_proto, "TCP") == 0)
      protocol = proto_tcp;
    else if (strcasecmp(s->s_proto, "UDP") == 0)
      protocol = proto_udp;
    else
      continue;
    int port = ntohs(static_cast<uint16_t>(s->s_port));
    if (find_port(port, protocol)) continue;
    size_t len = 0;
    char* name = dup_string(s->s_name, &len);
    if (!name)
      no_space("%s: can't allocate %d bytes for port %d name: %s\n", progname,
               static_cast<int>(len + 1), port, s->s_name);
    port_entry* e = static_cast<port_entry*>(malloc(sizeof(port_entry)));
    if (!e)
      no_space("%s: can't allocate porttab entry for port %d: %s\n", progname, port, s->s_name);
    int b = port_bucket(port);
    e->port = port;
    e->name = name;
    e->next = ports.table[protocol][b];
    ports.table[protocol][b] = e;
  }
  endservent();
  ports.loaded = true;
}

// One getservbyport look-up; the name found, or none.
const char* single_service_lookup(int port, int protocol) {
  for (int i = 0; i < ports.failed_count; i++)
    if (ports.failed_ports[i] == port) return nullptr;
  ports.lookups++;
  servent* s = getservbyport(htons(static_cast<uint16_t>(port)), protocol == 0 ? "tcp" : "udp");
  if (!s || !s->s_name || !*s->s_name) {
    if (ports.failed_count < 10) ports.failed_ports[ports.failed_count++] = port;
    return nullptr;
  }
  port_entry* e = static_cast<port_entry*>(malloc(sizeof(port_entry)));
  if (!e) no_space("%s: can't allocate porttab entry for port %d\n", progname, port);
  e->name = dup_string(s->s_name, nullptr);
  if (!e->name) no_space_for(s->s_name, "%s: can't allocate space for port name: ", progname);
  int b = port_bucket(port);
  e->port = port;
  e->next = ports.table[protocol][b];
  ports.table[protocol][b] = e;
  return e->name;
}

bool all_zero(const unsigned char* addr, int len) {
  for (int i = 0; i < len; i++)
    if (addr[i]) return false;
  return true;
}

// Appends text to the composition at *pos when it is at most max
// characters; returns false when it does not fit.
bool append_piece(char* buf, size_t* pos, size_t* room, const char* text, bool strictly_less) {
  size_t n = strlen(text);
  if (strictly_less ? n >= *room : n > *room) return false;
  memcpy(buf + *pos, text, n);
  *pos += n;
  buf[*pos] = '\0';
  *room -= n;
  return true;
}

bool compose_endpoint(const endpoint* e, const char* iproto, char* buf, size_t* pos, size_t* room) {
  int alen = e->family == AF_INET6 ? 16 : 4;
  const char* host = all_zero(e->addr, alen) ? "*" : lookup_host(e->addr, e->family);
  if (!append_piece(buf, pos, room, host, false)) return false;
  if (e->port < 0) return true;
  char num[32];
  const char* port;
  if (e->port == 0) {
    port = "*";
  } else if (opt.port_names && strcasecmp(iproto, "TCP") == 0) {
    port = lookup_port(e->port, proto_tcp);
  } else if (opt.port_names && strcasecmp(iproto, "UDP") == 0) {
    port = lookup_port(e->port, proto_udp);
  } else {
    // A positive number here, written without printf's format parsing.
    char* p = num + sizeof(num) - 1;
    *p = '\0';
    for (unsigned v = static_cast<unsigned>(e->port); v; v /= 10)
      *--p = static_cast<char>('0' + v % 10);
    port = p;
  }
  char piece[160];
  piece[0] = ':';
  size_t n = strnlen(port, sizeof(piece) - 2);
  memcpy(piece + 1, port, n);
  piece[n + 1] = '\0';
  return append_piece(buf, pos, room, piece, true);
}

// Composes the endpoints of f into out.
void compose_endpoints(const local_file* f, name_buffer out) {
  char* buf = out.text;
  size_t pos = 0;
  size_t room = out.size - 1;
  buf[0] = '\0';
  bool fits = true;
  if (f->local_addr.family) fits = compose_endpoint(&f->local_addr, f->iproto, buf, &pos, &room);
  if (fits && f->foreign_addr.family) {
    fits = room > 1 && append_piece(buf, &pos, &room, "->", false);
    if (fits) fits = compose_endpoint(&f->foreign_addr, f->iproto, buf, &pos, &room);
  }
  if (!fits) snprintf(buf, out.size, "%s", "network addresses too long");
}

}  // namespace

void reset_name_caches() {
  {
    std::lock_guard<std::mutex> hold(hosts.lock);
    for (size_t b = 0; b < hosts.bucket_count; b++) {
      while (host_entry* e = hosts.buckets[b]) {
        hosts.buckets[b] = e->next;
        free(e->text);
        free(e);
      }
    }
    hosts.count = 0;
    hosts.resolver_given_up = false;
    hosts.lookups = 0;
  }
  for (port_entry** table : ports.table) {
    if (!table) continue;
    for (int b = 0; b < port_buckets; b++) {
      while (port_entry* e = table[b]) {
        table[b] = e->next;
        free(e->name);
        free(e);
      }
    }
  }
  ports.failed_count = 0;
  ports.lookups = 0;
  ports.loaded = false;
}

name_lookup_counts lookup_counts() {
  std::lock_guard<std::mutex> hold(hosts.lock);
  return {hosts.lookups, ports.lookups, ports.loaded};
}

uint32_t dev_major(uint64_t dev) { return major(dev); }
uint32_t dev_minor(uint64_t dev) { return minor(dev); }

const char* lookup_host(const unsigned char* addr, int family) {
  int len = family == AF_INET6 ? 16 : 4;
  bool ask;
  {
    std::lock_guard<std::mutex> hold(hosts.lock);
    if (host_entry* e = find_host(addr, len, family)) return e->text;
    ask = opt.host_names && !hosts.resolver_given_up;
  }
  char name[1025] = "";
  const char* text = nullptr;
  if (ask) {
    bool timed_out = false;
    timed_resolve(addr, len, family, name, sizeof name, &timed_out);
    std::lock_guard<std::mutex> hold(hosts.lock);
    hosts.lookups++;
    if (timed_out && !hosts.resolver_given_up) {
      hosts.resolver_given_up = true;
      if (!opt.no_warnings)
        fprintf(diag(),
                "%s: WARNING: no answer from the host name resolver in %d seconds;"
                " addresses are shown as numbers\n",
                progname, opt.timeout);
    }
    if (*name) text = name;
  }
  char numeric[300];
  if (!text) {
    if (family == AF_INET6) {
      char v6[INET6_ADDRSTRLEN + 1];
      if (inet_ntop(AF_INET6, addr, v6, sizeof(v6)))
        snprintf(numeric, sizeof(numeric), "[%.253s]", v6);
      else
        snprintf(numeric, sizeof(numeric), "[can't format IPv6 address]");
    } else if (family == AF_INET) {
      snprintf(numeric, sizeof(numeric), "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
    } else {
      snprintf(numeric, sizeof(numeric), "(unknown AF value: %d)", family);
    }
    text = numeric;
  }
  std::lock_guard<std::mutex> hold(hosts.lock);
  // Another caller may have entered the address meanwhile.
  if (host_entry* e = find_host(addr, len, family)) return e->text;
  char* copy = dup_string(text, nullptr);
  auto* e = static_cast<host_entry*>(malloc(sizeof(host_entry)));
  if (!copy || !e) no_space_for(text, "%s: no space for host name: ", progname);
  memset(e->addr, 0, sizeof(e->addr));
  memcpy(e->addr, addr, len);
  e->family = family;
  e->text = copy;
  add_host(e, len);
  return copy;
}

const char* lookup_port(int port, int protocol) {
  if (!ports.table[0]) {
    for (int i = 0; i < 2; i++) {
      ports.table[i] = static_cast<port_entry**>(calloc(port_buckets, sizeof(port_entry*)));
      if (!ports.table[i])
        no_space("%s: can't allocate %d bytes for %s %s hash buckets\n", progname, 1024,
                 i == 0 ? "TCP" : "UDP", "port");
    }
  }
  if (const char* name = find_port(port, protocol)) return name;
  if (opt.port_names && !ports.loaded) {
    if (ports.lookups < 10) {
      if (const char* name = single_service_lookup(port, protocol)) return name;
    } else {
      load_services();
      if (const char* name = find_port(port, protocol)) return name;
    }
  }
  if (port == 0) return "*";
  snprintf(ports.text, sizeof(ports.text), "%d", port);
  return ports.text;
}

namespace {

// "BLK device: M,m" or "CHR device: M,m" in buf.
const char* device_name_text(uint64_t rdev, ntype node_type, char* buf, size_t size) {
  snprintf(buf, size, "%s device: %d,%d", node_type == ntype::block ? "BLK" : "CHR",
           static_cast<int>(major(rdev)), static_cast<int>(minor(rdev)));
  return buf;
}

}  // namespace

int print_device_name(uint64_t rdev, int flags, ntype node_type) {
  char buf[128];
  safe_print(device_name_text(rdev, node_type, buf, sizeof buf), stdout, flags);
  return 1;
}

const char* endpoint_text(const local_file* f, name_buffer buf) {
  if (f->local_addr.family || f->foreign_addr.family)
    compose_endpoints(f, buf);
  else
    buf.text[0] = '\0';
  return buf.text;
}

void append_name_column(text_buffer* b, const local_file* f, bool end_line) {
  int pieces = 0;
  bool endpoints = f->local_addr.family || f->foreign_addr.family;
  if (f->nm && *f->nm) {
    safe_append(b, f->nm, 0);
    pieces++;
    if (endpoints) text_append_char(b, ' ');
  } else if (!endpoints && (f->node_type == ntype::block || f->node_type == ntype::character) &&
             f->dev_def && f->rdev_def) {
    char text[128];
    safe_append(b, device_name_text(f->rdev, f->node_type, text, sizeof text), 0);
    pieces++;
  }
  if (endpoints) {
    char text[name_buf_capacity];
    compose_endpoints(f, {text, sizeof text});
    if (text[0]) {
      safe_append(b, text, 0);
      pieces++;
    }
  }
  if (f->name_addition) {
    if (pieces) text_append_char(b, ' ');
    safe_append(b, f->name_addition, 0);
    pieces++;
  }
  if (!opt.fields && opt.tcp_info != 0 &&
      (f->tcp_tpi.kind >= 0 ||
       ((opt.tcp_info & settings::tcp_info_queues) && (f->tcp_tpi.rq_def || f->tcp_tpi.sq_def)))) {
    if (pieces) text_append_char(b, ' ');
    append_tcp_state_info(b, f);
  }
  if (end_line) text_append_char(b, '\n');
}

void print_name_column(const local_file* f, bool end_line) {
  text_buffer b = {nullptr, 0, 0};
  append_name_column(&b, f, end_line);
  if (b.len) fwrite(b.text, 1, b.len, stdout);
  free(b.text);
}

}  // namespace vexa
