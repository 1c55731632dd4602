// Safe text printing: every byte that the character-type locale does not
// call printable reaches the output as a short visible escape, written byte
// by byte through the stream's own buffering.
#include <ctype.h>
#include <langinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "guard/guard.h"

namespace vexa {

namespace {

bool printable(unsigned char c, int flags) {
  if (c == ' ' && (flags & safe_blank)) return false;
  return isprint(c) != 0;
}

// Columns an escape takes: 2 below 0x20 and for 0xff, else 4.
int escape_width(unsigned char c) { return c < 0x20 || c == 0xff ? 2 : 4; }

// Bidirectional controls and the invisible marks that steer them: the
// locale calls them printable, but on a terminal they reorder or hide the
// text around them (a name can show as "exe.png" while it ends in "gnp"),
// so they are escaped like non-printable characters.
bool bidi_control(wchar_t wc) {
  return (wc >= 0x202a && wc <= 0x202e) || (wc >= 0x2066 && wc <= 0x2069) || wc == 0x200e ||
         wc == 0x200f || wc == 0x061c;
}

bool final_newline(const unsigned char* p, int flags) {
  return (flags & safe_trim_nl) && p[0] == '\n' && p[1] == '\0';
}

}  // namespace

const char* escape_char(int byte, int* len) {
  thread_local char buf[8];
  unsigned char c = static_cast<unsigned char>(byte);
  const char* text = buf;
  switch (c) {
    case '\b': text = "\\b"; break;
    case '\t': text = "\\t"; break;
    case '\n': text = "\\n"; break;
    case '\f': text = "\\f"; break;
    case '\r': text = "\\r"; break;
    case 0xff: text = "^?"; break;
    default:
      if (c < 0x20)
        snprintf(buf, sizeof buf, "^%c", c + 0x40);
      else
        snprintf(buf, sizeof buf, "\\x%02x", c);
  }
  if (len != nullptr) *len = escape_width(c);
  return text;
}

void safe_print(const char* text, FILE* out, int flags) {
  if (flags & safe_quote) putc('"', out);
  if (text != nullptr) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    bool multibyte = MB_CUR_MAX > 1;
    if (multibyte) mblen(nullptr, 0);
    // In UTF-8 a byte below 0x80 is a character of its own: no conversion.
    bool utf8 = multibyte && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    while (*p != '\0') {
      if (multibyte && !(utf8 && *p < 0x80)) {
        int n = mblen(reinterpret_cast<const char*>(p), left);
        if (n >= 2) {
          wchar_t wc;
          mbtowc(nullptr, nullptr, 0);
          int used = mbtowc(&wc, reinterpret_cast<const char*>(p), left);
          if (used == n && iswprint(static_cast<wint_t>(wc)) && !bidi_control(wc)) {
            fwrite(p, 1, static_cast<size_t>(n), out);
          } else {
            for (int i = 0; i < n; ++i) fputs(escape_char(p[i], nullptr), out);
          }
          p += n;
          left -= static_cast<size_t>(n);
          continue;
        }
        if (n < 0) mblen(nullptr, 0);  // an invalid sequence: start afresh
      }
      if (printable(*p, flags))
        putc(*p, out);
      else if (final_newline(p, flags))
        break;
      else
        fputs(escape_char(*p, nullptr), out);
      ++p;
      --left;
    }
  }
  if (flags & safe_quote) putc('"', out);
  if (flags & safe_nl) putc('\n', out);
}

int safe_width(const char* text, int flags) {
  if (text == nullptr) return 0;
  int width = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
    if (printable(*p, flags))
      width += 1;
    else if (final_newline(p, flags))
      break;  // print_fixed stops there too
    else
      width += escape_width(*p);
  }
  return width;
}

void print_fixed(const char* text, int width, FILE* out, int flags) {
  if (flags & safe_quote) putc('"', out);
  if (width >= 1) {
    int used = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    for (; *p != '\0' && used < width; ++p) {
      if (printable(*p, flags)) {
        putc(*p, out);
        ++used;
        continue;
      }
      if (final_newline(p, flags)) break;
      int len;
      const char* escape = escape_char(*p, &len);
      if (len > width - used) break;
      fputs(escape, out);
      used += len;
    }
    for (; used < width; ++used) putc(' ', out);
  }
  if (flags & safe_quote) putc('"', out);
  if (flags & safe_nl) putc('\n', out);
}

}  // namespace vexa
