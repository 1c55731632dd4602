// The process walk and per-process collection against real processes: the
// harness helper holds files, maps and descriptors; the scan runs in this
// process, or in a forked child that drops to another user.
#include <dirent.h>
#include <grp.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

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

// What a test looks at of one file record.
struct rec {
  std::string fd, type, name, addition;
  char access = ' ';
  bool sz_def = false, off_def = false, inode_def = false;
  uint64_t size = 0, offset = 0, dev = 0, inode = 0;
  int32_t tid = 0;
};

std::string trim(const char* s) {
  std::string t = s ? s : "";
  size_t b = t.find_first_not_of(' ');
  return b == std::string::npos ? "" : t.substr(b);
}

// Releases the records of the last pass, as the driver does between passes.
void clear_records() { release_test_records(); }

std::vector<rec> records_of(int32_t pid) {
  std::vector<rec> out;
  for (int i = 0; i < test_table.count; i++) {
    const local_proc& p = test_table.procs[i];
    if (p.pid != pid) continue;
    for (const local_file* f = p.files; f; f = f->next) {
      rec r;
      r.fd = trim(f->fd);
      r.type = f->type;
      r.name = f->nm ? f->nm : "";
      r.addition = f->name_addition ? f->name_addition : "";
      r.access = f->access;
      r.sz_def = f->sz_def;
      r.off_def = f->off_def;
      r.inode_def = f->inode_kind == inode_number;
      r.size = f->size;
      r.offset = f->offset;
      r.dev = f->dev;
      r.inode = f->inode;
      r.tid = p.tid;
      out.push_back(r);
    }
  }
  return out;
}

// Selects the PID as -p would, with the given extra selection bits.
void select_pid(int32_t pid, uint16_t extra = 0) {
  reset_id_selections();
  enter_id(id_kind::pid, std::to_string(pid).c_str());
  selection.flags = sel_pid | extra;
  selection.all = false;
  selection.inet_only = false;
}

void restore() {
  clear_records();
  reset_run();
  selection.flags = select_all_mask;
}

void prepare() {
  start_name_buffer(test_table);
  // Socket descriptors print their inode with the run's number format.
  if (!formats.inode) build_formats();
  static bool initialised = false;
  if (!initialised) {
    init_dialect();
    initialised = true;
  }
  offset_source = offset_origin::fdinfo_pos;
}

// Scans once for pid and returns its records. With uid >= 0 or a setup step
// the scan runs in a child that first runs the step (failing: exit 4) and
// becomes that user; the records come back as text.
std::vector<rec> scan_for(int32_t pid, int uid = -1, std::function<bool()> setup = nullptr) {
  if (uid < 0 && !setup) {
    clear_records();
    select_pid(pid);
    scan_processes(test_table);
    return records_of(pid);
  }
  int p[2];
  if (pipe(p) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    if (setup && !setup()) _exit(4);
    if (uid >= 0 && (setgroups(0, nullptr) || setresgid(uid, uid, uid) || setresuid(uid, uid, uid)))
      _exit(3);
    clear_records();
    select_pid(pid);
    scan_processes(test_table);
    std::string text;
    for (const rec& r : records_of(pid)) {
      text += r.fd + '\x1f' + r.type + '\x1f' + r.name + '\x1f' + r.addition + '\x1f' + r.access +
              '\x1f' + std::to_string(r.inode) + '\x1e';
    }
    (void)!write(p[1], text.data(), text.size());
    _exit(0);
  }
  close(p[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) text.append(buf, n);
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<rec> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\x1e', pos);
    std::vector<std::string> parts;
    size_t q = pos;
    for (size_t s; (s = text.find('\x1f', q)) < end; q = s + 1)
      parts.push_back(text.substr(q, s - q));
    parts.push_back(text.substr(q, end - q));
    rec r;
    r.fd = parts[0];
    r.type = parts[1];
    r.name = parts[2];
    r.addition = parts[3];
    r.access = parts[4].empty() ? ' ' : parts[4][0];
    r.inode = std::stoull(parts[5]);
    out.push_back(r);
    pos = end + 1;
  }
  return out;
}

