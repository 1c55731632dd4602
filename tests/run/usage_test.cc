/*
 * Checks the texts the program gives about itself: usage, help, field list, version and manual
 * page. The fixture replaces the global build_info with fixed values before each of its tests and
 * puts the real ones back afterwards, so that the standard error captured by scan can be compared
 * exactly with the golden files. The other tests call the column and blank-skipping helpers
 * directly, look at the real build values, and hold the manual page's tags against the scanner's
 * option_string.
 */
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/scan_capture.h"

using scan_test::scan;
using scan_test::scan_result;
using namespace vexa;

namespace {

std::string golden(const char* name) {
  std::ifstream in(std::string(VEXA_FIXTURES) + "/usage/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  // A file that can't be opened also reads as empty, so this reports it by name.
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// The build values the golden files were written for.
struct TestBuildInfo : testing::Test {
  build_info_texts saved;
  void SetUp() override {
    saved = build_info;
    // The null, empty, blank-only and blank-led values are part of the test: version.txt is the
    // text for just these.
    build_info = {"1.2.3", "/doc/vexa/", "  cfg x", "today",  "me",    "box",
                  "",      "cc",         "   ",     "-O2 -g", nullptr, "\tLinux"};
  }
  void TearDown() override {
    build_info = saved;
    // Options such as +fG stay set after a scan, so they are cleared for the tests that follow.
    scan_test::reset_scan_state();
  }
};

}  // namespace

using UsageText = TestBuildInfo;

TEST_F(UsageText, GoldenTexts) {
  const std::string bad = "vexa: illegal option character: j\n";
  const std::string usage = golden("usage_error.txt");
  const std::string help = golden("help.txt");
  const std::string fields = golden("fields.txt");
  const std::string version = golden("version.txt");
  // Usage lines alone are the error text without its hint.
  const std::string hint = "Use the ``-h'' option to get more help information.\n";
  // Cuts by length alone; the last check of this test joins the two again and so proves that the
  // golden text really ends in the hint.
  const std::string lines = usage.substr(0, usage.size() - hint.size());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // An error anywhere makes the status 1. The usage follows the diagnostic, but -h puts the full
  // help in its place, as in -h -j, and with an error -v prints no version. Several texts come in
  // the order help or usage, fields, version.
  const Case cases[] = {
      {{"-j"}, 1, bad + usage},
      {{"-h"}, 0, help},
      {{"-?"}, 0, help},
      {{"+f", "g", "-h"}, 0, golden("help_flags_by_name.txt")},
      {{"+fG", "-h"}, 0, golden("help_flags_hex.txt")},
      {{"-F?"}, 0, fields},
      {{"-F", "?"}, 0, fields},
      {{"-j", "-F?"}, 1, bad + usage + fields},
      {{"-v"}, 0, version},
      {{"-h", "-v"}, 0, help + version},
      {{"-j", "-v"}, 1, bad + usage},
      {{"-h", "-j"}, 1, bad + help},
      {{"-F?", "-v"}, 0, fields + version},
      // The long forms, as whole words only.
      {{"--help"}, 0, help},
      {{"--version"}, 0, version},
      {{"-n", "--help", "--version"}, 0, help + version},
      {{"--version", "-j"}, 1, bad + usage},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    scan_result r = scan(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.err, r.err);
  }
  EXPECT_EQ(lines + hint, usage);
}

TEST_F(UsageText, VersionBuilderAndHost) {
  struct Case {
    const char* builder;
    const char* host;
    const char* line;  // the "constructed ..." line, or "" for none
  };
  // A null, empty or blank-only value counts as missing and leading blanks are dropped, so " me"
  // without a host gives "constructed by: me". With both missing the whole line goes away.
  const Case cases[] = {
      {"me", "box", "    constructed by and on: me@box\n"},
      {" me", "", "    constructed by: me\n"},
      {nullptr, "box", "    constructed on: box\n"},
      {"", " ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    build_info.builder = c.builder;
    build_info.host = c.host;
    scan_result r = scan({"-v"});
    EXPECT_EQ(0, r.status);
    std::string want = golden("version.txt");
    // Only this line of the golden text is swapped for the row's own; replacing it with "" takes
    // out its newline too.
    size_t at = want.find("    constructed by and on: me@box\n");
    ASSERT_NE(std::string::npos, at);
    want.replace(at, strlen("    constructed by and on: me@box\n"), c.line);
    EXPECT_EQ(want, r.err);
  }
}

TEST(UsageHelpers, HelpColumnAndFirstNonblank) {
  struct Column {
    int column;
    const char* entry;
    int next;
    const char* out;
  };
  // Columns 1 and 2 are padded and lead to the next one; column 3 ends the line and leads back to
  // 1. The 27-character entry is cut to 23, which makes 25 with the two-blank indent. An empty or
  // null entry prints nothing and keeps the column.
  const Column columns[] = {
      {1, "-a x", 2, "  -a x                   "},
      {2, "-b y", 3, "  -b y                     "},
      {3, "-c z", 1, "  -c z\n"},
      {1, "123456789012345678901234567", 2, "  12345678901234567890123"},
      {2, "", 2, ""},
      {3, nullptr, 3, ""},
  };
  for (const Column& c : columns) {
    SCOPED_TRACE(c.out);
    testing::internal::CaptureStderr();
    int next = help_column(c.column, c.entry);
    EXPECT_EQ(c.out, testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.next, next);
  }
  EXPECT_EQ(nullptr, first_nonblank(nullptr));
  EXPECT_EQ(nullptr, first_nonblank(""));
  EXPECT_EQ(nullptr, first_nonblank(" \t "));
  const char* text = "  a b ";
  // The result points into the argument and is no copy, so the trailing blank stays.
  EXPECT_EQ(text + 2, first_nonblank(text));
}

TEST(UsageBuild, BuildInfoFromTheBuild) {
  // The build fills the revision from the project version and names the
  // compiler it used.
  EXPECT_NE(nullptr, first_nonblank(build_info.revision));
  EXPECT_NE(nullptr, first_nonblank(build_info.compiler));
  EXPECT_NE(nullptr, first_nonblank(build_info.date));
}

namespace {

// The tag lines of the manual page's entries (the line after each .TP).
std::vector<std::string> manual_tags() {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/vexa.1");
  std::vector<std::string> tags;
  std::string line;
  bool next_is_tag = false;
  while (std::getline(in, line)) {
    // Uses the flag set by the line before, so it must come ahead of the update; the other way
    // round .TP itself would be stored.
    if (next_is_tag) tags.push_back(line);
    next_is_tag = line == ".TP";
  }
  return tags;
}

}  // namespace

TEST(UsageManual, EveryOptionLetterHasAnEntry) {
  scan_test::scan({});
  std::vector<std::string> tags = manual_tags();
  // An unreadable page gives no tags, which stops the test here and not once per letter.
  ASSERT_GT(tags.size(), 30u);
  for (const char* p = option_string; *p; ++p) {
    if (*p == ':') continue;
    SCOPED_TRACE(std::string("letter ") + *p);
    bool found = false;
    for (const std::string& tag : tags) {
      for (const std::string& form : {std::string("\\-") + *p, std::string("+") + *p}) {
        for (size_t at = tag.find(form); at != std::string::npos; at = tag.find(form, at + 1)) {
          // The letter must stand alone: "+d" in "+dir" is followed by i and doesn't count, while
          // the end of the tag counts as a blank.
          char after = at + form.size() < tag.size() ? tag[at + form.size()] : ' ';
          if (!isalnum(static_cast<unsigned char>(after))) found = true;
        }
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(UsageManual, GroffReportsNothing) {
  if (system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff is not installed";
  // The page comes in on standard input, so the checkout's path needs no
  // quoting.
  std::string cmd = "groff -man -ww -z < '" + std::string(VEXA_SOURCE_DIR) + "/vexa.1' 2>&1";
  // -z suppresses the formatted page and 2>&1 sends the warnings into this pipe, so out holds
  // nothing but complaints.
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(0, pclose(p));
  EXPECT_EQ("", out);
}
