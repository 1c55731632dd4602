// The /proc text tools: a field splitter working in place, a path builder
// over reusable buffers, a stream opener with reusable buffers, a numeric
// entry test and a link reader that splits "kind:[detail]" link texts.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "guard/guard.h"

namespace vexa {

namespace {

// Each thread's own split_fields results, since every worker splits lines
// at once: references into the most recently split line (grows by 32,
// never shrinks).
struct split_buffers {
  char** field_refs;
  int field_refs_capacity;
};
thread_local split_buffers split_bufs = {nullptr, 0};

// The page size; sysconf is asked once, by whichever thread asks first
// (the language makes the static's initialisation thread-safe).
long page_size() {
  static const long size = [] {
    long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? n : 4096;
  }();
  return size;
}

bool is_exempt(int field, const int* exempt, int exempt_count) {
  for (int i = 0; i < exempt_count; i++)
    if (exempt[i] == field) return true;
  return false;
}

void store_field(char* start, int count) {
  grow_table(split_bufs.field_refs, split_bufs.field_refs_capacity, static_cast<size_t>(count) + 1,
             32, [](size_t, size_t bytes) {
               no_space("%s: can't allocate %d bytes for field pointers.\n", progname,
                        static_cast<int>(bytes));
             });
  split_bufs.field_refs[count] = start;
}

}  // namespace

int split_fields(char* line, const char* extra, const int* exempt, int exempt_count,
                 char*** fields) {
  int count = 0;
  if (fields) *fields = split_bufs.field_refs;
  if (!line || !*line) return 0;
  if (!exempt) exempt_count = 0;
  // The separators as a table: a blank and the extra characters.
  bool separators[256] = {};
  separators[static_cast<unsigned char>(' ')] = true;
  for (const char* x = extra; x && *x; x++) separators[static_cast<unsigned char>(*x)] = true;
  char* p = line;
  bool line_ended = false;
  while (!line_ended) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p || *p == '\n') break;
    char* start = p;
    bool keep_blanks = is_exempt(count, exempt, exempt_count);
    for (;; p++) {
      char c = *p;
      if (!c) {
        line_ended = true;
        break;
      }
      if (c == '\n') {
        *p = '\0';
        line_ended = true;
        break;
      }
      if (c == '\t') {
        *p++ = '\0';
        break;
      }
      bool separator = separators[static_cast<unsigned char>(c)];
      if (separator && !keep_blanks) {
        *p++ = '\0';
        break;
      }
    }
    // A field may begin with an extra separator: it is then empty, which is
    // how "a::b" yields a, an empty field and b.
    store_field(start, count++);
  }
  if (fields) *fields = split_bufs.field_refs;
  return count;
}

int build_path(const char* prefix, int prefix_len, path_buffer* buffer, const char* suffix) {
  int suffix_len = suffix ? static_cast<int>(strlen(suffix)) : 0;
  int len = prefix_len + suffix_len;
  // A caller may pass the buffer's own text as the prefix (appending to the
  // path already in it); realloc keeps that content.
  bool in_place = prefix && prefix == buffer->text;
  grow_table(buffer->text, buffer->size, static_cast<size_t>(len) + 1, 0, [&](size_t, size_t) {
    no_space("%s: can't allocate %d bytes for %s%s\n", progname, len + 1, prefix ? prefix : "",
             suffix ? suffix : "");
  });
  if (prefix && !in_place) memcpy(buffer->text, prefix, prefix_len);
  if (suffix_len) memcpy(buffer->text + prefix_len, suffix, suffix_len);
  buffer->text[len] = '\0';
  return len;
}

FILE* open_proc_stream(const char* path, const char* mode, stream_buffer* buffer, bool report) {
  FILE* stream = fopen(path, mode);
  if (!stream) {
    if (!report) {
      note_open_failure(path, errno);
      return nullptr;
    }
    fprintf(stderr, "%s: can't fopen(%s, \"%s\"): %s\n", progname, path, mode, strerror(errno));
    exit_program(1);
  }
  if (!buffer) return stream;
  int size = buffer->size;
  if (size == 0) size = static_cast<int>(page_size());
  if (!buffer->buf) {
    buffer->buf = static_cast<char*>(malloc(size));
    if (!buffer->buf)
      no_space("%s: can't allocate %d bytes for %s stream buffer\n", progname, size, path);
    buffer->size = size;
  }
  int rc = setvbuf(stream, buffer->buf, _IOFBF, size);
  if (rc) {
    fprintf(stderr, "%s: setvbuf(%s)=%d failure: %s\n", progname, path, size, strerror(errno));
    exit_program(1);
  }
  return stream;
}

bool parse_digits(const char* text, int32_t* value, int* digits) {
  int32_t v = 0;
  int n = 0;
  if (value) *value = 0;
  if (digits) *digits = 0;
  for (const char* p = text; p && *p; p++) {
    if (*p < '0' || *p > '9') return false;
    // Wraps like the kernel's own unsigned arithmetic would; IDs never do.
    v = static_cast<int32_t>(static_cast<uint32_t>(v) * 10u + (*p - '0'));
    n++;
  }
  if (value) *value = v;
  if (digits) *digits = n;
  return true;
}

bool hex_device(const char* major_text, const char* minor_text, uint64_t* dev) {
  long halves[2];
  const char* texts[2] = {major_text, minor_text};
  for (int i = 0; i < 2; i++) {
    if (!*texts[i]) return false;
    char* end;
    errno = 0;
    long v = strtol(texts[i], &end, 16);
    if (*end || v == LONG_MAX || v == LONG_MIN) return false;
    halves[i] = v;
  }
  *dev = makedev(static_cast<unsigned int>(halves[0]), static_cast<unsigned int>(halves[1]));
  return true;
}

bool number_u64(const char* text, uint64_t* value) {
  if (!*text) return false;
  char* end;
  unsigned long long v = strtoull(text, &end, 0);
  if (*end || v == ULLONG_MAX) return false;
  *value = v;
  return true;
}

int read_link_text(const char* path, char* buffer, int buffer_len, char** rest) {
  return read_link_text_at(AT_FDCWD, path, buffer, buffer_len, rest);
}

int read_link_text_at(int dir_fd, const char* name, char* buffer, int buffer_len, char** rest) {
  if (rest) *rest = nullptr;
  if (buffer_len < 2) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Ask for one byte more than fits with its terminator: a text that fills
  // the whole buffer was cut, and a cut path would name another file.
  ssize_t n = readlinkat(dir_fd, name, buffer, buffer_len);
  if (n < 1) return -1;
  if (n >= buffer_len) {
    errno = ENAMETOOLONG;
    return -1;
  }
  buffer[n] = '\0';
  if (buffer[0] == '/') return static_cast<int>(n);
  char* colon = strchr(buffer, ':');
  if (!colon) return static_cast<int>(n);
  *colon = '\0';
  if (rest) *rest = colon + 1;
  return static_cast<int>(colon - buffer);
}

}  // namespace vexa
