// The -i network address selection: the value grammar
// [46][protocol][@host][:ports], the entries it makes, and the test of a
// socket's endpoints against them.
#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include "guard/guard.h"
#include "output/output.h"
#include "select/select.h"

namespace vexa {

namespace {

// Reads address values from left to right into a temporary parse record, then turns that record
// into linked entries, one for each combination of address and port item. Sockets are later
// compared with the entries, which marks the socket as selected and the entry as located. The
// report relies on those marks, so it comes after all matching. A version given alone makes no
// entry but becomes the default for values parsed after it, so the order of the options matters.
constexpr int max_entries = 100;
constexpr int max_addresses = 64;

// One address an -i value names; family 0 with a zero address is any.
struct inet_address {
  // An IPv4 address uses the first four bytes and the rest stay zero, so a test of all 16 bytes
  // recognises the any address in both families.
  int family;
  unsigned char addr[16];
};

// What has been parsed of one value, shared by every entry made from it.
struct inet_parse {
  // Borrowed from the caller for the length of the parse; the entries take their own copies.
  const char* value;
  int version;  // 0, 4 or 6
  char* proto;  // owned, lower case, or none
  inet_address addrs[max_addresses];
  // Zero means that no host was given, and make_entries then uses the any address.
  int naddrs;
};

// Prints "<message>-i " followed by the value; the value is then refused.
[[gnu::format(printf, 2, 3)]] int refuse(const char* value, const char* fmt, ...);

// The result is 1 in every case, so an integer parser can return the call itself.
int refuse(const char* value, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  safe_print(value, stderr, safe_nl);
  return 1;
}

// Version 0 gives family 0, which match_endpoint accepts for both families.
int version_family(int version) { return version == 4 ? AF_INET : version == 6 ? AF_INET6 : 0; }

// A dotted IPv4 literal: exactly three dots, four non-empty decimal parts,
// each at most 255.
bool parse_dotted(const char* text, size_t len, unsigned char out[4]) {
  int part = 0, digits = 0, value = 0;
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    if (c == '.') {
      if (!digits || part == 3) return false;
      out[part++] = static_cast<unsigned char>(value);
      digits = value = 0;
    } else if (isdigit(static_cast<unsigned char>(c))) {
      // Leading zeros are decimal too: 0127 is 127, never octal.
      value = value * 10 + (c - '0');
      digits++;
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  if (part != 3 || !digits) return false;
  out[3] = static_cast<unsigned char>(value);
  return true;
}

// Asks the host database for name in one family and appends every address
// it gives; a result of another family or length counts as none.
void lookup_host(const char* name, int family, inet_parse* ip) {
  struct hostent* he = gethostbyname2(name, family);
  size_t want = family == AF_INET6 ? 16 : 4;
  // The length test bounds the copy into addr below.
  if (!he || he->h_addrtype != family || static_cast<size_t>(he->h_length) > want) return;
  // Both families share the one array, and addresses past max_addresses are dropped without a
  // message. The host result lives in storage that the next lookup may reuse, so everything needed
  // is copied here.
  for (char** a = he->h_addr_list; *a && ip->naddrs < max_addresses; a++) {
    inet_address& ia = ip->addrs[ip->naddrs++];
    ia.family = family;
    memset(ia.addr, 0, sizeof ia.addr);
    memcpy(ia.addr, *a, he->h_length);
  }
}

// Parses the host after '@' from p; returns the position after it, or none
// after a diagnostic.
const char* parse_host(const char* p, inet_parse* ip) {
  const char* value = ip->value;
  if (!*p || *p == ':') {
    refuse(value, "%s: unacceptable Internet address in: -i ", progname);
    return nullptr;
  }
  if (*p == '[') {
    const char* close = strrchr(p, ']');
    if (ip->version == 4) {
      refuse(value, "%s: IPv6 addresses are prohibited: -i ", progname);
      return nullptr;
    }
    char text[INET6_ADDRSTRLEN + 1];
    // The length leaves out both brackets: "[::1]:80" has its closing bracket at offset 4, which
    // gives 3. It must stay below the buffer size to leave room for the terminator.
    size_t len = close ? static_cast<size_t>(close - p - 1) : 0;
    unsigned char a[16];
    if (!close || len >= sizeof text) {
      refuse(value, "%s: unacceptable Internet address in: -i ", progname);
      return nullptr;
    }
    memcpy(text, p + 1, len);
    text[len] = '\0';
    static const unsigned char zero[16] = {};
    // The all-zero address is refused because zero bytes stand for any address in the entries.
    if (inet_pton(AF_INET6, text, a) != 1 || !memcmp(a, zero, 16)) {
      refuse(value, "%s: unacceptable Internet address in: -i ", progname);
      return nullptr;
    }
    inet_address& ia = ip->addrs[ip->naddrs++];
    memset(ia.addr, 0, sizeof ia.addr);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!memcmp(a, mapped, 12)) {
      if (ip->version == 6) {
        refuse(value, "%s: IPv4 addresses are prohibited: -i ", progname);
        return nullptr;
      }
      ia.family = AF_INET;
      memcpy(ia.addr, a + 12, 4);
    } else {
      ia.family = AF_INET6;
      memcpy(ia.addr, a, 16);
    }
    return close + 1;
  }
  // Without brackets the host ends at the first colon, so an IPv6 literal has to be bracketed.
  const char* end = strchr(p, ':');
  size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
  if (!end) end = p + len;
  unsigned char a4[4];
  // A text that starts with a digit but is no full dotted address, such as "1.2.3", goes on to the
  // name lookup.
  if (isdigit(static_cast<unsigned char>(*p)) && len > 1 && parse_dotted(p, len, a4)) {
    if (ip->version == 6) {
      refuse(value, "%s: IPv4 addresses are prohibited: -i ", progname);
      return nullptr;
    }
    inet_address& ia = ip->addrs[ip->naddrs++];
    ia.family = AF_INET;
    memset(ia.addr, 0, sizeof ia.addr);
    memcpy(ia.addr, a4, 4);
    return end;
  }
  int nlen;
  char* name = join_strings(&nlen, p, static_cast<int>(len), nullptr, 0, nullptr, 0);
  if (!name) {
    refuse(value, "%s: no space for host name: -i ", progname);
    return nullptr;
  }
  // Without a version both families are asked, and each address found becomes its own entry.
  if (ip->version) {
    lookup_host(name, version_family(ip->version), ip);
  } else {
    lookup_host(name, AF_INET6, ip);
    lookup_host(name, AF_INET, ip);
  }
  if (!ip->naddrs) {
    refuse(value, "%s: unknown host name (%s) in: -i ", progname, name);
    free(name);
    return nullptr;
  }
  free(name);
  return end;
}

// Looks a service name up; the port, or -1 after a diagnostic.
int service_port(const char* name, const inet_parse* ip) {
  const char* value = ip->value;
  if (ip->proto) {
    struct servent* se = getservbyname(name, ip->proto);
    if (!se) {
      refuse(value, "%s: unknown service %s for %s in: -i ", progname, name, ip->proto);
      return -1;
    }
    // The port is kept in network byte order and is converted before use.
    return ntohs(static_cast<uint16_t>(se->s_port));
  }
  struct servent* se = getservbyname(name, "tcp");
  // The port is read out before the second lookup, which may overwrite the result of the first.
  int tcp = se ? ntohs(static_cast<uint16_t>(se->s_port)) : -1;
  se = getservbyname(name, "udp");
  int udp = se ? ntohs(static_cast<uint16_t>(se->s_port)) : -1;
  // Without a protocol, a name known to both must have the same port in each; a name known to only
  // one of them uses that port.
  if (tcp >= 0 && udp >= 0 && tcp != udp) {
    refuse(value,
           "%s: TCP=%d and UDP=%d %s ports conflict;\n"
           "      specify \"tcp:%s\" or \"udp:%s\": -i ",
           progname, tcp, udp, name, name, name);
    return -1;
  }
  if (tcp < 0 && udp < 0) {
    refuse(value, "%s: unknown service %s in: -i ", progname, name);
    return -1;
  }
  return tcp >= 0 ? tcp : udp;
}

// Looks up the service name at *p, which ends at a comma or the end, and
// moves *p past it; the port, or -1 after a diagnostic.
int read_service(const char** p, const inet_parse* ip) {
  const char* comma = strchr(*p, ',');
  // A length of -1 tells join_strings to measure the rest itself. The name runs to the comma, so a
  // dash belongs to it and "ftp-data" is looked up whole.
  int len = comma ? static_cast<int>(comma - *p) : -1;
  int nlen;
  char* name = join_strings(&nlen, *p, len, nullptr, 0, nullptr, 0);
  if (!name) {
    refuse(ip->value, "%s: no space for Internet argument: -i ", progname);
    return -1;
  }
  int port = service_port(name, ip);
  free(name);
  *p += nlen;
  return port;
}

// Reads a decimal port at *p; false when it exceeds 65535.
bool read_port(const char** p, int* port) {
  long v = 0;
  for (; isdigit(static_cast<unsigned char>(**p)); ++*p) {
    v = v * 10 + (**p - '0');
    // Checking at every digit keeps v from overflowing on a long number. With no digits at all the
    // port is 0.
    if (v > 65535) return false;
  }
  *port = static_cast<int>(v);
  return true;
}

// Makes one entry per address of ip for the port range; 1 after a
// diagnostic.
int make_entries(const inet_parse* ip, int low, int high) {
  static const unsigned char zero[16] = {};
  inet_address any = {version_family(ip->version), {}};
  int n = ip->naddrs ? ip->naddrs : 1;
  for (int i = 0; i < n; i++) {
    const inet_address& a = ip->naddrs ? ip->addrs[i] : any;
    // A value that gives neither protocol, address nor port would select everything, so it is
    // refused. A negative low means no ports were given.
    if (!ip->proto && !memcmp(a.addr, zero, 16) && low < 0)
      return refuse(ip->value, "%s: incomplete Internet address specification: -i ", progname);
    // The limit covers the entries of all values together, not just this one.
    if (selection.inet_selections.count >= max_entries)
      return refuse(ip->value, "%s: network address limit (%d) exceeded: -i ", progname,
                    max_entries);
    auto* e = static_cast<inet_selection*>(calloc(1, sizeof(inet_selection)));
    if (!e) return refuse(ip->value, "%s: no space for network address from: -i ", progname);
    // Every entry owns its texts, since reset_inet_selections frees them one entry at a time. The
    // shared text also lets report_unlocated_inet group the entries of one value.
    e->arg_text = dup_string(ip->value);
    if (!e->arg_text) {
      refuse(ip->value, "%s: no space for Internet argument: -i ", progname);
      exit_program(1);
    }
    if (ip->proto) e->proto = dup_string(ip->proto);
    if (ip->proto && !e->proto) {
      refuse(ip->value, "%s: no space for Internet argument: -i ", progname);
      exit_program(1);
    }
    e->family = a.family;
    memcpy(e->addr, a.addr, 16);
    e->low_port = low;
    e->high_port = high;
    e->located = 0;
    e->next = selection.inet_selections.head;
    // The entry is linked only when it is complete. New ones go to the front, so match_endpoint
    // tries the latest first.
    selection.inet_selections.head = e;
    selection.inet_selections.count++;
  }
  return 0;
}

// Parses the comma-separated port list at p, making the entries of each
// item in turn; 1 after a diagnostic.
int parse_ports(const char* p, inet_parse* ip) {
  const char* value = ip->value;
  while (*p) {
    // Refuses a leading or doubled comma; a trailing one is skipped below and ends the loop.
    if (*p == ',') return refuse(value, "%s: invalid service name: -i ", progname);
    int low, high;
    if (isdigit(static_cast<unsigned char>(*p))) {
      if (!read_port(&p, &low))
        return refuse(value, "%s: unacceptable port specification in: -i ", progname);
      high = low;
      if (*p == '-') {
        p++;
        if (!*p || *p == ',' || isdigit(static_cast<unsigned char>(*p))) {
          // An empty high counts as 0, so "80-" is refused and "0-" is 0..0.
          if (!read_port(&p, &high))
            return refuse(value, "%s: unacceptable port specification in: -i ", progname);
        } else {
          // The high end may be a service name, as in "1-http", while a low end has to be a
          // number.
          high = read_service(&p, ip);
          if (high < 0) return 1;
        }
      }
      // The item must stop at a comma or the end, so "80x" is refused, as is a reversed range such
      // as "90-80".
      if ((*p && *p != ',') || high < low)
        return refuse(value, "%s: unacceptable port specification in: -i ", progname);
    } else {
      low = high = read_service(&p, ip);
      if (low < 0) return 1;
    }
    // Items take effect one at a time, so those before a bad item already have their entries.
    if (make_entries(ip, low, high)) return 1;
    if (*p == ',') p++;
  }
  return 0;
}

int parse_value(const char* value, inet_parse* ip) {
  const char* p = value;
  if (*p == '4' || *p == '6') {
    ip->version = *p - '0';
    p++;
  } else {
    // A value without its own digit takes the version from an earlier bare "4" or "6", if there
    // was one.
    ip->version = selection.inet_requested ? selection.inet_version : 0;
  }
  size_t plen = strcspn(p, "@:");
  if (plen) {
    int nlen;
    ip->proto = join_strings(&nlen, p, static_cast<int>(plen), nullptr, 0, nullptr, 0);
    if (!ip->proto) return refuse(value, "%s: no space for protocol name from: -i ", progname);
    if (strcasecmp(ip->proto, "tcp") && strcasecmp(ip->proto, "udp") &&
        strcasecmp(ip->proto, "udplite"))
      return refuse(value, "%s: unknown protocol name (%s) in: -i ", progname, ip->proto);
    for (char* c = ip->proto; *c; c++)
      *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    p += plen;
  }
  if (*p == '@') {
    p = parse_host(p + 1, ip);
    if (!p) return 1;
  }
  // A low port of -1 makes match_endpoint skip the port test.
  if (!*p) return make_entries(ip, -1, -1);
  if (*p != ':' || !p[1])
    return refuse(value, "%s: unacceptable port specification in: -i ", progname);
  return parse_ports(p + 1, ip);
}

}  // namespace

// Joins up to three texts into one new string that the caller must free. A negative length means
// the whole text, a null text counts as empty, and len, when given, receives the joined length.
// Returns null when memory runs out.
char* join_strings(int* len, const char* a, int alen, const char* b, int blen, const char* c,
                   int clen) {
  const char* text[3] = {a, b, c};
  int lens[3] = {alen, blen, clen};
  size_t total = 0;
  for (int i = 0; i < 3; i++) {
    if (!text[i])
      lens[i] = 0;
    else if (lens[i] < 0)
      lens[i] = static_cast<int>(strlen(text[i]));
    total += static_cast<size_t>(lens[i]);
  }
  auto* out = static_cast<char*>(malloc(total + 1));
  if (!out) return nullptr;
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    // Skipping empty parts also keeps a null text away from memcpy.
    if (lens[i]) memcpy(out + at, text[i], static_cast<size_t>(lens[i]));
    at += static_cast<size_t>(lens[i]);
  }
  out[at] = '\0';
  if (len) *len = static_cast<int>(at);
  return out;
}