const rec* find_fd(const std::vector<rec>& rs, const std::string& fd) {
  for (const rec& r : rs)
    if (r.fd == fd) return &r;
  return nullptr;
}

std::set<std::string> fd_entries(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.insert(e->d_name);
  closedir(d);
  return out;
}

std::string real(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  std::string s = r ? r : path;
  free(r);
  return s;
}

class ProcScan : public testing::Test {
 protected:
  void SetUp() override { prepare(); }
  void TearDown() override { restore(); }
};

TEST_F(ProcScan, RecordsForEveryKindOfFile) {
  e2e::tmpdir dir;
  std::string data = dir.path("data");
  e2e::helper h({"file,mode=rw,create,size=100,seek=5,path=" + data, "dir,path=" + dir.path(),
                 "pipe", "fifo,path=" + dir.path("fifo"), "eventfd", "epoll",
                 "file,mode=r,path=/dev/null", "file,mode=w,path=/dev/null",
                 "mmap,path=" + dir.path("m1"), "mmap,path=" + dir.path("m1"),
                 "mmap-deleted,path=" + dir.path("m2"), "chdir,path=" + dir.path()});
  ASSERT_TRUE(h.ok()) << h.error();
  std::vector<rec> rs = scan_for(h.pid());
  ASSERT_FALSE(rs.empty());

  const rec* cwd = find_fd(rs, "cwd");
  ASSERT_NE(nullptr, cwd);
  EXPECT_EQ(real(dir.path()), cwd->name);
  EXPECT_EQ("DIR", cwd->type);
  const rec* rtd = find_fd(rs, "rtd");
  ASSERT_NE(nullptr, rtd);
  EXPECT_EQ("/", rtd->name);
  const rec* txt = find_fd(rs, "txt");
  ASSERT_NE(nullptr, txt);
  EXPECT_EQ(real(VEXA_HELPER), txt->name);
  EXPECT_EQ("REG", txt->type);

  // One record per descriptor, as the kernel lists them.
  std::set<std::string> fds;
  for (const rec& r : rs)
    if (!r.fd.empty() && isdigit(static_cast<unsigned char>(r.fd[0]))) fds.insert(r.fd);
  EXPECT_EQ(fd_entries(h.pid()), fds);

  struct Want {
    int fd;
    const char* type;
    std::string name;
    char access;
  };
  const Want wants[] = {
      {h[0].fd(), "REG", real(data), 'u'},
      {h[1].fd(), "DIR", real(dir.path()), 'r'},
      {h[2].fd(0), "FIFO", "pipe", 'r'},
      {h[2].fd(1), "FIFO", "pipe", 'w'},
      {h[3].fd(), "FIFO", real(dir.path("fifo")), 'u'},
      {h[4].fd(), "a_inode", "[eventfd]", 'u'},
      {h[5].fd(), "a_inode", "[eventpoll]", 'u'},
      {h[6].fd(), "CHR", "/dev/null", 'r'},
      {h[7].fd(), "CHR", "/dev/null", 'w'},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const rec* r = find_fd(rs, std::to_string(w.fd));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(w.type, r->type);
    EXPECT_EQ(w.name, r->name);
    EXPECT_EQ(w.access, r->access);
    EXPECT_EQ("", r->addition);
  }
  const rec* file = find_fd(rs, std::to_string(h[0].fd()));
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(file->sz_def);
  EXPECT_EQ(100u, file->size);
  EXPECT_TRUE(file->inode_def);
  const rec* null_dev = find_fd(rs, std::to_string(h[6].fd()));
  ASSERT_NE(nullptr, null_dev);
  EXPECT_TRUE(null_dev->off_def);

  // Mapped files: each (device, inode) once, the program text not again,
  // the deleted one as DEL without additions.
  std::set<std::pair<uint64_t, uint64_t>> seen;
  int m1 = 0;
  for (const rec& r : rs) {
    if (r.fd != "mem" && r.fd != "DEL") continue;
    EXPECT_TRUE(seen.insert({r.dev, r.inode}).second) << r.name;
    EXPECT_NE(real(VEXA_HELPER), r.name);
    if (r.name == real(dir.path("m1"))) {
      m1++;
      EXPECT_EQ("mem", r.fd);
      EXPECT_EQ("REG", r.type);
    }
  }
  EXPECT_EQ(1, m1);
  const rec* del = find_fd(rs, "DEL");
  ASSERT_NE(nullptr, del);
  EXPECT_EQ(real(dir.path()) + "/m2", del->name);
  EXPECT_EQ("REG", del->type);
  EXPECT_EQ("", del->addition);
  EXPECT_EQ(std::stoull(h[10].get("inode")), del->inode);
}

