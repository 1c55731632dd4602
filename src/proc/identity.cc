// A process's identity beyond its stat line, read only when the process
// extras are asked for: the container and systemd unit told from its
// cgroup paths, its namespace inodes, its PID in its own PID namespace and
// its open-file limits. Each reader takes its path; the text or line it
// reads is parsed by a function of its own.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "guard/guard.h"
#include "output/output.h"
#include "proc/proc.h"

namespace vexa {

namespace {

// Enough for every line of a hybrid host's cgroup file with long
// Kubernetes paths; a status or limits file is a few hundred bytes less.
constexpr size_t cgroup_text_size = 16384;
constexpr size_t small_text_size = 4096;
// A cgroup path deeper than this is looked at in its first components.
constexpr int max_components = 64;

// How a pattern's component carries the container's identity after the
// prefix and before the suffix.
enum class id_form {
  hex64,  // the runtime's 64-digit lower-case hexadecimal ID
  name,   // a name (LXC, nspawn), at least one byte
  empty,  // nothing: the component is the prefix itself
};

// One layout of the table: a cgroup path component that names a container
// (or a runtime's own helper, runtime none). The component must begin with
// prefix, end with suffix and follow the component parent when one is
// given; helper_child, when given, is a component right inside it that
// holds the runtime's helper instead of the workload.
struct cgroup_pattern {
  const char* runtime;
  const char* parent;
  const char* prefix;
  const char* suffix;
  id_form form;
  const char* helper_child;
};

// Tried in order on each component from the innermost outwards; helpers
// come first, since their names begin as the workloads' do.
const cgroup_pattern patterns[] = {
    // podman's monitor (conmon): a scope of its own, or one cgroup beside
    // its containers.
    {nullptr, nullptr, "libpod-conmon-", ".scope", id_form::hex64, nullptr},
    {nullptr, "libpod_parent", "conmon", "", id_form::empty, nullptr},
    // CRI-O's monitor.
    {nullptr, nullptr, "crio-conmon-", ".scope", id_form::hex64, nullptr},
    // LXC's monitor process.
    {nullptr, nullptr, "lxc.monitor.", "", id_form::name, nullptr},
    // libvirt registers its virtual machines with the machine manager too.
    {nullptr, "machine.slice", "machine-qemu\\x2d", ".scope", id_form::name, nullptr},
    // docker: the cgroupfs driver, then the systemd driver.
    {"docker", "docker", "", "", id_form::hex64, nullptr},
    {"docker", nullptr, "docker-", ".scope", id_form::hex64, nullptr},
    // podman: the cgroupfs manager, then the systemd one (rootless too,
    // under user@UID.service).
    {"podman", "libpod_parent", "libpod-", "", id_form::hex64, nullptr},
    {"podman", nullptr, "libpod-", ".scope", id_form::hex64, nullptr},
    // containerd: nerdctl's scopes, the CRI plugin's scopes, and the
    // cgroupfs layout of its namespace "default".
    {"containerd", nullptr, "nerdctl-", ".scope", id_form::hex64, nullptr},
    {"containerd", nullptr, "cri-containerd-", ".scope", id_form::hex64, nullptr},
    {"containerd", "default", "", "", id_form::hex64, nullptr},
    {"cri-o", nullptr, "crio-", ".scope", id_form::hex64, nullptr},
    // LXC 4 and later, then the older layout.
    {"lxc", nullptr, "lxc.payload.", "", id_form::name, nullptr},
    {"lxc", "lxc", "", "", id_form::name, nullptr},
    // systemd-nspawn: its own process runs in the scope's "supervisor".
    {"nspawn", "machine.slice", "machine-", ".scope", id_form::name, "supervisor"},
};

bool ends_with(const char* text, size_t len, const char* suffix) {
  size_t n = strlen(suffix);
  return len >= n && memcmp(text + len - n, suffix, n) == 0;
}

bool is_hex64(const char* text, size_t len) {
  if (len != 64) return false;
  for (size_t i = 0; i < len; i++)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

// A copy of len bytes of text; ends the run when memory runs out.
char* copy_text(const char* text, size_t len) {
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) no_space("%s: no space for process extras\n", progname);
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

char* copy_text(const char* text) { return copy_text(text, strlen(text)); }

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A copy of a systemd unit name's part with its escapes ("\x2d" for '-')
// undone.
char* unescape_unit_name(const char* text, size_t len) {
  char* out = copy_text(text, len);
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] == '\\' && i + 3 < len && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
        hex_digit(text[i + 3]) >= 0) {
      int value = hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]);
      if (value != 0) {
        out[o++] = static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out[o++] = text[i];
  }
  out[o] = '\0';
  return out;
}