int select_inet(const char* value) {
  if (!value || !*value) {
    fprintf(stderr, "%s: no network address specified\n", progname);
    return 1;
  }
  // A bare digit only sets the default version. "4" followed by "6" gives 0, which stands for
  // both.
  if ((*value == '4' || *value == '6') && !value[1]) {
    int digit = *value - '0';
    if (!selection.inet_requested) {
      selection.inet_requested = true;
      selection.inet_version = digit;
    } else if (selection.inet_version == 0) {
      selection.inet_version = digit;
    } else if (selection.inet_version != digit) {
      selection.inet_version = 0;
    }
    return 0;
  }
  // Zeroed memory is needed here: the parser relies on a null protocol and an address count of 0.
  // Both frees below run whether or not the parse succeeded.
  auto* ip = static_cast<inet_parse*>(calloc(1, sizeof(inet_parse)));
  if (!ip) {
    refuse(value, "%s: no space for network address from: -i ", progname);
    return 1;
  }
  ip->value = value;
  int rc = parse_value(value, ip);
  free(ip->proto);
  free(ip);
  return rc;
}

int match_endpoint(const char* iproto, const unsigned char* addr, int port, int family) {
  static const unsigned char zero[16] = {};
  if (!family || (family != AF_INET && family != AF_INET6)) return 0;
  for (inet_selection* e = selection.inet_selections.head; e; e = e->next) {
    if (e->proto && strcasecmp(e->proto, iproto)) continue;
    if (e->family && e->family != family) continue;
    size_t n = family == AF_INET6 ? 16 : 4;
    // A zero address in the entry accepts any address; otherwise only the bytes that the family
    // uses are compared.
    if (memcmp(e->addr, zero, n) && memcmp(e->addr, addr, n)) continue;
    if (e->low_port >= 0 && (port < e->low_port || port > e->high_port)) continue;
    mark_shared(e->located, 1);
    // The walk ends at the first matching entry, and only that one is marked.
    return 1;
  }
  return 0;
}

