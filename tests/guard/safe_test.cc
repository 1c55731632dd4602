/*
 * Checks how arbitrary bytes are turned into printable text, either at full length or cut and
 * padded to a width. Output goes to a memory stream and is compared with literal results or with
 * an escape table kept here. The width function is held against both printers, so the three must
 * agree on how many columns an escape takes. Results depend on the process-wide character locale,
 * which the fixture sets back after each test.
 */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "guard/guard.h"

namespace {

// What fn writes to a stream.
std::string written(const std::function<void(FILE*)>& fn) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  fn(f);
  // Closing the stream brings buf and size up to date, so both are read only after it. The buffer
  // then belongs to the caller.
  fclose(f);
  std::string text(buf, size);
  free(buf);
  return text;
}

std::string safe(const char* text, int flags = 0) {
  return written([&](FILE* f) { vexa::safe_print(text, f, flags); });
}

std::string fixed(const char* text, int width, int flags = 0) {
  return written([&](FILE* f) { vexa::print_fixed(text, width, f, flags); });
}

// Runs each test in the given character-type locale and puts "C" back.
class SafeText : public testing::Test {
 protected:
  void TearDown() override { setlocale(LC_CTYPE, "C"); }
  void use_locale(const char* name) {
    if (setlocale(LC_CTYPE, name) == nullptr) GTEST_SKIP() << name << " locale missing";
  }
};