// The path's components (at most max_components), split in place.
int split_components(char* path, char** comps) {
  int n = 0;
  char* save = nullptr;
  for (char* p = strtok_r(path, "/", &save); p && n < max_components;
       p = strtok_r(nullptr, "/", &save))
    comps[n++] = p;
  return n;
}

// The pattern that component i matches, with its ID or name's place in
// *id and *id_len; none when no row does.
const cgroup_pattern* match_component(char* const* comps, int i, int n, const char** id,
                                      size_t* id_len) {
  const char* c = comps[i];
  size_t len = strlen(c);
  for (const cgroup_pattern& p : patterns) {
    size_t pre = strlen(p.prefix), suf = strlen(p.suffix);
    if (len < pre + suf || strncmp(c, p.prefix, pre) != 0 || !ends_with(c, len, p.suffix)) continue;
    if (p.parent && (i == 0 || strcmp(comps[i - 1], p.parent) != 0)) continue;
    size_t rest = len - pre - suf;
    bool ok = p.form == id_form::hex64  ? is_hex64(c + pre, rest)
              : p.form == id_form::name ? rest > 0
                                        : rest == 0;
    if (!ok) continue;
    *id = c + pre;
    *id_len = rest;
    if (p.helper_child && i + 1 < n && strcmp(comps[i + 1], p.helper_child) == 0) {
      static const cgroup_pattern helper = {};
      return &helper;
    }
    return &p;
  }
  return nullptr;
}

// A Kubernetes pod in the path, under either cgroup driver: the index of
// the pod's component (-1 when there is none), its UID (the systemd
// driver's underscores turned back into dashes) and QoS class.
int find_kube_pod(char* const* comps, int n, char** uid, const char** qos) {
  for (int i = 0; i + 1 < n; i++) {
    bool cgroupfs = strcmp(comps[i], "kubepods") == 0;
    if (!cgroupfs && strcmp(comps[i], "kubepods.slice") != 0) continue;
    int j = i + 1;
    *qos = "guaranteed";
    for (const char* q : {"besteffort", "burstable"}) {
      char slice[32];
      snprintf(slice, sizeof slice, "kubepods-%s.slice", q);
      if (strcmp(comps[j], cgroupfs ? q : slice) == 0) {
        *qos = q;
        j++;
        break;
      }
    }
    if (j >= n) return -1;
    const char* c = comps[j];
    size_t len = strlen(c);
    const char* start;
    size_t uid_len;
    if (cgroupfs) {
      if (strncmp(c, "pod", 3) != 0 || len == 3) return -1;
      start = c + 3;
      uid_len = len - 3;
    } else {
      bool classed = strcmp(*qos, "guaranteed") != 0;
      char prefix[40];
      snprintf(prefix, sizeof prefix, "kubepods-%s%spod", classed ? *qos : "", classed ? "-" : "");
      size_t pre = strlen(prefix);
      if (strncmp(c, prefix, pre) != 0 || !ends_with(c, len, ".slice") || len <= pre + 6) return -1;
      start = c + pre;
      uid_len = len - pre - 6;
    }
    *uid = copy_text(start, uid_len);
    for (char* p = *uid; *p; p++)
      if (*p == '_') *p = '-';
    return j;
  }
  return -1;
}

void clear_container(container_info* c) {
  for (char* text : {c->runtime, c->id, c->name, c->pod_uid, c->qos_class}) free(text);
  *c = {};
}

}  // namespace

bool parse_cgroup_line(char* line, cgroup_line* out) {
  size_t len = strlen(line);
  if (len && line[len - 1] == '\n') line[--len] = '\0';
  char* first = strchr(line, ':');
  if (!first) return false;
  char* second = strchr(first + 1, ':');
  if (!second || second[1] != '/') return false;
  *first = '\0';
  int32_t id;
  int digits;
  if (!parse_digits(line, &id, &digits) || digits == 0) return false;
  *second = '\0';
  out->hierarchy = id;
  out->controllers = first + 1;
  out->path = second + 1;
  return true;
}

