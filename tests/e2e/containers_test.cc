// Containers end to end: helpers moved into cgroups laid out as container
// runtimes lay them out, and a real podman container, listed from the host
// with --container and --show-container.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "output/output.h"
#include "proc/proc.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mount of the unified cgroup hierarchy where processes may be moved:
// a hybrid host's /sys/fs/cgroup/unified or a v2 host's /sys/fs/cgroup.
std::string unified_root() {
  for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"})
    if (access((std::string(root) + "/cgroup.procs").c_str(), W_OK) == 0) return root;
  return "";
}

// The process's path in the unified hierarchy (its "0::" line).
std::string unified_path_of(pid_t pid) {
  for (const std::string& line : e2e::lines(read_file("/proc/" + std::to_string(pid) + "/cgroup")))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return "";
}

// A 64-digit ID of this run, so that tests running beside this one (and
// stale cgroups of a killed run) do not meet it.
std::string run_id(int salt) {
  static const char* digits = "0123456789abcdef";
  unsigned long long v =
      static_cast<unsigned long long>(getpid()) * 1000003ull +
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) +
      static_cast<unsigned long long>(salt) * 7919ull;
  std::string id;
  for (int i = 0; i < 64; i++) {
    v = v * 6364136223846793005ull + 1442695040888963407ull;
    id += digits[(v >> 60) & 0xf];
  }
  return id;
}

// Cgroups made below the unified root, each removed at the end (innermost
// first) after the processes moved in are moved back where they were.
class cgroup_chain {
 public:
  cgroup_chain(const std::string& root, const std::string& path) : root_(root) {
    std::string at;
    for (const std::string& comp : split(path)) {
      at += "/" + comp;
      if (is_dir(root_ + at)) continue;
      if (mkdir((root_ + at).c_str(), 0755) != 0) {
        error_ = "mkdir " + root_ + at + ": " + strerror(errno);
        return;
      }
      made_.push_back(at);
    }
    leaf_ = at;
  }
  ~cgroup_chain() {
    for (const auto& [pid, path] : moved_) write_file(root_ + path + "/cgroup.procs", pid);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      for (int i = 0; i < 50 && rmdir((root_ + *it).c_str()) != 0 && errno == EBUSY; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::string& error() const { return error_; }
  // Moves pid into the innermost cgroup; false when refused.
  bool move_in(pid_t pid) {
    std::string from = unified_path_of(pid);
    if (from.empty()) return false;
    if (!write_file(root_ + leaf_ + "/cgroup.procs", std::to_string(pid))) return false;
    moved_.push_back({std::to_string(pid), from == "/" ? "" : from});
    return true;
  }

 private:
  static std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::stringstream s(path);
    for (std::string comp; std::getline(s, comp, '/');)
      if (!comp.empty()) out.push_back(comp);
    return out;
  }
  std::string root_, leaf_, error_;
  std::vector<std::string> made_;
  std::vector<std::pair<std::string, std::string>> moved_;
};

// Whether the ELF program at path is linked statically (has no program
// interpreter), as an image holding nothing else needs it.
bool statically_linked(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[64] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h) || h[0] != 0x7f || h[4] != 2) return false;
  uint64_t phoff = 0;
  memcpy(&phoff, h + 0x20, 8);
  uint16_t phentsize = 0, phnum = 0;
  memcpy(&phentsize, h + 0x36, 2);
  memcpy(&phnum, h + 0x38, 2);
  for (uint16_t i = 0; i < phnum; i++) {
    uint32_t type = 0;
    in.seekg(static_cast<std::streamoff>(phoff + uint64_t{i} * phentsize));
    if (!in.read(reinterpret_cast<char*>(&type), sizeof type)) return false;
    if (type == 3) return false;  // PT_INTERP
  }
  return true;
}

std::set<pid_t> pids_listed(const e2e::run_result& r) {
  std::set<pid_t> pids;
  for (const e2e::row& row : e2e::parse_columns(r.out)) pids.insert(std::stoi(row.at("PID")));
  return pids;
}

std::string text_or_null(const char* text) { return text ? text : "(null)"; }

