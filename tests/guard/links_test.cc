/*
 * Resolves paths through real symbolic links in a scratch directory and checks three things: the
 * text Readlink returns, whether it is the pointer that was passed in, and what was written to
 * standard error. The fixture builds the tree before a test and removes it afterwards; resolve()
 * wraps one call and releases its memory. Options live in the shared opt, so the fixture calls
 * reset_run() on both sides of a test.
 */
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"
#include "run/run.h"

namespace {

using vexa::opt;

class GuardLinks : public testing::Test {
 protected:
  // D/file, D/dir/, and links: rel -> file, abs -> D/dir, chain -> rel,
  // dir/up -> ../file, loop1 <-> loop2, big -> a 4090-byte relative text.
  void SetUp() override {
    vexa::reset_run();
    std::string tmpl_text = e2e::scratch_template("guard_links_XXXXXX");
    char* tmpl = tmpl_text.data();
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    char real[PATH_MAX];
    // The scratch path may itself run through a link. The expected texts are built from dir, so
    // dir has to be free of links or they would differ from the resolved ones.
    ASSERT_NE(nullptr, realpath(tmpl, real));
    dir = real;
    FILE* f = fopen((dir + "/file").c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    // Made before the links, because dir/up is created inside it.
    ASSERT_EQ(0, mkdir((dir + "/dir").c_str(), 0700));
    // The text of big fits in a link, but placed after dir and a slash it passes the 4096 bytes of
    // PATH_MAX.
    const std::pair<std::string, std::string> links[] = {
        {"rel", "file"},
        {"abs", dir + "/dir"},
        {"chain", "rel"},
        {"dir/up", "../file"},
        {"loop1", "loop2"},
        {"loop2", "loop1"},
        {"big", std::string(4090, 'b')},
    };
    for (const auto& [name, target] : links) {
      ASSERT_EQ(0, symlink(target.c_str(), (dir + "/" + name).c_str())) << name;
      made.push_back(dir + "/" + name);
    }
  }
  void TearDown() override {
    // Links go first, since rmdir() removes only empty directories and dir/up lies in one.
    for (const std::string& p : made) unlink(p.c_str());
    unlink((dir + "/file").c_str());
    rmdir((dir + "/dir").c_str());
    rmdir(dir.c_str());
    vexa::stop_child();
    vexa::reset_run();
  }

  // Resolves path; "" stands for none. Frees a new string.
  std::string resolve(const std::string& path, bool* same = nullptr) {
    // A private copy, so that its address can be compared with the result: an equal pointer means
    // the path came back unchanged.
    char* arg = strdup(path.c_str());
    char* got = vexa::Readlink(arg);
    std::string text = got ? got : "";
    if (same) *same = got == arg;
    // Freed only when it differs from arg, which is freed just below; otherwise the same block
    // would be freed twice.
    if (got && got != arg) free(got);
    free(arg);
    return text;
  }

  std::string dir;
  std::vector<std::string> made;
};

TEST_F(GuardLinks, ResolvesAbsoluteRelativeAndChainedLinks) {
  struct Case {
    std::string path, want;
    bool same;
  };
  // A relative target is put after the link's own directory and ".." is kept: dir/up gives
  // dir/../file. What follows a link is carried over even if it does not exist, so abs/missing
  // becomes dir/missing.
  const Case cases[] = {
      {dir + "/file", dir + "/file", true},
      {dir + "/dir/", dir + "/dir/", true},
      {dir + "/rel", dir + "/file", false},
      {dir + "/abs", dir + "/dir", false},
      {dir + "/abs/missing", dir + "/dir/missing", false},
      {dir + "/chain", dir + "/file", false},
      {dir + "/dir/up", dir + "/dir/../file", false},
      {dir + "/missing/rel", dir + "/missing/rel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    bool same = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.want, resolve(c.path, &same));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.same, same);
  }
}

TEST_F(GuardLinks, RelativePathsAndLinksInTheRootDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(dir.c_str()));
  EXPECT_EQ("file", resolve("rel"));
  EXPECT_EQ("dir/../file", resolve("dir/up"));
  // A failed EXPECT does not return, so the working directory is restored even when a comparison
  // above fails.
  ASSERT_EQ(0, chdir(cwd));

  // A relative link in / (merged /usr systems have /bin -> usr/bin).
  char text[PATH_MAX];
  // readlink() adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/bin", text, sizeof text - 1);
  if (n <= 0 || text[0] == '/') GTEST_SKIP() << "/bin is not a relative link";
  text[n] = '\0';
  // With the text usr/bin the result must be /usr/bin, with a single slash.
  EXPECT_EQ("/" + std::string(text), resolve("/bin"));
}

TEST_F(GuardLinks, FailuresNameTheFirstPath) {
  struct Case {
    std::string path, err;
  };
  const std::string overlong = "/" + std::string(5000, 'a');
  const Case cases[] = {
      {dir + "/loop1",
       "vexa: too many (> 20) symbolic links in readlink() path: " + dir + "/loop1\n"},
      {dir + "/big", "vexa: readlink() path too long: " + dir + "/big\n"},
      {overlong, "vexa: readlink() path too long: " + overlong + "\n"},
  };
  // The quiet option drops only the message; the result is null either way.
  for (bool quiet : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path.substr(0, 60) + (quiet ? " -w" : ""));
      opt.no_warnings = quiet;
      testing::internal::CaptureStderr();
      char* arg = strdup(c.path.c_str());
      EXPECT_EQ(nullptr, vexa::Readlink(arg));
      free(arg);
      EXPECT_EQ(quiet ? "" : c.err, testing::internal::GetCapturedStderr());
      // The next resolution starts afresh.
      EXPECT_EQ(dir + "/file", resolve(dir + "/chain"));
    }
  }
}

TEST_F(GuardLinks, AvoidBlockingLeavesPathUnchanged) {
  opt.avoid_blocking = true;
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-b -w" : "-b");
    opt.no_warnings = quiet;
    bool same = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dir + "/rel", resolve(dir + "/rel", &same));
    EXPECT_TRUE(same);
    EXPECT_EQ(quiet ? "" : "vexa: avoiding readlink(" + dir + "/rel): -b was specified.\n",
              testing::internal::GetCapturedStderr());
  }
  // The refused calls left no child process behind.
  EXPECT_EQ(0, vexa::guard_child_pid());
}

}  // namespace
