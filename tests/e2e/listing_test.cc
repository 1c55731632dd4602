// The whole listing against a quiescent helper process: every descriptor
// line agrees with what stat, readlink and fdinfo say, in column and field
// output.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// Given to both stat and readlink: stat follows the link to the open object itself, while readlink
// returns the kernel's text for it.
std::string proc_fd(pid_t pid, const std::string& fd) {
  return "/proc/" + std::to_string(pid) + "/fd/" + fd;
}

// The digit test drops "." and "..". The numbers stay text so that the set compares directly with
// the FD cells a test collects. A directory that can't be opened gives an empty set.
std::set<std::string> fd_entries(pid_t pid) {
  std::set<std::string> fds;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return fds;
  while (dirent* e = readdir(d))
    if (isdigit(static_cast<unsigned char>(e->d_name[0]))) fds.insert(e->d_name);
  closedir(d);
  return fds;
}

std::string link_text(const std::string& path) {
  char buf[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length. A failure
  // gives "", which matches neither branch of the NAME check.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

unsigned long long fdinfo_pos(pid_t pid, const std::string& fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string key;
  unsigned long long v = 0;
  // Reads word by word, so only the value right after the "pos:" label is taken; other labels and
  // values pass by as keys. Without a "pos:" the result is 0.
  while (in >> key)
    if (key == "pos:") in >> v;
  return v;
}

// The descriptor number of an FD cell ("3u" -> "3"), or "" for cwd, mem, ...
std::string fd_number(const std::string& cell) {
  // For "300uW" the scan stops at index 3 and gives "300", leaving out the access and lock
  // characters.
  size_t n = 0;
  while (n < cell.size() && isdigit(static_cast<unsigned char>(cell[n]))) n++;
  return cell.substr(0, n);
}

// The directory is built before each test body and outlives the helpers, which are locals of that
// body.
class ListingTest : public testing::Test {
 protected:
  e2e::tmpdir dir;
};

TEST_F(ListingTest, DescriptorLinesAgreeWithStatAndReadlink) {
  // The requested size and offset differ, 100 and 42, so an offset printed in place of a regular
  // file's size would fail the st_size check.
  e2e::helper h({"file,mode=rw,create,size=100,seek=42,path=" + dir.path("f"),
                 "file,mode=r,create,path=" + dir.path("ro"), "dir,path=" + dir.path(), "pipe",
                 "fifo,path=" + dir.path("fifo"), "eventfd", "dup2,to=300"});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result r = e2e::run_vexa({"-p", h.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(r.out), h.pid());
  std::set<std::string> listed;
  for (const e2e::row& row : rows) {
    std::string fd = fd_number(row.at("FD"));
    // Rows such as cwd or mem have no entry under /proc/PID/fd to compare with.
    if (fd.empty()) continue;
    SCOPED_TRACE(row.at("FD") + " " + row.at("NAME"));
    // insert reports a number already present, so a descriptor listed twice fails here; the set
    // comparison after the loop could not show it.
    EXPECT_TRUE(listed.insert(fd).second);
    std::string path = proc_fd(h.pid(), fd);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    std::string link = link_text(path);
    bool dev_node = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    // The eventfd's mode matches none of these tests, so its type stays null and the row must read
    // a_inode.
    const char* type = S_ISREG(st.st_mode)    ? "REG"
                       : S_ISDIR(st.st_mode)  ? "DIR"
                       : S_ISCHR(st.st_mode)  ? "CHR"
                       : S_ISFIFO(st.st_mode) ? "FIFO"
                                              : nullptr;
    if (type) {
      EXPECT_EQ(type, row.at("TYPE"));
      // A device node is shown by the device it stands for, not by the file system that holds the
      // node: /dev/null reads "1,3".
      dev_t dev = dev_node ? st.st_rdev : st.st_dev;
      EXPECT_EQ(std::to_string(major(dev)) + "," + std::to_string(minor(dev)), row.at("DEVICE"));
      EXPECT_EQ(std::to_string(st.st_ino), row.at("NODE"));
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        EXPECT_EQ(std::to_string(st.st_size), row.at("SIZE/OFF"));
      } else {
        // Pipes, FIFOs and character devices show an offset instead of a size, in decimal after
        // "0t"; an unmoved one reads "0t0".
        EXPECT_EQ("0t" + std::to_string(fdinfo_pos(h.pid(), fd)), row.at("SIZE/OFF"));
      }
    } else {
      EXPECT_EQ("a_inode", row.at("TYPE"));
    }
    // An absolute link is the expected name as it stands, which includes the FIFO made by path. An
    // unnamed pipe's link is "pipe:[inode]", of which NAME keeps only the word. Other link texts
    // are not compared.
    if (!link.empty() && link[0] == '/') {
      EXPECT_EQ(link, row.at("NAME"));
    } else if (link.rfind("pipe:", 0) == 0) {
      EXPECT_EQ("pipe", row.at("NAME"));
    }
  }
  // The loop checks only what was listed; this also catches a descriptor that vexa left out.
  EXPECT_EQ(fd_entries(h.pid()), listed);
  // The file opened read-write at offset 42 shows its access character.
  const e2e::item* f = h.find("file");
  ASSERT_NE(nullptr, f);
  bool seen = false;
  for (const e2e::row& row : rows)
    if (row.at("FD") == std::to_string(f->fd()) + "u") seen = true;
  EXPECT_TRUE(seen) << r.out;
}

TEST_F(ListingTest, ProcessesInPidOrderAndNoTidColumnWithoutTasks) {
  e2e::helper a({"pipe"});
  e2e::helper b({"threads,count=2"});
  ASSERT_TRUE(a.ok() && b.ok());
  std::string both = a.pid_text() + "," + b.pid_text();
  e2e::run_result r = e2e::run_vexa({"-p", both});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::string::npos, e2e::lines(r.out).at(0).find("TID"));
  pid_t last = 0;
  for (const e2e::row& row : e2e::parse_columns(r.out)) {
    pid_t pid = std::stoi(row.at("PID"));
    // Equal neighbours are allowed because one process has several rows.
    EXPECT_LE(last, pid);
    last = pid;
  }
  r = e2e::run_vexa({"-K", "-p", b.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<e2e::row> rows = e2e::parse_columns(r.out);
  std::set<std::string> tids;
  for (const e2e::row& row : rows) tids.insert(row.at("TID"));
  // A task's many rows collapse to one set entry, so the count is 1 however many rows it has.
  for (const std::string& t : b.find("threads")->all("tid")) EXPECT_EQ(1u, tids.count(t)) << t;
  EXPECT_EQ(1u, tids.count(""));  // the process's own entry
}

TEST_F(ListingTest, NoOptionsListsEveryProcessOnceWithoutTasks) {
  e2e::helper h({"threads,count=2", "pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result all = e2e::run_vexa({});
  ASSERT_EQ(0, all.status) << all.err;
  e2e::run_result one = e2e::run_vexa({"-p", h.pid_text()});
  std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(all.out), h.pid());
  EXPECT_EQ(e2e::rows_of(e2e::parse_columns(one.out), h.pid()).size(), rows.size());
  int task_rows = 0;
  for (const e2e::row& row : rows) {
    // Looked up with find because the column may be absent; an absent and an empty cell both mean
    // that the row is no task's.
    auto tid = row.find("TID");
    if (tid != row.end() && !tid->second.empty()) task_rows++;
  }
  EXPECT_EQ(0, task_rows) << "tasks are listed only with -K";
}

TEST_F(ListingTest, FieldOutput) {
  // The command name contains a blank, so the c field must carry the value to its end and not just
  // its first word.
  e2e::helper h({"file,mode=w,create,path=" + dir.path("w"), "comm,name=fld helper"});
  ASSERT_TRUE(h.ok()) << h.error();
  const e2e::item* file = h.find("file");
  ASSERT_NE(nullptr, file);

  e2e::run_result r = e2e::run_vexa({"-F", "pcfn", "-p", h.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<e2e::field_proc> procs = e2e::parse_fields(r.out);
  ASSERT_EQ(1u, procs.size());
  EXPECT_EQ(h.pid_text(), procs[0].get('p'));
  EXPECT_EQ("fld helper", procs[0].get('c'));
  std::set<std::string> fds;
  bool named = false;
  for (const e2e::field_file& f : procs[0].files) {
    EXPECT_EQ(2u, f.fields.size());  // f and n only
    fds.insert(f.get('f'));
    // Stays false when the descriptor is missing as well as when its name is wrong, so one check
    // covers both.
    if (f.get('f') == std::to_string(file->fd())) named = f.get('n') == dir.path("w");
  }
  EXPECT_TRUE(named) << r.out;
  // Checked in one direction only, since the listed set also holds entries without a number, such
  // as cwd.
  for (const std::string& fd : fd_entries(h.pid())) EXPECT_EQ(1u, fds.count(fd)) << fd;
  EXPECT_EQ(1u, fds.count("cwd"));

  // NUL terminators: each field ends in NUL, each set in NUL and newline.
  e2e::run_result z = e2e::run_vexa({"-F0", "-p", h.pid_text()});
  ASSERT_EQ(0, z.status) << z.err;
  EXPECT_EQ(0u, z.out.find("p" + h.pid_text() + std::string(1, '\0')));
  // Spans the border between two sets: the NUL of the last process field, the newline that closes
  // the process set, then the first file set. The NULs are built with a count because a plain
  // literal would end at them.
  EXPECT_NE(std::string::npos, z.out.find(std::string(1, '\0') + "\nfcwd" + std::string(1, '\0')));
  // The explicit length 2 keeps the leading NUL; without it the string would be empty.
  EXPECT_EQ(std::string("\0\n", 2), z.out.substr(z.out.size() - 2));

  // Default fields: every process field, and typed file fields.
  e2e::run_result d = e2e::run_vexa({"-F", "-p", h.pid_text()});
  ASSERT_EQ(0, d.status) << d.err;
  procs = e2e::parse_fields(d.out);
  ASSERT_EQ(1u, procs.size());
  for (char id : std::string("pgRcuL")) EXPECT_TRUE(procs[0].has(id)) << id;
  // The login of this test's user, who runs the helper.
  const passwd* pw = getpwuid(geteuid());
  // getpwuid gives null for a user without a password entry, and then there is no name to compare.
  if (pw) {
    EXPECT_EQ(pw->pw_name, procs[0].get('L'));
  }
  bool typed = false;
  for (const e2e::field_file& f : procs[0].files)
    if (f.get('f') == std::to_string(file->fd()))
      typed = f.get('t') == "REG" && f.get('a') == "w" && f.has('i') && f.has('s');
  EXPECT_TRUE(typed) << d.out;
}

TEST_F(ListingTest, LoginFieldOmittedForUidWithoutLogin) {
  if (!e2e::can_setuid()) GTEST_SKIP() << "needs root to start a helper as another user";
  e2e::run_options as;
  as.uid = 54321;  // no password entry
  e2e::helper h({"pipe"}, as);
  ASSERT_TRUE(h.ok()) << h.error();
  // L is asked for by name, so its absence below comes from the missing login and not from the
  // choice of fields.
  e2e::run_result r = e2e::run_vexa({"-w", "-F", "puL", "-p", h.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<e2e::field_proc> procs = e2e::parse_fields(r.out);
  ASSERT_EQ(1u, procs.size());
  EXPECT_EQ("54321", procs[0].get('u'));
  EXPECT_FALSE(procs[0].has('L'));
  // Column output shows the number instead.
  r = e2e::run_vexa({"-w", "-p", h.pid_text()});
  std::vector<e2e::row> rows = e2e::parse_columns(r.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ("54321", rows[0].at("USER"));
}

}  // namespace