// Helpers moved into cgroups of each runtime's layout carry its container:
// read from their real cgroup file, selected by --container (an ID prefix
// or a name) and shown in the CONTAINER column; a helper left outside is
// a host process with a blank CONTAINER.
TEST(ContainersE2E, SelfMadeCgroupLayouts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make cgroups";
  std::string root = unified_root();
  if (root.empty()) GTEST_SKIP() << "no writable unified cgroup hierarchy";
  struct Case {
    std::string path;
    const char* runtime;
    std::string id;  // "" for a named container
    std::string name;
    const char* pod_uid;
    const char* qos;
    std::string select;  // the --container value
    std::string shown;   // the CONTAINER cell
    std::string unit;    // "(null)" for none
  };
  const std::string d = run_id(1), k = run_id(2);
  const std::string uid = "0f1e2d3c-aaaa-bbbb-cccc-" + k.substr(0, 12);
  std::string uid_sd = uid;
  for (char& c : uid_sd)
    if (c == '-') c = '_';
  const std::string lxc = "vexa" + k.substr(0, 8);
  const Case cases[] = {
      {"/system.slice/docker-" + d + ".scope", "docker", d, "", nullptr, nullptr, d.substr(0, 4),
       d.substr(0, 12), "docker-" + d + ".scope"},
      {"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + uid_sd +
           ".slice/cri-containerd-" + k + ".scope",
       "kubernetes", k, "", uid.c_str(), "besteffort", k, k.substr(0, 12),
       "cri-containerd-" + k + ".scope"},
      {"/lxc.payload." + lxc, "lxc", "", lxc, nullptr, nullptr, lxc, lxc, "(null)"},
  };
  e2e::helper host({"pipe"});
  ASSERT_TRUE(host.ok()) << host.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    e2e::helper h({"pipe"});
    ASSERT_TRUE(h.ok()) << h.error();
    cgroup_chain chain(root, c.path);
    ASSERT_EQ("", chain.error());
    ASSERT_TRUE(chain.move_in(h.pid())) << strerror(errno);
    vexa::proc_extra* x = vexa::new_proc_extra();
    ASSERT_TRUE(vexa::read_cgroup_file(("/proc/" + h.pid_text() + "/cgroup").c_str(), x));
    EXPECT_EQ(c.runtime, text_or_null(x->container.runtime));
    EXPECT_EQ(c.id.empty() ? "(null)" : c.id, text_or_null(x->container.id));
    EXPECT_EQ(c.name.empty() ? "(null)" : c.name, text_or_null(x->container.name));
    EXPECT_EQ(text_or_null(c.pod_uid), text_or_null(x->container.pod_uid));
    EXPECT_EQ(text_or_null(c.qos), text_or_null(x->container.qos_class));
    EXPECT_EQ(c.unit, text_or_null(x->unit));
    vexa::free_proc_extra(x);

    e2e::run_result r = e2e::run_vexa({"-n", "-P", "--container=" + c.select});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::set<pid_t>{h.pid()}, pids_listed(r)) << r.out;
    // Cgroup files are world-readable: an ordinary user selects the same
    // process, whose files it may not read.
    e2e::run_options nobody;
    nobody.uid = 65534;
    if (e2e::can_setuid()) {
      r = e2e::run_vexa({"-n", "-P", "--container=" + c.select}, nobody);
      EXPECT_EQ(std::set<pid_t>{h.pid()}, pids_listed(r)) << r.out << r.err;
    }

    r = e2e::run_vexa({"-n", "-P", "--show-container", "-p", h.pid_text() + "," + host.pid_text()});
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<e2e::row> rows = e2e::parse_columns(r.out);
    ASSERT_FALSE(rows.empty()) << r.out;
    for (const e2e::row& row : rows) {
      SCOPED_TRACE(row.at("PID") + " " + row.at("FD"));
      ASSERT_TRUE(row.count("CONTAINER")) << r.out;
      EXPECT_EQ(row.at("PID") == h.pid_text() ? c.shown : "", row.at("CONTAINER"));
    }
  }
}