// The escape table, written out independently of the code under test.
std::string expected_escape(unsigned c) {
  // These come before the general control rule, which would otherwise turn 0x08 into ^H.
  switch (c) {
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0a: return "\\n";
    case 0x0c: return "\\f";
    case 0x0d: return "\\r";
    case 0xff: return "^?";
  }
  // Adding 0x40 gives the letter: 0x01 becomes ^A and 0x1f becomes ^_.
  if (c < 0x20) return std::string("^") + static_cast<char>(c + 0x40);
  if (c >= 0x20 && c <= 0x7e) return std::string(1, static_cast<char>(c));
  char buf[16];
  snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

TEST_F(SafeText, EveryByteFollowsTheEscapeTable) {
  for (const char* locale : {"C", "C.UTF-8"}) {
    use_locale(locale);
    // Starts at 1 because a zero byte would end the text.
    for (unsigned c = 1; c <= 0xff; ++c) {
      SCOPED_TRACE(std::string(locale) + " byte " + std::to_string(c));
      const std::string want = expected_escape(c);
      const char one[2] = {static_cast<char>(c), '\0'};
      // The frame shows that the neighbours survive. A single byte from 0x80 up followed by > is
      // no valid UTF-8 character, so one table serves both locales.
      const char framed[4] = {'<', static_cast<char>(c), '>', '\0'};
      const int width = static_cast<int>(want.size());
      EXPECT_EQ("<" + want + ">", safe(framed));
      EXPECT_EQ(width + 2, vexa::safe_width(framed, 0));
      EXPECT_EQ(want, fixed(one, width));
      EXPECT_EQ(want + "  ", fixed(one, width + 2));
      // An escape that does not fit is left out whole.
      if (width > 1) {
        // For a tab, written as two characters, width 1 gives one blank and not a lone backslash.
        EXPECT_EQ(std::string(width - 1, ' '), fixed(one, width - 1));
      }
      if (want.size() > 1) {
        int len = 0;
        EXPECT_EQ(want, vexa::escape_char(static_cast<int>(c), &len));
        EXPECT_EQ(width, len);
        // Where char is signed, bytes from 0x80 up arrive as negative numbers and must still give
        // the same escape.
        EXPECT_EQ(want, vexa::escape_char(static_cast<char>(c)));
      }
    }
  }
  // The blank is escaped only on request.
  EXPECT_EQ("\\x20", safe(" ", vexa::safe_blank));
  EXPECT_EQ(4, vexa::safe_width(" ", vexa::safe_blank));
  EXPECT_EQ("\\x20", fixed(" ", 4, vexa::safe_blank));
}

TEST_F(SafeText, SafePrintFlags) {
  using namespace vexa;
  struct Case {
    const char* text;
    int flags;
    const char* want;
  };
  // Trimming drops a newline only at the very end; one inside the text is still escaped. The
  // newline that safe_nl adds is written raw, after the closing quote. Null text counts as empty,
  // so its quotes and newline still appear.
  const Case cases[] = {
      {"a\tb", 0, "a\\tb"},
      {"a b", 0, "a b"},
      {"a b", safe_blank, "a\\x20b"},
      {"ab\n", 0, "ab\\n"},
      {"ab\n", safe_trim_nl, "ab"},
      {"a\nb\n", safe_trim_nl, "a\\nb"},
      {"a\nb", safe_trim_nl, "a\\nb"},
      {"\n", safe_trim_nl | safe_nl, "\n"},
      {"x", safe_quote, "\"x\""},
      {"x", safe_nl, "x\n"},
      {"x y\n", safe_quote | safe_nl | safe_blank | safe_trim_nl, "\"x\\x20y\"\n"},
      {nullptr, safe_quote | safe_nl, "\"\"\n"},
      {"", safe_quote, "\"\""},
      {nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, safe(c.text, c.flags));
  }
}

TEST_F(SafeText, PrintFixedCutsAndPads) {
  using namespace vexa;
  struct Case {
    const char* text;
    int width;
    int flags;
    const char* want;
  };
  // The width covers the text alone, not quotes or the added newline. In width 3, ab is followed
  // by an escape needing two columns, so one blank is written and the later cd is not pulled
  // forward. A negative width acts as zero.
  const Case cases[] = {
      {"ab\tcd", 5, 0, "ab\\tc"},
      {"ab\tcd", 3, 0, "ab "},
      {"ab\tcd", 4, 0, "ab\\t"},
      {"abc", 5, 0, "abc  "},
      {"abcdef", 3, 0, "abc"},
      {"a\x7f", 4, 0, "a   "},
      {"a\x7f", 5, 0, "a\\x7f"},
      {nullptr, 4, 0, "    "},
      {"abc", 0, 0, ""},
      {"abc", -3, safe_nl, "\n"},
      {"ab", 3, safe_quote, "\"ab \""},
      {"ab\n", 4, safe_trim_nl, "ab  "},
      {"ab\n", 4, 0, "ab\\n"},
      {"a b", 5, safe_blank, "a\\x20"},
      {"a b", 4, safe_blank, "a   "},
      {"a\x01", 3, safe_nl, "a^A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want) + " width " + std::to_string(c.width));
    EXPECT_EQ(c.want, fixed(c.text, c.width, c.flags));
  }
  // safe_width gives the width print_fixed would fill for the whole text.
  for (const Case& c : cases) {
    if (c.text == nullptr) continue;
    SCOPED_TRACE(c.text);
    int w = safe_width(c.text, c.flags);
    // Quotes and newline are masked out because safe_width does not count them: ab with safe_quote
    // measures 2.
    std::string whole = fixed(c.text, w, c.flags & ~safe_quote & ~safe_nl);
    EXPECT_EQ(static_cast<size_t>(w), whole.size());
    EXPECT_EQ(whole, safe(c.text, c.flags & ~safe_quote & ~safe_nl));
  }
  EXPECT_EQ(0, safe_width(nullptr, 0));
  EXPECT_EQ(0, safe_width("", 0));
}

TEST_F(SafeText, MultibyteCharactersInUtf8) {
  struct Case {
    const char* text;
    const char* utf8_safe;  // safe_print in C.UTF-8
    const char* bytes;      // safe_print in C, print_fixed in either
  };
  // In the invalid sequence only the bad byte is escaped, and the parenthesis after it is printed
  // as usual.
  const Case cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\\xc3\\xa9"},         // printable U+00E9
      {"\xe2\x82\xac!", "\xe2\x82\xac!", "\\xe2\\x82\\xac!"},  // printable U+20AC
      {"a\xc2\x85", "a\\xc2\\x85", "a\\xc2\\x85"},             // U+0085 is a control
      {"\xc3(", "\\xc3(", "\\xc3("},                           // invalid sequence
      {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},                // cut short
  };
  for (const char* locale : {"C.UTF-8", "C"}) {
    use_locale(locale);
    bool utf8 = std::string(locale) == "C.UTF-8";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(locale) + " " + c.bytes);
      EXPECT_EQ(utf8 ? c.utf8_safe : c.bytes, safe(c.text));
      int w = vexa::safe_width(c.text, 0);
      // The width counts the escaped form in both locales: the first case measures 11, three
      // letters and two escapes of four, although safe_print writes five bytes for it in UTF-8.
      EXPECT_EQ(std::string(c.bytes).size(), static_cast<size_t>(w));
      EXPECT_EQ(c.bytes, fixed(c.text, w));
    }
  }
}

}  // namespace
