// The access character of a descriptor against the mode the kernel gives
// its /proc link, for every access mode, O_PATH descriptors, pipe ends and
// sockets held by this test process.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

// The access character the link's owner bits stand for.
char link_access(int fd) {
  struct stat st;
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  // lstat reads the mode of the /proc link itself. stat would follow the link and give the mode of
  // the opened file, which says nothing about how the descriptor was opened. A failed call gives
  // '?', so it is not mistaken for 'u'.
  if (lstat(link.c_str(), &st) != 0) return '?';
  bool r = st.st_mode & S_IRUSR, w = st.st_mode & S_IWUSR;
  if (r && !w) return 'r';
  if (w && !r) return 'w';
  // Both bits and neither bit end here alike: a link of mode 0700 gives 'u', and so does one with
  // no owner bits.
  return 'u';
}

TEST(ProcAccess, AccessCharacterIsTheLinkMode) {
  e2e::tmpdir dir;
  std::string file = dir.write("f", "data");
  struct opened {
    const char* what;
    int fd;
  };
  std::vector<opened> fds;
  fds.push_back({"O_RDONLY", open(file.c_str(), O_RDONLY)});
  fds.push_back({"O_WRONLY|O_APPEND", open(file.c_str(), O_WRONLY | O_APPEND)});
  fds.push_back({"O_RDWR", open(file.c_str(), O_RDWR)});
  // O_WRONLY | O_RDWR is 1 | 2 = 3, which Linux accepts as a descriptor usable for neither reading
  // nor writing.
  fds.push_back({"access mode 3", open("/dev/null", O_WRONLY | O_RDWR)});
  fds.push_back({"O_PATH", open(file.c_str(), O_PATH)});
  fds.push_back({"O_PATH|O_RDWR", open(file.c_str(), O_PATH | O_RDWR)});
  fds.push_back({"O_PATH directory", open(dir.path().c_str(), O_PATH | O_DIRECTORY)});
  fds.push_back({"directory", open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)});
  int p[2], s[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, s));
  fds.push_back({"pipe read end", p[0]});
  fds.push_back({"pipe write end", p[1]});
  fds.push_back({"socket", s[0]});
  std::string list;
  for (const opened& o : fds) {
    ASSERT_GE(o.fd, 0) << o.what;
    list += (list.empty() ? "" : ",") + std::to_string(o.fd);
  }
  // The empty string stands for a run without an extra option and is not passed on as an argument.
  for (const char* extra : {"", "-o"}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> args = {"-a", "-p", std::to_string(getpid()), "-d", list, "-F", "fa"};
    if (*extra) args.push_back(extra);
    e2e::run_result r = e2e::run_vexa(args);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<e2e::field_proc> procs = e2e::parse_fields(r.out);
    ASSERT_EQ(1u, procs.size()) << r.out;
    for (const opened& o : fds) {
      SCOPED_TRACE(o.what);
      const e2e::field_file* found = nullptr;
      for (const e2e::field_file& f : procs[0].files)
        if (f.get('f') == std::to_string(o.fd)) found = &f;
      ASSERT_NE(nullptr, found) << r.out;
      EXPECT_EQ(std::string(1, link_access(o.fd)), found->get('a'));
    }
  }
  // The descriptors stay open until both runs are over, since link_access looks them up again for
  // each comparison.
  for (const opened& o : fds) close(o.fd);
  close(s[1]);
}

}  // namespace
