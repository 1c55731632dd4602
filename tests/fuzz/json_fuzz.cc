// Escapes arbitrary bytes as a JSON string and reads the result back: it
// must be one JSON string of UTF-8 text without raw control bytes, and its
// escapes (\udcXX for bytes outside UTF-8) must give the input back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  abort();
}

// Appends the UTF-8 form of a code point.
void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Reads one UTF-8 character at s[*i] (its code point), aborting on any
// sequence that is not the shortest form of a scalar value.
unsigned read_utf8(const std::string& s, size_t* i) {
  auto c = static_cast<unsigned char>(s[*i]);
  int n = c < 0x80 ? 0 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : -1;
  if (n < 0 || c > 0xf4) abort();
  unsigned cp = n == 0 ? c : c & (0x3f >> n);
  for (int k = 1; k <= n; k++) {
    if (*i + k >= s.size()) abort();
    auto d = static_cast<unsigned char>(s[*i + k]);
    if ((d & 0xc0) != 0x80) abort();
    cp = cp << 6 | (d & 0x3f);
  }
  static const unsigned least[] = {0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) abort();
  *i += static_cast<size_t>(n) + 1;
  return cp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::json_buffer b = {nullptr, 0, 0};
  vexa::json_append_string(&b, reinterpret_cast<const char*>(data), size);
  std::string s(b.text, b.len);
  free(b.text);
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') abort();
  std::string back;
  size_t i = 1;
  while (i < s.size() - 1) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') abort();
    if (c != '\\') {
      put_utf8(back, read_utf8(s, &i));
      continue;
    }
    if (i + 1 >= s.size() - 1) abort();
    char e = s[i + 1];
    const char* simple = strchr("\"\\/bfnrt", e);
    if (e && simple) {
      static const char values[] = "\"\\/\b\f\n\r\t";
      back += values[simple - "\"\\/bfnrt"];
      i += 2;
      continue;
    }
    if (e != 'u' || i + 6 > s.size() - 1) abort();
    unsigned cp = 0;
    for (int k = 2; k < 6; k++) cp = cp << 4 | static_cast<unsigned>(hex_value(s[i + k]));
    i += 6;
    if (cp >= 0xdc80 && cp <= 0xdcff)
      back += static_cast<char>(cp - 0xdc00);  // a byte outside UTF-8
    else if (cp < 0xd800 || cp > 0xdfff)
      put_utf8(back, cp);
    else
      abort();
  }
  if (back.size() != size || (size > 0 && memcmp(back.data(), data, size) != 0)) abort();
  return 0;
}
