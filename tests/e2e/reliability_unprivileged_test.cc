// End to end: vexa run as nobody (through setpriv) over the whole machine.
// It lists what the kernel shows that user: every file of nobody's own
// processes, and for everyone else's the links it may not read, each with
// the reason as a name addition. Nothing it may not see leaks into the
// output, and the exit status follows what was found.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

constexpr int nobody = 65534;

// PIDs in /proc, without zombies (they hold no files).
std::set<std::string> proc_pids() {
  std::set<std::string> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
    char buf[1024] = "";
    size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
    if (f) fclose(f);
    const char* paren = strrchr(buf, ')');
    if (n > 0 && paren != nullptr && paren[1] == ' ' && paren[2] != 'Z') pids.insert(e->d_name);
  }
  if (d) closedir(d);
  return pids;
}

size_t fd_count(pid_t pid) {
  size_t n = 0;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

e2e::run_result as_nobody(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                e2e::reachable_by(e2e::vexa_path(), nobody)};
  a.insert(a.end(), args.begin(), args.end());
  return e2e::run_program("/usr/bin/setpriv", a);
}

class ReliabilityUnprivileged : public testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::can_setuid()) GTEST_SKIP() << "needs root that may change its user ID";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    ASSERT_EQ(0, mkdir(private_.path("secret-dir").c_str(), 0700));
    secret_ = private_.path("secret-dir/secret-file");
    root_ = std::make_unique<e2e::helper>(
        std::vector<std::string>{"file,mode=w,create,path=" + secret_, "tcp-listen", "unix-pair"});
    ASSERT_TRUE(root_->ok()) << root_->error();
    e2e::run_options o;
    o.uid = nobody;
    own_file_ = shared_.path("own");
    own_ = std::make_unique<e2e::helper>(
        std::vector<std::string>{"file,mode=rw,create,path=" + own_file_, "pipe", "unix-pair"}, o);
    ASSERT_TRUE(own_->ok()) << own_->error();
  }

  e2e::tmpdir private_{0700};
  e2e::tmpdir shared_{01777};
  std::string secret_, own_file_;
  std::unique_ptr<e2e::helper> root_, own_;
};

TEST_F(ReliabilityUnprivileged, WholeMachineShowsWhatTheKernelAllows) {
  std::set<std::string> before = proc_pids();
  e2e::run_result r = as_nobody({});
  std::set<std::string> after = proc_pids();
  ASSERT_EQ(0, r.status) << r.err.substr(0, 2000);
  EXPECT_EQ("", e2e::without_machine_notes(r.err));
  EXPECT_EQ(std::string::npos, r.out.find("secret")) << "a name nobody may not see was listed";
  std::vector<e2e::row> rows = e2e::parse_columns(r.out);
  EXPECT_EQ(e2e::lines(r.out).size() - 1, rows.size()) << "every line is a file line";

  // Every process that lived through the run is listed.
  std::set<std::string> listed;
  for (const e2e::row& row : rows) listed.insert(row.at("PID"));
  for (const std::string& pid : before)
    if (after.count(pid)) {
      EXPECT_TRUE(listed.count(pid)) << "process " << pid << " missing";
    }

  // nobody's own helper: every descriptor, with its real name.
  std::vector<e2e::row> own = e2e::rows_of(rows, own_->pid());
  size_t descriptors = 0;
  bool file = false;
  for (const e2e::row& row : own) {
    EXPECT_EQ("nobody", row.at("USER"));
    EXPECT_EQ(std::string::npos, row.at("NAME").find("Permission denied")) << row.at("NAME");
    descriptors += isdigit(static_cast<unsigned char>(row.at("FD")[0])) != 0;
    file |= row.at("NAME") == own_file_;
  }
  EXPECT_EQ(fd_count(own_->pid()), descriptors);
  EXPECT_TRUE(file);

  // root's helper: what cannot be read is shown with the reason.
  std::string base = "/proc/" + root_->pid_text();
  std::set<std::pair<std::string, std::string>> want = {
      {"cwd", base + "/cwd (readlink: Permission denied)"},
      {"rtd", base + "/root (readlink: Permission denied)"},
      {"txt", base + "/exe (readlink: Permission denied)"},
      {"NOFD", base + "/fd (opendir: Permission denied)"}};
  std::set<std::pair<std::string, std::string>> got;
  for (const e2e::row& row : e2e::rows_of(rows, root_->pid())) {
    EXPECT_EQ("root", row.at("USER"));
    got.emplace(row.at("FD"), row.at("NAME"));
  }
  EXPECT_EQ(want, got);

  // Field output carries the same: a process set for each, with the
  // reason in the name field.
  e2e::run_result f = as_nobody({"-F", "pfn"});
  ASSERT_EQ(0, f.status) << f.err.substr(0, 2000);
  EXPECT_EQ(std::string::npos, f.out.find("secret"));
  bool reason = false;
  for (const e2e::field_proc& p : e2e::parse_fields(f.out))
    if (p.get('p') == root_->pid_text())
      for (const e2e::field_file& ff : p.files)
        reason |= ff.get('f') == "NOFD" && ff.get('n') == base + "/fd (opendir: Permission denied)";
  EXPECT_TRUE(reason) << "no NOFD set for root's helper";
}

TEST_F(ReliabilityUnprivileged, SelectionsAndExitStatus) {
  // A process nobody may not read is still found, so selecting it succeeds
  // even where none of its descriptors can be seen; what has a final check
  // of its own (Internet files, named files) fails when only the unseen
  // part would have matched.
  struct Case {
    std::vector<std::string> args;
    int status;
    long rows;        // -1: not counted
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  const std::string root = root_->pid_text(), own = own_->pid_text();
  const Case cases[] = {
      {{"-p", root}, 0, 4, "", ""},
      {{"-a", "-p", own, "-d", "3"}, 0, 1, own_file_, ""},
      {{"-a", "-p", root, "-d", "3"}, 0, 0, "", ""},
      {{"-a", "-u", "nobody", "-p", own + "," + root}, 0, -1, own_file_, ""},
      {{"-U", "-a", "-p", own}, 0, 2, "", ""},
      {{"-U", "-a", "-p", root}, 0, 0, "", ""},
      {{"-V", "-i", "-a", "-p", root}, 1, 0, "vexa: no Internet files located\n", ""},
      {{"-V", "-i", "-a", "-p", own}, 1, 0, "vexa: no Internet files located\n", ""},
      {{secret_}, 1, 0, "", "vexa: status error on " + secret_ + ": Permission denied\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& a : c.args) text += a + " ";
    SCOPED_TRACE(text);
    e2e::run_result r = as_nobody(c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    std::vector<e2e::row> rows = e2e::parse_columns(r.out);
    if (c.rows >= 0) {
      EXPECT_EQ(static_cast<size_t>(c.rows), rows.size()) << r.out;
    }
    for (const e2e::row& row : e2e::rows_of(rows, root_->pid()))
      EXPECT_NE(std::string::npos, row.at("NAME").find("Permission denied")) << row.at("NAME");
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("secret")) << r.out;
  }
}

}  // namespace