bool container_of_cgroup_path(const char* path, container_info* c) {
  *c = {};
  if (!path) return false;
  char copy[small_text_size];
  snprintf(copy, sizeof copy, "%s", path);
  char* comps[max_components];
  int n = split_components(copy, comps);
  char* pod_uid = nullptr;
  const char* qos = nullptr;
  int pod = find_kube_pod(comps, n, &pod_uid, &qos);
  for (int i = n - 1; i > pod; i--) {
    const char* id = nullptr;
    size_t id_len = 0;
    const cgroup_pattern* p = match_component(comps, i, n, &id, &id_len);
    bool pod_container = !p && pod >= 0 && i == pod + 1 && is_hex64(comps[i], strlen(comps[i]));
    if (!p && !pod_container) continue;
    if (p && !p->runtime) {
      free(pod_uid);
      return false;
    }
    if (pod_container) {
      id = comps[i];
      id_len = 64;
    }
    if (p && p->form == id_form::name)
      c->name = strcmp(p->runtime, "nspawn") == 0 ? unescape_unit_name(id, id_len)
                                                  : copy_text(id, id_len);
    else
      c->id = copy_text(id, id_len);
    c->runtime = copy_text(pod >= 0 ? "kubernetes" : p->runtime);
    break;
  }
  if (pod >= 0) {
    if (!c->runtime) c->runtime = copy_text("kubernetes");
    c->pod_uid = pod_uid;
    c->qos_class = copy_text(qos);
  }
  return c->runtime != nullptr;
}

char* unit_of_cgroup_path(const char* path) {
  if (!path) return nullptr;
  const char* end = path + strlen(path);
  while (end > path) {
    const char* start = end;
    while (start > path && start[-1] != '/') start--;
    size_t len = static_cast<size_t>(end - start);
    for (const char* suffix : {".service", ".scope"})
      if (len > strlen(suffix) && ends_with(start, len, suffix)) return copy_text(start, len);
    end = start > path ? start - 1 : path;
  }
  return nullptr;
}

void parse_cgroup_text(char* text, proc_extra* x) {
  // The unified hierarchy's line ("0::") and systemd's named one are where
  // a runtime's systemd driver and a v2 host put a container; the v1
  // controllers' lines carry what the cgroupfs drivers made there.
  const char* unified = nullptr;
  const char* systemd = nullptr;
  const char* others[max_components];
  int other_count = 0;
  char* save = nullptr;
  for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    cgroup_line l;
    if (!parse_cgroup_line(line, &l)) continue;
    if (l.hierarchy == 0 && !*l.controllers)
      unified = l.path;
    else if (strcmp(l.controllers, "name=systemd") == 0)
      systemd = l.path;
    else if (other_count < max_components)
      others[other_count++] = l.path;
  }
  clear_container(&x->container);
  free(x->unit);
  x->unit = nullptr;
  const char* in_container = nullptr;
  for (int i = -2; i < other_count && !in_container; i++) {
    const char* path = i == -2 ? unified : i == -1 ? systemd : others[i];
    if (path && container_of_cgroup_path(path, &x->container)) in_container = path;
  }
  // A container's unit is the one of the line that names it (none for a
  // cgroupfs driver's); another process's is its systemd line's.
  if (in_container) {
    x->unit = unit_of_cgroup_path(in_container);
  } else {
    x->unit = unit_of_cgroup_path(unified);
    if (!x->unit) x->unit = unit_of_cgroup_path(systemd);
  }
}

namespace {

// Reads the file at path into buf (at most size - 1 bytes and a NUL).
// Returns the byte count, or -1 when it cannot be opened.
int read_text_file(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    note_open_failure(path, errno);
    return -1;
  }
  size_t got = 0;
  while (got < size - 1) {
    ssize_t n = read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  buf[got] = '\0';
  // A text cut at the buffer's end loses its unfinished last line.
  if (got == size - 1) {
    char* last = strrchr(buf, '\n');
    if (last) last[1] = '\0';
  }
  return static_cast<int>(got);
}

}  // namespace

bool read_cgroup_file(const char* path, proc_extra* x) {
  char text[cgroup_text_size];
  if (read_text_file(path, text, sizeof text) <= 0) return false;
  parse_cgroup_text(text, x);
  return true;
}