// The column listing and -F are byte for byte as before when the container
// options are absent; --container with -p under -a lists the processes in
// both, and -V reports a container that matched nothing with status 1.
TEST(ContainersE2E, SelectionRulesAndUnchangedListing) {
  e2e::helper a({"pipe"}), b({"pipe"});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  std::string both = a.pid_text() + "," + b.pid_text();
  e2e::run_result plain = e2e::run_vexa({"-n", "-P", "-p", both});
  e2e::run_result fields = e2e::run_vexa({"-n", "-P", "-F", "-p", both});
  ASSERT_EQ(0, plain.status) << plain.err;
  // A container selection that matches nothing takes nothing away from -p
  // without -a, and everything with it; as an unmatched -p value does, it
  // makes the status 1.
  e2e::run_result r = e2e::run_vexa({"-n", "-P", "-p", both, "--container=ffffffffffff"});
  EXPECT_EQ(plain.out, r.out);
  EXPECT_EQ(1, r.status);
  r = e2e::run_vexa({"-n", "-P", "-F", "-p", both, "--container=ffffffffffff"});
  EXPECT_EQ(fields.out, r.out);
  r = e2e::run_vexa({"-a", "-n", "-P", "-p", both, "--container=ffffffffffff"});
  EXPECT_EQ("", r.out);
  r = e2e::run_vexa({"-V", "-n", "-P", "-p", both, "--container=ffffffffffff"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.out.find("vexa: container not located: ffffffffffff\n")) << r.out;
  // Host processes: a blank CONTAINER column, every other column as before.
  r = e2e::run_vexa({"-n", "-P", "--show-container", "-p", both});
  std::vector<e2e::row> with = e2e::parse_columns(r.out), without = e2e::parse_columns(plain.out);
  ASSERT_EQ(without.size(), with.size());
  for (size_t i = 0; i < with.size(); i++) {
    EXPECT_EQ("", with[i].at("CONTAINER"));
    with[i].erase("CONTAINER");
    EXPECT_EQ(without[i], with[i]);
  }
}

// Podman with its storage, run state and temporary files in the test's
// directory, and every podman command in one private mount namespace kept
// by a sleeping holder, so that the container's mounts (its shm) never
// show in the machine's mount table, where other tests' listings would
// meet them; at the end the container and image are removed, the
// namespace ends with its holder, and so do the parent cgroups the
// cgroupfs manager leaves behind in every hierarchy where this run made
// them.
class podman_run {
 public:
  explicit podman_run(const e2e::tmpdir& dir) : dir_(dir) {
    podman_ = e2e::find_program("podman");
    std::string unshare = e2e::find_program("unshare");
    holder_ = fork();
    if (holder_ == 0) {
      execl(unshare.c_str(), "unshare", "-m", "--propagation", "private", "sleep", "3600",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The holder is in its namespace once its mount namespace differs
    // from this process's.
    for (int i = 0; i < 500 && holder_ > 0 && !own_namespace(holder_); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tag_ = "localhost/vexa-e2e-" + std::to_string(getpid()) + ":test";
    name_ = "vexa-e2e-" + std::to_string(getpid());
    mkdir(dir_.path("tmp").c_str(), 0700);
    // File locks in the temporary directory instead of the shared-memory
    // lock segment, which would outlive the run.
    dir_.write("containers.conf", "[engine]\nlock_type = \"file\"\n");
    if (DIR* d = opendir("/sys/fs/cgroup")) {
      while (struct dirent* e = readdir(d)) {
        std::string h = std::string("/sys/fs/cgroup/") + e->d_name;
        if (e->d_name[0] != '.' && is_dir(h) && !is_dir(h + "/libpod_parent")) fresh_.push_back(h);
      }
      closedir(d);
    }
    // Image handling keeps a cache of blob data in a fixed place whatever
    // the storage root; it goes too when this run made it.
    // So does runc's state directory.
    for (const char* p : {"/var/lib/containers", "/var/lib/containers/cache", "/run/runc"})
      if (!is_dir(p)) fresh_cache_.insert(fresh_cache_.begin(), p);
  }
  ~podman_run() {
    run({"rm", "-f", "-t", "0", name_});
    run({"rmi", "-f", tag_});
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    for (const std::string& h : fresh_) {
      rmdir((h + "/libpod_parent/conmon").c_str());
      rmdir((h + "/libpod_parent").c_str());
    }
    for (const std::string& p : fresh_cache_) {
      if (p == "/var/lib/containers/cache") unlink((p + "/blob-info-cache-v1.boltdb").c_str());
      rmdir(p.c_str());
    }
  }
  const std::string& tag() const { return tag_; }
  const std::string& name() const { return name_; }
  // Whether the holder's namespace could be made.
  bool ready() const { return holder_ > 0 && own_namespace(holder_); }
  e2e::run_result run(const std::vector<std::string>& args) const {
    std::vector<std::string> a = {"-t",
                                  std::to_string(holder_),
                                  "-m",
                                  "--",
                                  podman_,
                                  "--root",
                                  dir_.path("root"),
                                  "--runroot",
                                  dir_.path("run"),
                                  "--tmpdir",
                                  dir_.path("tmp"),
                                  "--runtime",
                                  "runc",
                                  "--cgroup-manager",
                                  "cgroupfs",
                                  "--events-backend",
                                  "file",
                                  "--storage-driver",
                                  "vfs"};
    a.insert(a.end(), args.begin(), args.end());
    e2e::run_options o;
    o.timeout_seconds = 120;
    o.env = {"TMPDIR=" + dir_.path("tmp"), "CONTAINERS_CONF=" + dir_.path("containers.conf")};
    return e2e::run_program(e2e::find_program("nsenter"), a, o);
  }

 private:
  // Whether pid's mount namespace is another than this process's.
  static bool own_namespace(pid_t pid) {
    char mine[64] = {}, its[64] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
    return readlink("/proc/self/ns/mnt", mine, sizeof mine - 1) > 0 &&
           readlink(path.c_str(), its, sizeof its - 1) > 0 && strcmp(mine, its) != 0;
  }

  const e2e::tmpdir& dir_;
  pid_t holder_ = -1;
  std::string podman_, tag_, name_;
  std::vector<std::string> fresh_;
  std::vector<std::string> fresh_cache_;  // innermost first
};

// A real podman container (runc, the cgroupfs manager, an image imported
// from busybox-static, no network) holds a TCP listener, a UNIX socket and
// an open file. Its processes carry podman's full ID; --container with the
// short ID lists exactly them, --show-container shows the short ID, and
// -i :PORT from the host names the listener's process in it.
TEST(ContainersE2E, PodmanContainer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a podman container";
  if (e2e::find_program("podman").empty()) GTEST_SKIP() << "podman is not installed";
  if (e2e::find_program("runc").empty()) GTEST_SKIP() << "runc is not installed";
  if (access("/bin/busybox", X_OK) != 0 || !statically_linked("/bin/busybox"))
    GTEST_SKIP() << "busybox-static is not installed";
  if (e2e::find_program("unshare").empty() || e2e::find_program("nsenter").empty())
    GTEST_SKIP() << "unshare and nsenter (util-linux) are needed";
  e2e::tmpdir dir;
  podman_run pm(dir);
  if (!pm.ready()) GTEST_SKIP() << "no private mount namespace for podman here";
  // The image: the static busybox and the links the container runs.
  std::string img = dir.path("img");
  ASSERT_EQ(0, mkdir(img.c_str(), 0755));
  ASSERT_EQ(0, mkdir((img + "/bin").c_str(), 0755));
  ASSERT_EQ(0, mkdir((img + "/tmp").c_str(), 01777));
  e2e::run_result r = e2e::run_program(e2e::find_program("cp"), {"/bin/busybox", img + "/bin/busybox"});
  ASSERT_EQ(0, r.status) << r.err;
  for (const char* applet : {"sh", "httpd", "syslogd", "sleep"})
    ASSERT_EQ(0, symlink("busybox", (img + "/bin/" + applet).c_str()));
  r = e2e::run_program(e2e::find_program("tar"), {"-C", img, "-cf", dir.path("bb.tar"), "."});
  ASSERT_EQ(0, r.status) << r.err;
  r = pm.run({"import", dir.path("bb.tar"), pm.tag()});
  ASSERT_EQ(0, r.status) << r.err;
  const int port = 18080;
  r = pm.run({"run", "-d", "--name", pm.name(), "--network", "none", "--ulimit",
              "nofile=1024:20000", "--ulimit", "nproc=1024:1024", pm.tag(), "/bin/sh", "-c",
              "exec 3>/tmp/held; httpd -f -p " + std::to_string(port) +
                  " & syslogd -n -O /tmp/log & exec sleep 600"});
  ASSERT_EQ(0, r.status) << r.err;
  r = pm.run({"inspect", "--format", "{{.Id}} {{.State.Pid}} {{.State.ConmonPid}}", pm.name()});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<std::string> w = e2e::words(r.out);
  ASSERT_EQ(3u, w.size()) << r.out;
  const std::string id = w[0], short_id = id.substr(0, 12);
  const pid_t main_pid = std::stoi(w[1]), conmon = std::stoi(w[2]);
  ASSERT_EQ(64u, id.size());

  // The container's processes, by the kernel's own list, once all three
  // run and the listener is up.
  std::string cgroup_dir;
  for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"})
    if (is_dir(std::string(root) + unified_path_of(main_pid)))
      cgroup_dir = std::string(root) + unified_path_of(main_pid);
  ASSERT_FALSE(cgroup_dir.empty());
  std::set<pid_t> members;
  e2e::run_result listener;
  for (int i = 0; i < 250; i++) {
    members.clear();
    for (const std::string& line : e2e::lines(read_file(cgroup_dir + "/cgroup.procs")))
      members.insert(std::stoi(line));
    listener = e2e::run_vexa({"-n", "-P", "--show-container", "-i", ":" + std::to_string(port)});
    bool listening = false;
    for (const e2e::row& row : e2e::parse_columns(listener.out))
      listening |= members.count(std::stoi(row.at("PID"))) > 0;
    if (members.size() == 3 && listening) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  ASSERT_EQ(3u, members.size()) << read_file(cgroup_dir + "/cgroup.procs");

  // Each process's real cgroup file names podman and the full ID, and its
  // limits are the ones the container was given.
  for (pid_t p : members) {
    SCOPED_TRACE(p);
    vexa::proc_extra* x = vexa::new_proc_extra();
    ASSERT_TRUE(vexa::read_cgroup_file(("/proc/" + std::to_string(p) + "/cgroup").c_str(), x));
    EXPECT_EQ("podman", text_or_null(x->container.runtime));
    EXPECT_EQ(id, text_or_null(x->container.id));
    EXPECT_TRUE(vexa::read_limits_file(("/proc/" + std::to_string(p) + "/limits").c_str(), x));
    EXPECT_EQ(1024, x->nofile_soft);
    EXPECT_EQ(20000, x->nofile_hard);
    vexa::free_proc_extra(x);
  }

  // -i :PORT from the host names the listener's process in the container
  // (a host process may use the same port number: its rows are not judged).
  std::vector<e2e::row> rows;
  for (const e2e::row& row : e2e::parse_columns(listener.out))
    if (members.count(std::stoi(row.at("PID"))) || row.at("CONTAINER") == short_id)
      rows.push_back(row);
  ASSERT_FALSE(rows.empty()) << listener.out << listener.err;
  for (const e2e::row& row : rows) {
    EXPECT_EQ("httpd", row.at("COMMAND"));
    EXPECT_TRUE(members.count(std::stoi(row.at("PID")))) << row.at("PID");
    EXPECT_EQ(short_id, row.at("CONTAINER"));
    EXPECT_NE(std::string::npos, row.at("NAME").find(":" + std::to_string(port))) << row.at("NAME");
  }

  // --container with the short ID lists exactly the container's processes,
  // with the listener, the UNIX socket and the open file among their files.
  r = e2e::run_vexa({"-n", "-P", "--show-container", "--container=" + short_id});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(members, pids_listed(r)) << r.out;
  bool tcp = false, unix_socket = false, held = false;
  for (const e2e::row& row : e2e::parse_columns(r.out)) {
    EXPECT_EQ(short_id, row.at("CONTAINER"));
    tcp |= row.at("TYPE") == "IPv4" || row.at("TYPE") == "IPv6";
    unix_socket |= row.at("TYPE") == "unix";
    held |= row.at("NAME").find("/tmp/held") != std::string::npos;
  }
  EXPECT_TRUE(tcp && unix_socket && held) << r.out;
  // The full ID selects the same; the monitor (conmon) is no part of it.
  r = e2e::run_vexa({"-n", "-P", "--container=" + id});
  EXPECT_EQ(members, pids_listed(r));
  EXPECT_FALSE(members.count(conmon));
  r = e2e::run_vexa({"-n", "-P", "--show-container", "-p", std::to_string(conmon)});
  for (const e2e::row& row : e2e::parse_columns(r.out)) EXPECT_EQ("", row.at("CONTAINER"));
}

}  // namespace
