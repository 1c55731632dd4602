// The /proc text tools: field splitting, path building, stream buffers,
// numeric entries and link texts.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"

namespace vexa {
namespace {

std::vector<std::string> split(const char* line, const char* extra, std::vector<int> exempt) {
  std::string copy = line;
  // split_fields takes a writable line, so the literal is copied and given its own terminator.
  std::vector<char> buf(copy.begin(), copy.end());
  buf.push_back('\0');
  char** fields = nullptr;
  int n = split_fields(buf.data(), extra, exempt.empty() ? nullptr : exempt.data(),
                       static_cast<int>(exempt.size()), &fields);
  // The fields are copied into strings while buf still exists. The pointer table is not freed
  // here, as later calls go on using it.
  return std::vector<std::string>(fields, fields + n);
}

TEST(SplitFields, SeparatorsAndExemptField) {
  struct Case {
    const char* line;
    const char* extra;
    std::vector<int> exempt;
    std::vector<std::string> want;
  };
  // Blanks and tabs in a row count as one separator, but two extra separators enclose an empty
  // field. A newline ends the line, so text after it is ignored. Exempt fields are counted from
  // zero after splitting: the colon in 08:02 makes two fields, which puts the path at 6.
  const Case cases[] = {
      {"a b\tc\n", nullptr, {}, {"a", "b", "c"}},
      {"   \n", nullptr, {}, {}},
      {"\na b", nullptr, {}, {}},
      {"", nullptr, {}, {}},
      {"x  ", nullptr, {}, {"x"}},
      {"a::b", ":", {}, {"a", "", "b"}},
      {"a: :b", ":", {}, {"a", "", "b"}},
      {"08:01 1234", ":", {}, {"08", "01", "1234"}},
      {"a:b c", nullptr, {}, {"a:b", "c"}},
      // A map line whose path holds a blank and a colon.
      {"0-1 r-xp 0 08:02 7 /usr/bin/my prog:x\n",
       ":",
       {6},
       {"0-1", "r-xp", "0", "08", "02", "7", "/usr/bin/my prog:x"}},
      // The exempt field still ends at a tab.
      {"a b:c d\te", ":", {1}, {"a", "b:c d", "e"}},
      {"1: POSIX ADVISORY WRITE 1234 08:01:5678 0 EOF\n",
       ":",
       {},
       {"1", "POSIX", "ADVISORY", "WRITE", "1234", "08", "01", "5678", "0", "EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.want, split(c.line, c.extra, c.exempt));
  }
}

TEST(SplitFields, TableGrowsPastThirtyTwo) {
  std::string line;
  std::vector<std::string> want;
  // Seventy fields go past 64 as well as 32. The separator after the last one must not add an
  // empty field.
  for (int i = 0; i < 70; i++) {
    want.push_back("f" + std::to_string(i));
    line += want.back() + (i % 2 ? "\t" : " ");
  }
  EXPECT_EQ(want, split(line.c_str(), nullptr, {}));
  // A short line afterwards still works with the grown table.
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), split("x y", nullptr, {}));
}

TEST(ProcBuildPath, GrowsExactlyAndReusesBuffer) {
  path_buffer b = {static_cast<char*>(malloc(8)), 8};
  // Eleven characters and the terminator need 12 bytes, so the 8-byte buffer has to grow. The
  // return value leaves the terminator out, while b.size includes it.
  EXPECT_EQ(11, build_path("/proc/", 6, &b, "locks"));
  EXPECT_STREQ("/proc/locks", b.text);
  EXPECT_EQ(12, b.size);
  char* kept = b.text;
  // Only the first prefix_len bytes of the prefix count.
  EXPECT_EQ(9, build_path("/proc/123/fd", 6, &b, "net"));
  EXPECT_STREQ("/proc/net", b.text);
  // Nine characters fit into the 12 bytes, so neither the address nor the size may change.
  EXPECT_EQ(kept, b.text);
  EXPECT_EQ(12, b.size);
  // Appending to the buffer's own text (a directory prefix kept in it).
  EXPECT_EQ(10, build_path(b.text, 6, &b, "self"));
  EXPECT_STREQ("/proc/self", b.text);
  // The hardest case: the prefix lies in the buffer that must grow, to 23 characters and a
  // terminator. The old text has to be carried over before its memory goes away.
  EXPECT_EQ(23, build_path(b.text, 10, &b, "/fdinfo/12345"));
  EXPECT_STREQ("/proc/self/fdinfo/12345", b.text);
  EXPECT_EQ(24, b.size);
  path_buffer empty = {nullptr, 0};
  // A null tail adds nothing, and an empty buffer is allocated on first use.
  EXPECT_EQ(5, build_path("/proc", 5, &empty, nullptr));
  EXPECT_STREQ("/proc", empty.text);
  free(b.text);
  free(empty.text);
}

TEST(ProcParseDigits, NumericNames) {
  struct Case {
    const char* text;
    bool numeric;
    int32_t value;
    int digits;
  };
  // Empty text counts as numeric with no digits, so callers have to look at the digit count to
  // tell it from zero. Leading zeros are counted: 007 has the value 7 and three digits.
  const Case cases[] = {
      {"1234", true, 1234, 4}, {"12a", false, 0, 0}, {"self", false, 0, 0},
      {"", true, 0, 0},        {"007", true, 7, 3},  {"-1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Odd starting values show that both results are written on failure too, as zeros.
    int32_t value = -5;
    int digits = -5;
    EXPECT_EQ(c.numeric, parse_digits(c.text, &value, &digits));
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.digits, digits);
  }
}

TEST(ProcReadLinkText, KindRestAndPaths) {
  e2e::tmpdir dir;
  std::string exact(99, 'p');
  exact[0] = '/';
  struct Case {
    std::string target;
    int want;
    std::string text;
    const char* rest;  // none expected when null
  };
  // The result is the length of the text left in buf. A text that does not start with a slash is
  // cut at the colon, so socket:[4711] gives 6; a path keeps its colons.
  const Case cases[] = {
      {"socket:[4711]", 6, "socket", "[4711]"},
      {"anon_inode:[eventfd]", 10, "anon_inode", "[eventfd]"},
      {"/tmp/a:b c", 10, "/tmp/a:b c", nullptr},
      {"pipe", 4, "pipe", nullptr},
      {"rel:", 3, "rel", ""},
      {exact, 99, exact, nullptr},  // exactly buffer length - 1
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string link = dir.path("l" + std::to_string(i++));
    ASSERT_EQ(0, symlink(c.target.c_str(), link.c_str()));
    char buf[100];
    // Starts as a non-null pointer, so the test notices if a text without a rest fails to set it
    // to null.
    char* rest = reinterpret_cast<char*>(1);
    EXPECT_EQ(c.want, read_link_text(link.c_str(), buf, sizeof buf, &rest));
    EXPECT_EQ(c.text, buf);
    if (c.rest)
      EXPECT_STREQ(c.rest, rest);
    else
      EXPECT_EQ(nullptr, rest);
  }
  // One byte too long for the buffer, and a missing link.
  std::string link = dir.path("long");
  // A hundred bytes leave no room for the terminator in buf, and the call must fail instead of
  // returning a shortened text.
  ASSERT_EQ(0, symlink((exact + "q").c_str(), link.c_str()));
  char buf[100];
  EXPECT_EQ(-1, read_link_text(link.c_str(), buf, sizeof buf, nullptr));
  errno = 0;
  EXPECT_EQ(-1, read_link_text(dir.path("none").c_str(), buf, sizeof buf, nullptr));
  EXPECT_EQ(ENOENT, errno);
}

TEST(ProcOpenProcStream, ReusesBufferAndReports) {
  stream_buffer sb = {nullptr, 0};
  FILE* f = open_proc_stream("/proc/self/stat", "r", &sb, false);
  ASSERT_NE(nullptr, f);
  char line[4096];
  EXPECT_NE(nullptr, fgets(line, sizeof line, f));
  fclose(f);
  // The buffer outlives the stream that used it. It is freed only at the end, once the streams are
  // closed.
  char* kept = sb.buf;
  EXPECT_EQ(sysconf(_SC_PAGESIZE), sb.size);
  f = open_proc_stream("/proc/self/status", "r", &sb, false);
  ASSERT_NE(nullptr, f);
  EXPECT_NE(nullptr, fgets(line, sizeof line, f));
  fclose(f);
  EXPECT_EQ(kept, sb.buf);
  errno = 0;
  EXPECT_EQ(nullptr, open_proc_stream("/proc/self/nonesuch", "r", &sb, false));
  EXPECT_EQ(ENOENT, errno);
  // The last argument makes a failed open fatal. EXPECT_EXIT runs the call in a child process, so
  // the exit does not end the test program.
  EXPECT_EXIT(open_proc_stream("/proc/self/nonesuch", "r", &sb, true), testing::ExitedWithCode(1),
              "can't fopen\\(/proc/self/nonesuch, \"r\"\\): No such file");
  free(sb.buf);
}

}  // namespace
}  // namespace vexa