void set_endpoints(local_file* f, const unsigned char* laddr, int lport, const unsigned char* faddr,
                   int fport, int family) {
  size_t n = family == AF_INET6 ? 16 : 4;
  endpoint* ends[2] = {&f->local_addr, &f->foreign_addr};
  const unsigned char* addrs[2] = {laddr, faddr};
  int ports[2] = {lport, fport};
  for (int i = 0; i < 2; i++) {
    endpoint& e = *ends[i];
    memset(&e, 0, sizeof e);
    // A missing address leaves its endpoint zeroed, port included.
    if (!addrs[i]) continue;
    e.family = family;
    e.port = ports[i];
    memcpy(e.addr, addrs[i], n);
  }
  if (!(selection.flags & sel_netaddr) || !selection.inet_selections.head) return;
  // Both ends are tested before the results are combined; joining the calls with || would leave
  // the local end's entry unmarked whenever the foreign end matched. The file's iproto must
  // already be set.
  bool foreign = faddr && match_endpoint(f->iproto, faddr, fport, family);
  bool local = laddr && match_endpoint(f->iproto, laddr, lport, family);
  if (foreign || local) f->sel_flags |= sel_netaddr;
}

int report_unlocated_inet(bool print) {
  // Entries made from one value share its text: the value counts as located
  // when any of them was, and is reported once otherwise.
  for (inet_selection* a = selection.inet_selections.head; a; a = a->next) {
    // With three unlocated entries of one value, the first marks the other two and alone stays to
    // be counted. If any one was located, the mark reaches all of them. The marks are overwritten
    // here, so afterwards they no longer show which entry matched.
    for (inet_selection* b = a->next; b; b = b->next) {
      if (!a->arg_text || !b->arg_text || strcmp(a->arg_text, b->arg_text)) continue;
      if (a->located)
        b->located = 1;
      else if (b->located)
        a->located = 1;
      else
        b->located = 1;
    }
  }
  int count = 0;
  for (inet_selection* e = selection.inet_selections.head; e; e = e->next) {
    if (!e->arg_text || e->located) continue;
    count++;
    if (print) {
      printf("%s: Internet address not located: ", progname);
      safe_print(e->arg_text, stdout, safe_nl);
    }
  }
  return count;
}

void reset_inet_selections() {
  for (inet_selection* e = selection.inet_selections.head; e;) {
    inet_selection* next = e->next;
    free(e->arg_text);
    free(e->proto);
    free(e);
    e = next;
  }
  selection.inet_selections = {nullptr, 0};
  // The version defaults are cleared too, or they would carry over to the next values parsed.
  selection.inet_requested = false;
  selection.inet_version = 0;
}

}  // namespace vexa