const rec* named(const std::vector<rec>& rs, const std::string& name) {
  for (const rec& r : rs)
    if (r.name == name) return &r;
  return nullptr;
}

TEST_F(ProcScan, MappedFileGoneOrReplaced) {
  e2e::tmpdir dir;
  std::string gone = real(dir.path()) + "/gone", lib = real(dir.path()) + "/lib";
  e2e::helper h({"mmap,path=" + gone, "mmap,path=" + lib});
  ASSERT_TRUE(h.ok()) << h.error();
  // Renamed over: the mapping is of a deleted file whose path names another.
  ASSERT_EQ(0, rename(dir.write("new", "new").c_str(), gone.c_str()));
  std::vector<rec> rs = scan_for(h.pid());
  const rec* del = named(rs, gone);
  ASSERT_NE(nullptr, del);
  EXPECT_EQ("DEL", del->fd);
  EXPECT_EQ("REG", del->type);
  EXPECT_EQ(std::stoull(h[0].get("inode")), del->inode);
  EXPECT_EQ("", del->addition);

  // Another file mounted over the path, seen only by the scan's own mount
  // namespace: the path now leads to another inode.
  std::string other = dir.write("other", "other");
  struct stat now;
  ASSERT_EQ(0, stat(other.c_str(), &now));
  auto cover = [&] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(other.c_str(), lib.c_str(), nullptr, MS_BIND, nullptr) == 0;
  };
  pid_t probe = fork();
  if (probe == 0) _exit(cover() ? 0 : 1);
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    GTEST_SKIP() << "cannot mount in a private mount namespace";
  rs = scan_for(h.pid(), -1, cover);
  const rec* mem = named(rs, lib);
  ASSERT_NE(nullptr, mem);
  EXPECT_EQ("mem", mem->fd);
  EXPECT_EQ("REG", mem->type);
  EXPECT_EQ(std::stoull(h[1].get("inode")), mem->inode);
  EXPECT_EQ("(path inode=" + std::to_string(now.st_ino) + ")", mem->addition);
  opt.no_warnings = true;
  rs = scan_for(h.pid(), -1, cover);
  ASSERT_NE(nullptr, named(rs, lib));
  EXPECT_EQ("", named(rs, lib)->addition);
}

