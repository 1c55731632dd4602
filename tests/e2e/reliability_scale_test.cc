// End to end: listings at scale. One process holds as many descriptors as
// its limit allows (numbers from 10000 up print as an asterisk and the last
// three digits), another a thousand sockets, a hundred more processes a few
// dozen descriptors each. vexa must list every one of them, and its peak
// memory must grow with the records it lists, not faster. The full-size
// run (200,000 descriptors and more) is tests/e2e/scale/run.sh.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

std::vector<int> open_fds(pid_t pid) {
  std::vector<int> fds;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') fds.push_back(atoi(e->d_name));
  if (d) closedir(d);
  return fds;
}

// The descriptor text of fd as the FD column starts it.
std::string fd_text(int fd) {
  char buf[16];
  if (fd < 10000)
    snprintf(buf, sizeof buf, "%d", fd);
  else
    snprintf(buf, sizeof buf, "*%03d", fd % 1000);
  return buf;
}

struct measured {
  int status = -1;
  long peak_kb = -1;  // the child's peak resident set
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "r");
  char buf[65536];
  for (size_t n; f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  if (f != nullptr) fclose(f);
  return s;
}

// Runs vexa through vexa_measure, which reports its status and peak
// memory; a child of this test process would count the test's own memory.
measured run_measured(const std::vector<std::string>& args) {
  e2e::tmpdir dir;
  std::vector<std::string> a = {dir.path("out"), dir.path("err"), "--", e2e::vexa_path()};
  a.insert(a.end(), args.begin(), args.end());
  e2e::run_options o;
  o.timeout_seconds = 120;
  e2e::run_result r = e2e::run_program(VEXA_MEASURE, a, o);
  measured m;
  if (sscanf(r.out.c_str(), "status=%d peak_kb=%ld", &m.status, &m.peak_kb) != 2)
    ADD_FAILURE() << "vexa_measure: " << r.out << r.err;
  m.out = slurp(dir.path("out"));
  m.err = slurp(dir.path("err"));
  return m;
}

TEST(ReliabilityScale, EveryDescriptorOfManyProcessesIsListed) {
  e2e::helper full({"dups,fill"});
  ASSERT_TRUE(full.ok()) << full.error();
  e2e::helper sockets({"500*unix-pair"});
  ASSERT_TRUE(sockets.ok()) << sockets.error();
  e2e::helper parent({"dups,count=40", "100*fork"});
  ASSERT_TRUE(parent.ok()) << parent.error();

  std::vector<pid_t> pids = {full.pid(), sockets.pid(), parent.pid()};
  for (const e2e::item& it : parent.items())
    if (it.kind == "fork") pids.push_back(std::stoi(it.get("pid")));
  ASSERT_EQ(103u, pids.size());
  std::string list;
  std::map<pid_t, std::vector<int>> want;
  size_t total = 0;
  for (pid_t pid : pids) {
    list += (list.empty() ? "" : ",") + std::to_string(pid);
    want[pid] = open_fds(pid);
    total += want[pid].size();
  }
  rlimit lim;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  EXPECT_EQ(lim.rlim_max, want[full.pid()].size() + 0) << "the helper fills its descriptor table";

  measured m = run_measured({"-p", list});
  ASSERT_EQ(0, m.status) << m.err.substr(0, 2000);
  std::vector<e2e::row> rows = e2e::parse_columns(m.out);
  std::map<pid_t, std::multiset<std::string>> seen;
  for (const e2e::row& r : rows) {
    const std::string& fd = r.at("FD");
    if (!fd.empty() && (isdigit(static_cast<unsigned char>(fd[0])) || fd[0] == '*'))
      seen[std::stoi(r.at("PID"))].insert(fd.substr(0, fd.find_first_not_of("*0123456789")));
  }
  size_t listed = 0;
  for (pid_t pid : pids) {
    SCOPED_TRACE(pid);
    std::multiset<std::string> expect;
    for (int fd : want[pid]) expect.insert(fd_text(fd));
    EXPECT_EQ(expect, seen[pid]);
    listed += seen[pid].size();
  }
  size_t sockets_listed = 0;
  for (const e2e::row& r : e2e::rows_of(rows, sockets.pid()))
    sockets_listed += r.at("TYPE") == "unix";
  EXPECT_EQ(1000u, sockets_listed);
  printf("scale: %zu descriptors of %zu processes listed in %zu lines, peak %ld KiB\n", listed,
         pids.size(), rows.size(), m.peak_kb);
  RecordProperty("descriptors", static_cast<int>(listed));
  RecordProperty("peak_kib", static_cast<int>(m.peak_kb));
  EXPECT_EQ(total, listed);
}

TEST(ReliabilityScale, PeakMemoryGrowsWithTheRecordsListed) {
  // Processes holding 2,500, 5,000, 10,000 and 19,000 descriptors, each
  // listed alone.
  std::vector<std::pair<size_t, long>> points;
  for (int count : {2500, 5000, 10000, 19000}) {
    e2e::helper h({"dups,count=" + std::to_string(count)});
    ASSERT_TRUE(h.ok()) << h.error();
    measured m = run_measured({"-p", h.pid_text()});
    ASSERT_EQ(0, m.status) << m.err.substr(0, 2000);
    points.emplace_back(e2e::lines(m.out).size() - 1, m.peak_kb);
    printf("scale: %zu records listed, peak %ld KiB\n", points.back().first, m.peak_kb);
    EXPECT_LT(static_cast<size_t>(count), points.back().first);
  }
  // Growth per record between the smallest and each larger listing: a
  // record with its name takes a few hundred bytes, so 2 KiB per record
  // allows for allocator slack and table growth but not for growth that
  // outruns the records. Sanitizer builds keep freed memory back and pad
  // every block, so there only the figures are shown.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak memory is not representative under AddressSanitizer";
#endif
  for (size_t i = 1; i < points.size(); ++i) {
    double per_record = static_cast<double>(points[i].second - points[0].second) * 1024 /
                        static_cast<double>(points[i].first - points[0].first);
    EXPECT_LT(per_record, 2048) << points[i].first << " records";
  }
}

}  // namespace