bool parse_ns_link(const char* text, uint64_t* inode) {
  // "net:[4026531840]"
  const char* open = text ? strchr(text, '[') : nullptr;
  if (!open || open == text || open[-1] != ':') return false;
  const char* close = strchr(open, ']');
  if (!close || close[1] || close == open + 1 || close - open > 21) return false;
  char digits[24];
  memcpy(digits, open + 1, static_cast<size_t>(close - open - 1));
  digits[close - open - 1] = '\0';
  uint64_t v;
  if (!number_u64(digits, &v) || v == 0) return false;
  *inode = v;
  return true;
}

bool parse_nspid_line(char* line, const char* key, int32_t* nspid) {
  size_t klen = strlen(key);
  if (strncmp(line, key, klen) != 0) return false;
  char** f;
  int n = split_fields(line + klen, nullptr, nullptr, 0, &f);
  if (n < 1) return false;
  int32_t v = 0;
  for (int i = 0; i < n; i++) {
    int digits;
    if (!parse_digits(f[i], &v, &digits) || digits == 0) return false;
  }
  if (v <= 0) return false;
  *nspid = v;
  return true;
}

void parse_status_text(char* text, proc_extra* x) {
  // NStgid is the process's ID in each of its PID namespaces, innermost
  // last; NSpid is the same for the thread that the file belongs to, so
  // a task's record takes its process's number from NStgid.
  int32_t from_pid = 0;
  bool from_tgid = false;
  char* save = nullptr;
  for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    int32_t v;
    if (parse_nspid_line(line, "NStgid:", &v)) {
      x->nspid = v;
      from_tgid = true;
    } else if (parse_nspid_line(line, "NSpid:", &v)) {
      from_pid = v;
    }
  }
  if (!from_tgid && from_pid) x->nspid = from_pid;
}

bool read_status_file(const char* path, proc_extra* x) {
  char text[small_text_size];
  if (read_text_file(path, text, sizeof text) <= 0) return false;
  parse_status_text(text, x);
  return true;
}

bool parse_limits_line(char* line, int64_t* soft, int64_t* hard) {
  // "Max open files            1024                 1048576              files"
  static const char key[] = "Max open files";
  if (strncmp(line, key, sizeof key - 1) != 0) return false;
  char** f;
  int n = split_fields(line + sizeof key - 1, nullptr, nullptr, 0, &f);
  if (n < 2) return false;
  int64_t v[2];
  for (int i = 0; i < 2; i++) {
    uint64_t u;
    if (strcmp(f[i], "unlimited") == 0)
      v[i] = -1;
    else if (number_u64(f[i], &u) && u <= static_cast<uint64_t>(INT64_MAX))
      v[i] = static_cast<int64_t>(u);
    else
      return false;
  }
  *soft = v[0];
  *hard = v[1];
  return true;
}

bool read_limits_file(const char* path, proc_extra* x) {
  char text[small_text_size];
  if (read_text_file(path, text, sizeof text) <= 0) return false;
  char* save = nullptr;
  for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save))
    if (parse_limits_line(line, &x->nofile_soft, &x->nofile_hard)) return true;
  return false;
}

proc_extra* new_proc_extra() {
  proc_extra* x = static_cast<proc_extra*>(calloc(1, sizeof(proc_extra)));
  if (!x) no_space("%s: no space for process extras\n", progname);
  x->fd_count = -1;
  x->nofile_soft = -1;
  x->nofile_hard = -1;
  return x;
}

void collect_cgroup_identity(collect_context& cx, const char* dir_path, int dir_len,
                             proc_extra* x) {
  build_path(dir_path, dir_len, &cx.extra_path, "cgroup");
  read_cgroup_file(cx.extra_path.text, x);
}

void collect_identity(collect_context& cx, const char* dir_path, int dir_len, proc_extra* x) {
  static const char* const ns_links[ns_kind_count] = {"ns/net", "ns/mnt", "ns/pid", "ns/user",
                                                      "ns/cgroup"};
  for (int i = 0; i < ns_kind_count; i++) {
    build_path(dir_path, dir_len, &cx.extra_path, ns_links[i]);
    char text[64];
    ssize_t n = readlink(cx.extra_path.text, text, sizeof text - 1);
    if (n <= 0) continue;
    text[n] = '\0';
    parse_ns_link(text, &x->ns_inode[i]);
  }
  build_path(dir_path, dir_len, &cx.extra_path, "status");
  read_status_file(cx.extra_path.text, x);
  build_path(dir_path, dir_len, &cx.extra_path, "limits");
  read_limits_file(cx.extra_path.text, x);
}

}  // namespace vexa
