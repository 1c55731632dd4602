#include <string>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {
namespace {

std::string escaped(const std::string& bytes) {
  json_buffer b = {nullptr, 0, 0};
  json_append_string(&b, bytes.data(), bytes.size());
  std::string s(b.text, b.len);
  free(b.text);
  return s;
}

// What JSON requires escaped is escaped, valid UTF-8 passes as it is, and
// each byte of anything else becomes \udcXX.
TEST(JsonEscape, StringsAreValidJsonForEveryByte) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "/tmp/a b", "\"/tmp/a b\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"other controls", std::string("\x01\x1b\x1f\x7f", 4), "\"\\u0001\\u001b\\u001f\\u007f\""},
      {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"two-byte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"lone 0xff",
       "a\xff"
       "b",
       "\"a\\udcffb\""},
      {"lone continuation", "\x80", "\"\\udc80\""},
      {"cut sequence", "\xe2\x82", "\"\\udce2\\udc82\""},
      {"cut before ASCII", "\xc3(", "\"\\udcc3(\""},
      {"overlong slash", "\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"overlong three-byte", "\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},
      {"0xf5 lead", "\xf5\x80\x80\x80", "\"\\udcf5\\udc80\\udc80\\udc80\""},
      {"valid after invalid", "\xff\xc3\xa9", "\"\\udcff\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.want, escaped(c.bytes));
  }
}

TEST(JsonEscape, LongTextGrowsTheBuffer) {
  std::string bytes(100000, '\x01');
  std::string s = escaped(bytes);
  ASSERT_EQ(2 + 6 * bytes.size(), s.size());
  EXPECT_EQ("\"\\u0001", s.substr(0, 7));
  EXPECT_EQ("\\u0001\"", s.substr(s.size() - 7));
}

}  // namespace
}  // namespace vexa