// Map lines read from a made-up process directory: which ones give records.
TEST_F(ProcScan, MapLinesThatGiveRecords) {
  e2e::tmpdir dir;
  std::string proc = dir.path("proc") + "/";
  ASSERT_EQ(0, mkdir(proc.c_str(), 0755));
  ASSERT_EQ(0, mkdir((proc + "fd").c_str(), 0755));
  ASSERT_EQ(0, symlink("/", (proc + "cwd").c_str()));
  ASSERT_EQ(0, symlink("/", (proc + "root").c_str()));
  ASSERT_EQ(0, symlink("/bin/sh", (proc + "exe").c_str()));
  const std::string head = "1000-2000 r--p 00000000 08:01 ";
  // A line of exactly 4095 characters fills the read buffer and is whole; a
  // longer one is left out together with its tail, which here looks like a
  // line of its own.
  std::string fits = head + "300 /x/fits";
  fits += std::string(4095 - fits.size(), 'a');
  std::string longer = head + "301 /x/long";
  longer += std::string(4095 - longer.size(), 'b') + head + "302 /x/tail";
  struct Row {
    std::string line;
    const char* fd;  // the record it gives, or none
    std::string name;
  };
  const Row rows[] = {
      {head + "7 /x/plain", "mem", "/x/plain"},
      {head + "7 /x/same-file", nullptr, ""},
      {"1000-2000 r--p 00000000 00:00 0 /x/anon", nullptr, ""},
      {"1000-2000 r--p 00000000 0g:01 8 /x/bad-major", nullptr, ""},
      {head + "18446744073709551615 /x/max-inode", nullptr, ""},
      {head + "9", nullptr, ""},
      {head + "10 /x/gone (deleted)", "DEL", "/x/gone"},
      {head + "11 /x/with blank:colon", "mem", "/x/with blank:colon"},
      {fits, "mem", fits.substr(fits.find("/x/"))},
      {longer, nullptr, ""},
  };
  std::string maps;
  for (const Row& r : rows) maps += r.line + "\n";
  dir.write("proc/maps", maps);
  reset_selection();
  selection.flags = select_all_mask;
  clear_records();
  ASSERT_EQ(0, collect_process_files(test_table, proc.c_str(), static_cast<int>(proc.size()), "m",
                                     0, 999999, 1, 1, 0));
  std::map<std::string, rec> mapped;
  for (const rec& r : records_of(999999))
    if (r.fd == "mem" || r.fd == "DEL") mapped[r.name] = r;
  size_t want = 0;
  for (const Row& r : rows) {
    if (!r.fd) continue;
    SCOPED_TRACE(r.name.substr(0, 40));
    want++;
    ASSERT_EQ(1u, mapped.count(r.name));
    EXPECT_EQ(r.fd, mapped[r.name].fd);
    EXPECT_EQ("REG", mapped[r.name].type);
  }
  EXPECT_EQ(want, mapped.size());
  EXPECT_EQ("(stat: No such file or directory)", mapped["/x/plain"].addition);
  EXPECT_EQ("", mapped["/x/gone"].addition);
}

