// Safe text printing: every byte that the character-type locale does not
// call printable reaches the output as a short visible escape. The text is
// composed in a buffer and written with one call.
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

// A thread's own print buffer, released when the thread ends (a thread
// such as the one compiling a -c expression ends before the run does).
struct owned_text {
  text_buffer b = {nullptr, 0, 0};
  ~owned_text() { free(b.text); }
};

// Each thread's own buffers of the safe printers, since workers print
// their diagnostics at once: escape_char's text and the texts of
// safe_print and print_fixed.
struct safe_buffers {
  char escape[8];
  owned_text print_text;
  owned_text fixed_text;
};
thread_local safe_buffers safe_bufs;

void append_escape(text_buffer* out, unsigned char c) {
  const char* e = escape_char(c, nullptr);
  text_append(out, e, strlen(e));
}

}  // namespace

const char* escape_char(int byte, int* len) {
  char(&buf)[8] = safe_bufs.escape;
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

void text_append(text_buffer* b, const char* text, size_t len) {
  if (b->fixed) {
    if (b->size == 0) return;
    size_t room = b->size - 1 - b->len;
    if (len > room) len = room;
    memcpy(b->text + b->len, text, len);
    b->len += len;
    b->text[b->len] = '\0';
    return;
  }
  grow_buffer(b->text, b->size, b->len + len + 1, 4096, [](size_t size, size_t) {
    no_space("%s: no space (%d) for output text\n", progname, static_cast<int>(size));
  });
  memcpy(b->text + b->len, text, len);
  b->len += len;
  b->text[b->len] = '\0';
}

void text_append_char(text_buffer* b, char c) {
  if (b->len + 1 < b->size) {
    b->text[b->len++] = c;
    b->text[b->len] = '\0';
    return;
  }
  text_append(b, &c, 1);
}

void safe_append(text_buffer* out, const char* text, int flags) {
  if (flags & safe_quote) text_append_char(out, '"');
  if (text != nullptr) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    bool multibyte = MB_CUR_MAX > 1;
    // The conversions keep their state here, not in the C library's one
    // static state, so that several threads may escape texts at once.
    mbstate_t state = {};
    // In UTF-8 a byte below 0x80 is a character of its own: no conversion.
    bool utf8 = multibyte && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    while (*p != '\0') {
      if (multibyte && !(utf8 && *p < 0x80)) {
        size_t r = mbrlen(reinterpret_cast<const char*>(p), left, &state);
        int n = r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)
                    ? -1
                    : static_cast<int>(r);
        if (n >= 2) {
          wchar_t wc;
          mbstate_t fresh = {};
          size_t done = mbrtowc(&wc, reinterpret_cast<const char*>(p), left, &fresh);
          int used = done == static_cast<size_t>(-1) || done == static_cast<size_t>(-2)
                         ? -1
                         : static_cast<int>(done);
          if (used == n && iswprint(static_cast<wint_t>(wc)) && !bidi_control(wc)) {
            text_append(out, reinterpret_cast<const char*>(p), static_cast<size_t>(n));
          } else {
            for (int i = 0; i < n; ++i) append_escape(out, p[i]);
          }
          p += n;
          left -= static_cast<size_t>(n);
          continue;
        }
        if (n < 0) state = mbstate_t{};  // an invalid sequence: start afresh
      }
      if (printable(*p, flags)) {
        // A run of plain bytes goes in at once (where such a byte is a
        // character of its own).
        const unsigned char* run = p++;
        if (!multibyte || utf8)
          while (*p != '\0' && *p < 0x80 && printable(*p, flags)) ++p;
        text_append(out, reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        left -= static_cast<size_t>(p - run);
        continue;
      }
      if (final_newline(p, flags)) break;
      append_escape(out, *p);
      ++p;
      --left;
    }
  }
  if (flags & safe_quote) text_append_char(out, '"');
  if (flags & safe_nl) text_append_char(out, '\n');
}

void safe_print(const char* text, FILE* out, int flags) {
  text_buffer& b = safe_bufs.print_text.b;
  b.len = 0;
  safe_append(&b, text, flags);
  fwrite(b.text, 1, b.len, out);
}

void safe_print_fixed(const char* text, FILE* out, int flags) {
  // A name of 4096 bytes escapes to at most four bytes each, with room for
  // quotes and the newline.
  char storage[4 * 4096 + 16];
  text_buffer b = {storage, 0, sizeof storage, true};
  storage[0] = '\0';
  safe_append(&b, text, flags);
  fwrite(b.text, 1, b.len, out);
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

void fixed_append(text_buffer* out, const char* text, int width, int flags) {
  if (flags & safe_quote) text_append_char(out, '"');
  if (width >= 1) {
    int used = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
    for (; *p != '\0' && used < width; ++p) {
      if (printable(*p, flags)) {
        text_append_char(out, static_cast<char>(*p));
        ++used;
        continue;
      }
      if (final_newline(p, flags)) break;
      int len;
      const char* escape = escape_char(*p, &len);
      if (len > width - used) break;
      text_append(out, escape, strlen(escape));
      used += len;
    }
    for (; used < width; ++used) text_append_char(out, ' ');
  }
  if (flags & safe_quote) text_append_char(out, '"');
  if (flags & safe_nl) text_append_char(out, '\n');
}

void print_fixed(const char* text, int width, FILE* out, int flags) {
  text_buffer& b = safe_bufs.fixed_text.b;
  b.len = 0;
  fixed_append(&b, text, width, flags);
  fwrite(b.text, 1, b.len, out);
}

}  // namespace vexa
