// The process identity readers: the container layouts of cgroup paths,
// systemd units, cgroup lines and files, namespace links, NSpid and the
// open-file limits.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"
#include "output/output.h"
#include "proc/proc.h"
#include "run/run.h"
#include "select/select.h"
#include "support/records.h"

namespace vexa {
namespace {

// Checks the readers that find out what a process belongs to, first on text and then on live
// processes. Tables of single lines and paths go straight to the parsers, while whole files under
// the fixture directory go through the file readers, which fill a proc_extra that the test frees.
// The last tests run the whole collector on a helper process and on one in namespaces of its own,
// and compare its extras with what the test reads from /proc itself. The collector works on global
// options and selections, so collect_extras_of resets them before and after each use.
std::string fixture(const char* name) { return std::string(VEXA_FIXTURES) + "/proc/" + name; }

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// that itself.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A std::string cannot be made from a null pointer, so null gets a text of its own. That also
// keeps it apart from an empty string, which would be a different result.
std::string text_or_null(const char* text) { return text ? text : "(null)"; }

// A 64-digit ID as runtimes make them.
const std::string H = "60991cdd6a99431acba8c48548757b030c5164eff058b6b5365959d0888cb298";

// A row written as {} leaves the pointers null and the ID empty, which means that no container is
// expected.
struct want_container {
  const char* runtime;  // none: no container
  std::string id;       // "" for none
  const char* name;
  const char* pod_uid;
  const char* qos;
};

void expect_container(const want_container& w, const container_info& c) {
  EXPECT_EQ(text_or_null(w.runtime), text_or_null(c.runtime));
  // An empty ID in the table stands for a null pointer, so a reader that returned an allocated
  // empty string would fail here.
  EXPECT_EQ(w.id.empty() ? "(null)" : w.id, text_or_null(c.id));
  EXPECT_EQ(text_or_null(w.name), text_or_null(c.name));
  EXPECT_EQ(text_or_null(w.pod_uid), text_or_null(c.pod_uid));
  EXPECT_EQ(text_or_null(w.qos), text_or_null(c.qos_class));
}

// The caller owns the strings in a container_info. Null ones may be passed to free, and clearing
// the record afterwards leaves no pointer to freed memory.
void free_container(container_info& c) {
  for (char* t : {c.runtime, c.id, c.name, c.pod_uid, c.qos_class}) free(t);
  c = {};
}

// One row per layout of the pattern table, its helpers, and the paths
// that look alike but are not a container's.
TEST(ContainerOfCgroupPath, Layouts) {
  struct Case {
    std::string path;
    want_container want;
  };
  const std::string kube_fs = "/kubepods/besteffort/pod0f1e2d3c-aaaa-bbbb-cccc-000000000001/";
  // In slice names systemd reads a dash as a step in the hierarchy, so the pod's UID is written
  // with underscores here. The reader has to turn them back into dashes, as in uid below.
  const std::string kube_sd =
      "/kubepods.slice/kubepods-burstable.slice/"
      "kubepods-burstable-pod0f1e2d3c_aaaa_bbbb_cccc_000000000001.slice/";
  const char* uid = "0f1e2d3c-aaaa-bbbb-cccc-000000000001";
  // An ID must be 64 lower-case hexadecimal digits in a known place. A pod path that names no QoS
  // class means "guaranteed". The row with substr cuts the trailing slash off kube_sd, which
  // leaves the pod's own cgroup: a pod and a class, but no container ID. In the nspawn rows \x2d
  // is systemd's escape for a dash, so box\x2d1 reads as box-1.
  const Case cases[] = {
      // docker: cgroupfs, systemd.
      {"/docker/" + H, {"docker", H, nullptr, nullptr, nullptr}},
      {"/system.slice/docker-" + H + ".scope", {"docker", H, nullptr, nullptr, nullptr}},
      // podman: cgroupfs as Debian's podman makes it here, the systemd
      // manager, its own sub-cgroup, rootless under user@UID.service.
      {"/libpod_parent/libpod-" + H, {"podman", H, nullptr, nullptr, nullptr}},
      {"/machine.slice/libpod-" + H + ".scope", {"podman", H, nullptr, nullptr, nullptr}},
      {"/machine.slice/libpod-" + H + ".scope/container", {"podman", H, nullptr, nullptr, nullptr}},
      {"/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + H + ".scope",
       {"podman", H, nullptr, nullptr, nullptr}},
      // podman's monitor is not the workload.
      {"/libpod_parent/conmon", {}},
      {"/machine.slice/libpod-conmon-" + H + ".scope", {}},
      {"/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-conmon-" + H + ".scope",
       {}},
      // containerd / nerdctl.
      {"/system.slice/nerdctl-" + H + ".scope", {"containerd", H, nullptr, nullptr, nullptr}},
      {"/system.slice/cri-containerd-" + H + ".scope",
       {"containerd", H, nullptr, nullptr, nullptr}},
      {"/default/" + H, {"containerd", H, nullptr, nullptr, nullptr}},
      // CRI-O and its monitor.
      {"/system.slice/crio-" + H + ".scope", {"cri-o", H, nullptr, nullptr, nullptr}},
      {"/system.slice/crio-conmon-" + H + ".scope", {}},
      // Kubernetes, cgroupfs driver: each QoS class.
      {kube_fs + H, {"kubernetes", H, nullptr, uid, "besteffort"}},
      {"/kubepods/burstable/pod" + std::string(uid) + "/" + H,
       {"kubernetes", H, nullptr, uid, "burstable"}},
      {"/kubepods/pod" + std::string(uid) + "/" + H, {"kubernetes", H, nullptr, uid, "guaranteed"}},
      // Kubernetes, systemd driver: each runtime's scope, the monitor, the
      // pod's own cgroup, the guaranteed class.
      {kube_sd + "cri-containerd-" + H + ".scope", {"kubernetes", H, nullptr, uid, "burstable"}},
      {kube_sd + "crio-" + H + ".scope", {"kubernetes", H, nullptr, uid, "burstable"}},
      {kube_sd + "docker-" + H + ".scope", {"kubernetes", H, nullptr, uid, "burstable"}},
      {kube_sd + "crio-conmon-" + H + ".scope", {}},
      {kube_sd.substr(0, kube_sd.size() - 1), {"kubernetes", "", nullptr, uid, "burstable"}},
      {"/kubepods.slice/kubepods-pod0f1e2d3c_aaaa_bbbb_cccc_000000000001.slice/crio-" + H +
           ".scope",
       {"kubernetes", H, nullptr, uid, "guaranteed"}},
      {"/kubepods.slice/kubepods-besteffort.slice", {}},
      // LXC: the payload (and what its own systemd makes inside), the
      // monitor, the older layout.
      {"/lxc.payload.web1", {"lxc", "", "web1", nullptr, nullptr}},
      {"/lxc.payload.web1/system.slice/ssh.service", {"lxc", "", "web1", nullptr, nullptr}},
      {"/lxc.monitor.web1", {}},
      {"/lxc/web1", {"lxc", "", "web1", nullptr, nullptr}},
      // systemd-nspawn: its escaped name, its payload, its supervisor.
      {"/machine.slice/machine-box\\x2d1.scope", {"nspawn", "", "box-1", nullptr, nullptr}},
      {"/machine.slice/machine-box.scope/payload/system.slice/cron.service",
       {"nspawn", "", "box", nullptr, nullptr}},
      {"/machine.slice/machine-box.scope/supervisor", {}},
      // libvirt's virtual machines in the same slice.
      {"/machine.slice/machine-qemu\\x2d1\\x2dvm1.scope", {}},
      // Runtimes' daemons and host processes.
      {"/system.slice/docker.service", {}},
      {"/system.slice/containerd.service", {}},
      {"/system.slice/podman.service", {}},
      {"/", {}},
      {"/user.slice/user-1000.slice/session-2.scope", {}},
      // Near misses: short, upper-case or misplaced IDs.
      {"/system.slice/docker-60991cdd6a99.scope", {}},
      {"/docker/" + std::string(64, 'A'), {}},
      {"/docker", {}},
      {"/libpod-" + H, {}},
      {"/machine-box.scope", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    container_info got;
    // The record is compared and freed whether or not a container is found, so it must hold null
    // pointers after a false return too.
    EXPECT_EQ(c.want.runtime != nullptr, container_of_cgroup_path(c.path.c_str(), &got));
    expect_container(c.want, got);
    free_container(got);
  }
}

TEST(UnitOfCgroupPath, InnermostServiceOrScope) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/system.slice/ssh.service", "ssh.service"},
      {"/user.slice/user-1000.slice/session-3.scope", "session-3.scope"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/dbus.service", "dbus.service"},
      {"/user.slice/user-1000.slice/user@1000.service", "user@1000.service"},
      {"/system.slice/foo.service/delegated/child", "foo.service"},
      {"/init.scope", "init.scope"},
      {"/libpod_parent/libpod-abc", nullptr},
      {"/system.slice", nullptr},
      {"/.service", nullptr},
      {"/", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char* got = unit_of_cgroup_path(c.path);
    EXPECT_EQ(text_or_null(c.want), text_or_null(got));
    // The returned string belongs to the caller. It is null when there is no unit, which free
    // accepts.
    free(got);
  }
}

TEST(ParseCgroupLine, WellFormedAndMalformed) {
  struct Case {
    const char* line;
    bool ok;
    int32_t hierarchy;
    const char* controllers;
    const char* path;
  };
  // Only the first two colons split the line, so the third row keeps "/a:b" whole as its path. The
  // controllers may be empty, but the hierarchy must be a number and the path must start with a
  // slash.
  const Case cases[] = {
      {"0::/system.slice/ssh.service\n", true, 0, "", "/system.slice/ssh.service"},
      {"9:name=systemd:/", true, 9, "name=systemd", "/"},
      {"4:cpu,cpuacct:/a:b", true, 4, "cpu,cpuacct", "/a:b"},
      {"x:cpu:/", false, 0, nullptr, nullptr},
      {":cpu:/", false, 0, nullptr, nullptr},
      {"3:cpu", false, 0, nullptr, nullptr},
      {"3:cpu:relative", false, 0, nullptr, nullptr},
      {"3:cpu:", false, 0, nullptr, nullptr},
      {"", false, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The parser takes a writable buffer, so each literal is copied first. The copy stays in scope
    // for as long as the fields are read.
    std::string line = c.line;
    cgroup_line got = {};
    ASSERT_EQ(c.ok, parse_cgroup_line(line.data(), &got));
    if (!c.ok) continue;
    EXPECT_EQ(c.hierarchy, got.hierarchy);
    EXPECT_STREQ(c.controllers, got.controllers);
    EXPECT_STREQ(c.path, got.path);
  }
}

// Whole cgroup files: the container and unit come from the line that shows
// them, malformed lines are passed over.
TEST(ReadCgroupFile, Fixtures) {
  struct Case {
    const char* file;
    want_container want;
    std::string unit;  // "(null)" for none
  };
  // Container and unit are found independently of each other: a file may show one without the
  // other, or both, as the unified-only fixture does with a Docker scope.
  const Case cases[] = {
      {"cgroup_hybrid_podman", {"podman", H, nullptr, nullptr, nullptr}, "(null)"},
      {"cgroup_v1_docker", {"docker", H, nullptr, nullptr, nullptr}, "(null)"},
      {"cgroup_v2_service", {}, "ssh.service"},
      {"cgroup_hybrid_unified_only",
       {"docker", H, nullptr, nullptr, nullptr},
       "docker-" + H + ".scope"},
      {"cgroup_malformed", {}, "cron.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    proc_extra* x = new_proc_extra();
    ASSERT_TRUE(read_cgroup_file(fixture(c.file).c_str(), x));
    expect_container(c.want, x->container);
    EXPECT_EQ(c.unit, text_or_null(x->unit));
    free_proc_extra(x);
  }
  proc_extra* x = new_proc_extra();
  EXPECT_FALSE(read_cgroup_file(fixture("absent").c_str(), x));
  // A file that cannot be read must leave the container unset.
  EXPECT_EQ(nullptr, x->container.runtime);
  free_proc_extra(x);
}

// Every prefix of each fixture parses without a fault.
TEST(ReadCgroupFile, EveryPrefixParses) {
  // Each fixture goes through all three parsers, so each of them also meets text in a format that
  // is not its own.
  for (const char* file : {"cgroup_hybrid_podman", "cgroup_malformed", "status_nested",
                           "limits_plain", "cgroup_hybrid_unified_only"}) {
    std::string text = slurp(fixture(file));
    ASSERT_FALSE(text.empty()) << file;
    // The bound is inclusive, so both the empty text and the whole file are tried.
    for (size_t n = 0; n <= text.size(); n++) {
      proc_extra* x = new_proc_extra();
      std::string prefix = text.substr(0, n);
      parse_cgroup_text(prefix.data(), x);
      // The prefix is cut anew before each parser, because a parser may write into the buffer it
      // is given.
      prefix = text.substr(0, n);
      parse_status_text(prefix.data(), x);
      prefix = text.substr(0, n);
      // The limits are not looked at, since here only getting through the call matters.
      int64_t soft, hard;
      parse_limits_line(prefix.data(), &soft, &hard);
      free_proc_extra(x);
    }
  }
}

TEST(ParseNsLink, InodeNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t inode;
  };
  // The text must be a name, a colon and a positive number in brackets, with nothing after the
  // closing bracket. Zero is refused, and so is the 23-digit number, which does not fit 64 bits.
  const Case cases[] = {
      {"net:[4026531840]", true, 4026531840ull},
      {"cgroup:[4026531835]", true, 4026531835ull},
      {"net:[]", false, 0},
      {"net:[12", false, 0},
      {"net:[12]x", false, 0},
      {"[12]", false, 0},
      {"net:[-1]", false, 0},
      {"net:[99999999999999999999999]", false, 0},
      {"net:[0]", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t got = 0;
    EXPECT_EQ(c.ok, parse_ns_link(c.text, &got));
    if (!c.ok) continue;
    EXPECT_EQ(c.inode, got);
  }
}

TEST(ParseNspidLine, InnermostId) {
  struct Case {
    const char* line;
    const char* key;
    bool ok;
    int32_t nspid;
  };
  // The line lists the ID in each nested namespace from the outside in, so the last column counts:
  // "4711 30 7" gives 7. One bad column refuses the whole line, a zero is no ID, and the key must
  // match in full, so NSpgid does not pass for NSpid.
  const Case cases[] = {
      {"NSpid:\t4711", "NSpid:", true, 4711},       {"NSpid:\t4711\t1", "NSpid:", true, 1},
      {"NStgid:\t4711\t30\t7", "NStgid:", true, 7}, {"NSpid:", "NSpid:", false, 0},
      {"NSpid:\t4711\tx", "NSpid:", false, 0},      {"NSpid:\t0", "NSpid:", false, 0},
      {"NSpgid:\t4711", "NSpid:", false, 0},        {"Pid:\t4711", "NSpid:", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    int32_t got = 0;
    EXPECT_EQ(c.ok, parse_nspid_line(line.data(), c.key, &got));
    if (!c.ok) continue;
    EXPECT_EQ(c.nspid, got);
  }
}

// A task's record takes its process's ID (NStgid), not its own (NSpid).
TEST(ReadStatusFile, Fixtures) {
  struct Case {
    const char* file;
    bool read;
    int32_t nspid;
  };
  // The result tells whether the file could be read, not whether an ID was found: the malformed
  // file returns true and leaves the ID at 0.
  const Case cases[] = {
      {"status_nested", true, 1},
      {"status_no_tgid", true, 7},
      {"status_malformed", true, 0},
      {"absent", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    proc_extra* x = new_proc_extra();
    EXPECT_EQ(c.read, read_status_file(fixture(c.file).c_str(), x));
    EXPECT_EQ(c.nspid, x->nspid);
    free_proc_extra(x);
  }
}

TEST(ParseLimitsLine, MaxOpenFiles) {
  struct Case {
    const char* line;
    bool ok;
    int64_t soft, hard;
  };
  // "unlimited" is stored as -1, which keeps it apart from a real limit of 0. Both values must be
  // present and be numbers or "unlimited". The 20-digit value is larger than a signed 64-bit
  // integer holds and is refused, not cut down.
  const Case cases[] = {
      {"Max open files            1024                 20000                files     ", true, 1024,
       20000},
      {"Max open files            unlimited            unlimited            files", true, -1, -1},
      {"Max open files            0                    1048576              files", true, 0,
       1048576},
      {"Max open files            10x4                 20000                files", false, 0, 0},
      {"Max open files            1024", false, 0, 0},
      {"Max processes             1024                 1024                 processes", false, 0,
       0},
      {"Max open files            99999999999999999999 1                    files", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    int64_t soft = 0, hard = 0;
    EXPECT_EQ(c.ok, parse_limits_line(line.data(), &soft, &hard));
    if (!c.ok) continue;
    EXPECT_EQ(c.soft, soft);
    EXPECT_EQ(c.hard, hard);
  }
}

TEST(ReadLimitsFile, Fixtures) {
  struct Case {
    const char* file;
    bool ok;
    int64_t soft, hard;
  };
  // Unlike the status reader, this one returns false for a malformed file too. Both limits are
  // then -1, the same as for "unlimited", so only the return value tells the two apart.
  const Case cases[] = {
      {"limits_plain", true, 1024, 20000},
      {"limits_unlimited", true, -1, -1},
      {"limits_malformed", false, -1, -1},
      {"absent", false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    proc_extra* x = new_proc_extra();
    EXPECT_EQ(c.ok, read_limits_file(fixture(c.file).c_str(), x));
    EXPECT_EQ(c.soft, x->nofile_soft);
    EXPECT_EQ(c.hard, x->nofile_hard);
    free_proc_extra(x);
  }
}

// Collects the one process pid as -p would select it and returns its
// record's extras (moved out of the record), or none. json: as --json asks
// for them (every extra), else as the container options do.
proc_extra* collect_extras_of(pid_t pid, bool extras, bool json = true) {
  reset_run();
  opt.process_extras = extras;
  opt.json = json;
  start_name_buffer(test_table);
  // The format tables are built only if no earlier test has done so.
  if (!formats.inode) build_formats();
  // Selections left by an earlier call are dropped before the PID is entered, so the collector
  // looks for this one process alone.
  reset_id_selections();
  enter_id(id_kind::pid, std::to_string(pid).c_str());
  selection.flags = sel_pid;
  selection.all = false;
  std::string dir = "/proc/" + std::to_string(pid) + "/";
  proc_extra* x = nullptr;
  if (collect_process_files(test_table, dir.c_str(), static_cast<int>(dir.size()), "h", 0, pid, 1,
                            pid, 0) == 0) {
    // A return of 0 means that the process was collected, and its record is then the last one in
    // the table.
    local_proc* p = &test_table.procs[test_table.count - 1];
    x = p->extra;
    // Taking the pointer out of the record hands the extras to the caller, who must free them.
    // Otherwise release_test_records would still find them in the record.
    p->extra = nullptr;
  }
  release_test_records();
  reset_run();
  return x;
}

int count_fds(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  // -1 cannot be mistaken for a process with no open descriptors.
  if (!d) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// A helper with a known number of descriptors and limits set from outside
// (prlimit): the collector counts its descriptors during the walk and
// reads its limits; without the extras asked for, nothing is read.
TEST(ProcessExtras, DescriptorCountAndLimits) {
  e2e::helper h({"dups,count=7"});
  ASSERT_TRUE(h.ok()) << h.error();
  // Soft and hard limit differ from each other, so swapped fields would show.
  struct rlimit want = {1234, 5678};
  if (prlimit(h.pid(), RLIMIT_NOFILE, &want, nullptr) != 0)
    GTEST_SKIP() << "prlimit of the helper refused: " << strerror(errno);
  EXPECT_EQ(nullptr, collect_extras_of(h.pid(), false));
  proc_extra* x = collect_extras_of(h.pid(), true);
  ASSERT_NE(nullptr, x);
  // The expected count is taken from /proc at this moment, since the helper may hold descriptors
  // besides the seven it was asked to make.
  EXPECT_EQ(count_fds(h.pid()), x->fd_count);
  EXPECT_GE(x->fd_count, 3 + 7);
  EXPECT_EQ(1234, x->nofile_soft);
  EXPECT_EQ(5678, x->nofile_hard);
  // The helper runs in the test's own namespaces, as itself.
  struct stat st;
  ASSERT_EQ(0, stat("/proc/self/ns/net", &st));
  // stat follows the link to the namespace itself, so st_ino is the same number that the link text
  // shows in brackets.
  EXPECT_EQ(static_cast<uint64_t>(st.st_ino), x->ns_inode[static_cast<int>(ns_kind::net)]);
  // Helper and test share a PID namespace, so the innermost ID is the ordinary one.
  EXPECT_EQ(h.pid(), x->nspid);
  free_proc_extra(x);
  h.command("close 5");
  // The extras are collected anew after the helper was told to close a descriptor, so the count
  // has to follow the change.
  x = collect_extras_of(h.pid(), true);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(count_fds(h.pid()), x->fd_count);
  free_proc_extra(x);
  // The container options read the cgroup alone (the count comes free).
  x = collect_extras_of(h.pid(), true, false);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(count_fds(h.pid()), x->fd_count);
  // -1 and 0 are the values of fields that were never read, here the limits, the namespace ID and
  // the namespace inodes.
  EXPECT_EQ(-1, x->nofile_soft);
  EXPECT_EQ(0, x->nspid);
  EXPECT_EQ(0u, x->ns_inode[static_cast<int>(ns_kind::net)]);
  free_proc_extra(x);
}

// A process in PID and mount namespaces of its own (unshare -p -f
// --mount-proc) is PID 1 there; its namespace inodes are those its
// /proc/PID/ns links name.
TEST(ProcessExtras, NamespacesAndNspid) {
  // Making a PID namespace without a user namespace needs privileges.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make PID namespaces";
  std::string unshare;
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
    if (access(p, X_OK) == 0) unshare = p;
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  pid_t u = fork();
  ASSERT_GE(u, 0);
  if (u == 0) {
    // With -f the program runs as a child of unshare, which makes it the first process in the new
    // PID namespace. With --kill-child it does not outlive unshare.
    execl(unshare.c_str(), "unshare", "-p", "-f", "--kill-child", "--mount-proc", "sleep", "600",
          static_cast<char*>(nullptr));
    // This is reached only if execl fails. _exit keeps the forked copy from running the test
    // program's exit handlers or flushing its buffers a second time.
    _exit(127);
  }
  // The sleep is unshare's child.
  pid_t inner = 0;
  // The wait is at most 200 rounds of 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && !inner; i++) {
    std::ifstream children("/proc/" + std::to_string(u) + "/task/" + std::to_string(u) +
                           "/children");
    children >> inner;
    if (inner) {
      std::ifstream comm("/proc/" + std::to_string(inner) + "/comm");
      std::string name;
      comm >> name;
      // Between fork and exec the child still bears the name of unshare. Its PID is dropped until
      // the name is "sleep", so that the process is not examined while it is still being set up.
      if (name != "sleep") inner = 0;
    }
    if (!inner) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (inner) {
    proc_extra* x = collect_extras_of(inner, true);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(1, x->nspid);
    // The order must be that of ns_kind, because the same index picks the link name and the
    // collected inode.
    const char* names[ns_kind_count] = {"net", "mnt", "pid", "user", "cgroup"};
    for (int i = 0; i < ns_kind_count; i++) {
      SCOPED_TRACE(names[i]);
      std::string link = "/proc/" + std::to_string(inner) + "/ns/" + names[i];
      char text[64] = {};
      // readlink writes no terminator. The buffer starts zeroed and one byte is held back, so the
      // text ends properly even when the link fills the rest.
      ASSERT_GT(readlink(link.c_str(), text, sizeof text - 1), 0);
      uint64_t inode = 0;
      ASSERT_TRUE(parse_ns_link(text, &inode)) << text;
      EXPECT_EQ(inode, x->ns_inode[i]);
    }
    struct stat own;
    ASSERT_EQ(0, stat("/proc/self/ns/pid", &own));
    // The inode must differ from the test's own, or the collector could have read its own
    // namespace instead of the target's.
    EXPECT_NE(static_cast<uint64_t>(own.st_ino), x->ns_inode[static_cast<int>(ns_kind::pid)]);
    free_proc_extra(x);
    kill(inner, SIGKILL);
  }
  kill(u, SIGKILL);
  waitpid(u, nullptr, 0);
  // This check comes after the clean-up, so unshare is killed and reaped even when the sleep was
  // never seen.
  ASSERT_NE(0, inner) << "the process in the new PID namespace never appeared";
}

}  // namespace
}  // namespace vexa