TEST_F(ProcScan, SocketsOnlyWhenOnlySocketsAreSelected) {
  e2e::helper h({"unix-pair", "file,mode=r,path=/dev/null"});
  ASSERT_TRUE(h.ok()) << h.error();
  struct Case {
    const char* what;
    uint16_t extra;
    bool and_mode;
    bool only_sockets;
  };
  const Case cases[] = {
      {"-a -U -p", sel_unix, true, true},
      {"-U -p", sel_unix, false, false},  // the process itself is selected
      {"-p", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_records();
    select_pid(h.pid(), c.extra);
    opt.and_selections = c.and_mode;
    scan_processes(test_table);
    std::vector<rec> rs = records_of(h.pid());
    size_t sockets = 0;
    for (const rec& r : rs) sockets += r.type == "unix";
    EXPECT_EQ(2u, sockets);
    EXPECT_EQ(c.only_sockets, sockets == rs.size());
  }
}

TEST_F(ProcScan, OffsetComesFromFdinfo) {
  e2e::tmpdir dir;
  e2e::helper h({"file,mode=rw,create,size=100,seek=5,path=" + dir.path("f"),
                 "file,mode=r,create,seek=0,path=" + dir.path("g")});
  ASSERT_TRUE(h.ok()) << h.error();
  ASSERT_EQ(offset_origin::fdinfo_pos, offset_source);
  opt.list_offset = true;
  std::vector<rec> rs = scan_for(h.pid());
  const rec* f = find_fd(rs, std::to_string(h[0].fd()));
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(f->off_def);
  EXPECT_FALSE(f->sz_def);
  EXPECT_EQ(5u, f->offset);
  const rec* g = find_fd(rs, std::to_string(h[1].fd()));
  ASSERT_NE(nullptr, g);
  EXPECT_TRUE(g->off_def);
  EXPECT_EQ(0u, g->offset);
}

TEST_F(ProcScan, OtherUsersProcessesShowFailedReads) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root that can change its user id";
  e2e::helper h({"pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  std::string dir = "/proc/" + h.pid_text();
  std::vector<rec> rs = scan_for(h.pid(), 65534);
  struct Want {
    const char* fd;
    std::string name, addition;
  };
  const Want wants[] = {
      {"cwd", dir + "/cwd", "(readlink: Permission denied)"},
      {"rtd", dir + "/root", "(readlink: Permission denied)"},
      {"txt", dir + "/exe", "(readlink: Permission denied)"},
      {"NOFD", "", dir + "/fd (opendir: Permission denied)"},
  };
  ASSERT_EQ(4u, rs.size());
  for (const Want& w : wants) {
    SCOPED_TRACE(w.fd);
    const rec* r = find_fd(rs, w.fd);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(w.name, r->name);
    EXPECT_EQ(w.addition, r->addition);
    if (strcmp(w.fd, "NOFD") != 0) {
      EXPECT_EQ("unknown", r->type);
    }
  }
  // With -w the failures make no records at all.
  opt.no_warnings = true;
  EXPECT_TRUE(scan_for(h.pid(), 65534).empty());
  // The same user sees everything.
  opt.no_warnings = false;
  e2e::run_options as_nobody;
  as_nobody.uid = 65534;
  e2e::helper own({"pipe"}, as_nobody);
  ASSERT_TRUE(own.ok()) << own.error();
  rs = scan_for(own.pid(), 65534);
  for (const rec& r : rs) EXPECT_EQ("", r.addition) << r.fd << " " << r.name;
  EXPECT_NE(nullptr, find_fd(rs, std::to_string(own[0].fd())));
}

TEST_F(ProcScan, ExitedProcessYieldsFailedReads) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // The process is gone by the time its files are read.
  std::string dir = "/proc/" + std::to_string(child) + "/";
  reset_selection();
  selection.flags = select_all_mask;
  clear_records();
  ASSERT_EQ(0, collect_process_files(test_table, dir.c_str(), static_cast<int>(dir.size()), "gone",
                                     1000, child, 1, child, 0));
  std::vector<rec> rs = records_of(child);
  const char* enoent = "(readlink: No such file or directory)";
  ASSERT_EQ(4u, rs.size());
  EXPECT_EQ(enoent, find_fd(rs, "cwd")->addition);
  EXPECT_EQ(enoent, find_fd(rs, "rtd")->addition);
  EXPECT_EQ(enoent, find_fd(rs, "txt")->addition);
  ASSERT_NE(nullptr, find_fd(rs, "NOFD"));
  EXPECT_EQ(dir + "fd (opendir: No such file or directory)", find_fd(rs, "NOFD")->addition);
  // Owned by root, a missing program text is not reported.
  clear_records();
  collect_process_files(test_table, dir.c_str(), static_cast<int>(dir.size()), "gone", 0, child, 1,
                        child, 0);
  rs = records_of(child);
  ASSERT_NE(nullptr, find_fd(rs, "txt"));
  EXPECT_EQ("", find_fd(rs, "txt")->addition);
}

TEST_F(ProcScan, TasksOnlyWithTaskSelection) {
  e2e::helper h({"threads,count=2"});
  ASSERT_TRUE(h.ok()) << h.error();
  std::vector<std::string> tids = h[0].all("tid");
  ASSERT_EQ(2u, tids.size());
  auto tids_seen = [&] {
    std::set<int32_t> out;
    for (int i = 0; i < test_table.count; i++)
      if (test_table.procs[i].pid == h.pid()) out.insert(test_table.procs[i].tid);
    return out;
  };
  scan_for(h.pid());
  EXPECT_EQ((std::set<int32_t>{0}), tids_seen());
  // Nothing selected: every process, but no task.
  clear_records();
  reset_selection();
  selection.flags = select_all_mask;
  scan_processes(test_table);
  EXPECT_EQ((std::set<int32_t>{0}), tids_seen());
  clear_records();
  select_pid(h.pid(), sel_task);
  scan_processes(test_table);
  EXPECT_EQ((std::set<int32_t>{0, std::stoi(tids[0]), std::stoi(tids[1])}), tids_seen());
  // With -a the process passes as its own main task and shows as TID 0.
  clear_records();
  opt.and_selections = true;
  scan_processes(test_table);
  EXPECT_EQ((std::set<int32_t>{0, std::stoi(tids[0]), std::stoi(tids[1])}), tids_seen());
}

// Runs init_dialect in a child whose /proc is an empty file system, so that
// no offset can be learned. Returns its standard error, "SKIP" when the
// mount is refused, and in *after the settings it left (o, s, f letters).
std::string dialect_without_proc(const std::function<void()>& set, std::string* after) {
  e2e::tmpdir dir;
  std::string err = dir.path("err");
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
      _exit(100);
    if (!freopen(err.c_str(), "w", stderr)) _exit(101);
    reset_run();
    reset_fields();
    set();
    selection.inet_only = true;  // no mount table to read here
    init_dialect();
    fflush(stderr);
    _exit((offset_source == offset_origin::none ? 8 : 0) | (opt.list_offset ? 4 : 0) |
          (opt.list_size ? 2 : 0) | (opt.show_file_flags ? 1 : 0));
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return "SKIP";
  int code = WEXITSTATUS(status);
  *after = std::string(code & 8 ? "" : "source ") + (code & 4 ? "o" : "") + (code & 2 ? "s" : "") +
           (code & 1 ? "f" : "");
  std::string text;
  if (FILE* f = fopen(err.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

TEST(ProcInitDialect, NoOffsetSourceDropsOffsetsAndFileFlags) {
  const std::string warn = std::string(progname) + ": WARNING: ";
  struct Case {
    const char* what;
    std::function<void()> set;
    std::string err, after;
  };
  const Case cases[] = {
      {"defaults", [] {}, "", "s"},
      {"-o", [] { opt.list_offset = true; }, warn + "can't report offset; disregarding -o.\n", "s"},
      {"-o -w", [] { opt.list_offset = opt.no_warnings = true; }, "", "s"},
      {"+f g", [] { opt.show_file_flags = opt.file_flags_letters = true; },
       warn + "can't report file flags; disregarding +f.\n", "s"},
      {"+f g -w", [] { opt.show_file_flags = opt.file_flags_letters = opt.no_warnings = true; }, "",
       "s"},
      // Fields chosen with -F are dropped without a word about +f.
      {"-F", [] { select_default_fields(); }, "", "s"},
      {"-F G", [] { select_field('G'); }, "", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string after;
    std::string err = dialect_without_proc(c.set, &after);
    if (err == "SKIP") GTEST_SKIP() << "cannot mount in a private mount namespace";
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.after, after);
  }
}

int proc_listings_open() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char link[64];
    std::string p = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(p.c_str(), link, sizeof link - 1);
    if (len == 5 && memcmp(link, "/proc", 5) == 0) n++;
  }
  closedir(d);
  return n;
}

TEST_F(ProcScan, ListingOpenedOnceAndNoGrowthPerPass) {
  e2e::tmpdir files;
  e2e::helper h({"dups,count=300", "mmap,private,path=" + files.path("mapped")});
  ASSERT_TRUE(h.ok()) << h.error();
  scan_for(h.pid());
  int open_after_first = proc_listings_open();
  EXPECT_EQ(1, open_after_first);
  scan_for(h.pid());
  EXPECT_EQ(1, proc_listings_open());

  // Collecting a quiescent process again, and releasing its records, leaves
  // the heap as it was: every buffer has grown already.
  std::string dir = "/proc/" + h.pid_text() + "/";
  reset_selection();
  selection.flags = select_all_mask;
  auto collect_once = [&] {
    clear_records();
    collect_process_files(test_table, dir.c_str(), static_cast<int>(dir.size()), "h", 0, h.pid(), 1,
                          1, 0);
    size_t n = records_of(h.pid()).size();
    clear_records();
    return n;
  };
  // Three warm-up rounds: the first may leave a started but unlinked record
  // behind as the spare, which later rounds reuse, and the allocator's
  // caches of freed blocks (counted as in use) settle only after a round
  // more.
  EXPECT_GT(collect_once(), 300u);
  collect_once();
  collect_once();
  // A leak grows the heap in every round. The allocator may still move a
  // block between its caches and its bins once (seen: 240 bytes, now and
  // then, after other tests ran in the same process), so some round of six
  // must leave the heap exactly as the round before it left it.
  std::vector<size_t> heap = {mallinfo2().uordblks};
  bool steady = false;
  for (int round = 0; round < 6 && !steady; round++) {
    collect_once();
    heap.push_back(mallinfo2().uordblks);
    steady = heap[heap.size() - 1] == heap[heap.size() - 2];
  }
  EXPECT_TRUE(steady) << "heap in use after each round: " << testing::PrintToString(heap);
}

}  // namespace
}  // namespace vexa
