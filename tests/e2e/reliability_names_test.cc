// End to end: names built to break a listing (every byte value, newlines,
// terminal escape sequences, paths at and beyond the path-length limit) in
// files, directories, UNIX socket paths and command names. The listing must
// keep one line per file and show every byte the locale cannot print as its
// visible escape, in column and field output alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

const std::vector<std::string> c_locale = {"LC_ALL=C"};
const std::vector<std::string> utf8_locale = {"LC_ALL=C.UTF-8"};

// The visible form of one byte that the C locale does not print.
std::string escape(unsigned char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case 0xff: return "^?";
  }
  char buf[8];
  if (c < 0x20)
    snprintf(buf, sizeof buf, "^%c", c + 0x40);
  else
    snprintf(buf, sizeof buf, "\\x%02x", c);
  return buf;
}

// A text as the C locale shows it; blanks escaped too when asked.
std::string shown(const std::string& s, bool blanks = false) {
  std::string out;
  for (unsigned char c : s) {
    bool printable = c >= 0x20 && c < 0x7f && !(blanks && c == ' ');
    out += printable ? std::string(1, static_cast<char>(c)) : escape(c);
  }
  return out;
}

// Every byte value from first to last, without those in skip.
std::string byte_run(int first, int last, const std::string& skip = "") {
  std::string s;
  for (int b = first; b <= last; ++b)
    if (skip.find(static_cast<char>(b)) == std::string::npos) s += static_cast<char>(b);
  return s;
}

// Output bytes that only a raw name could have put there: control bytes
// other than the line end (and the NUL terminator of -F0), DEL, and in
// the C locale every byte above 0x7f; in UTF-8 also encoded C1 controls.
std::string raw_bytes_in(const std::string& out, bool utf8, bool nul_ok = false) {
  std::string bad;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    bool ok = c == '\n' || (nul_ok && c == '\0') || (c >= 0x20 && c < 0x7f) || (utf8 && c >= 0x80);
    if (utf8 && c == 0xc2 && i + 1 < out.size()) {
      unsigned char n = static_cast<unsigned char>(out[i + 1]);
      if (n >= 0x80 && n <= 0x9f) ok = false;
    }
    if (!ok) bad += escape(c) + "@" + std::to_string(i) + " ";
  }
  return bad;
}

// The row of descriptor fd (FD cell: the number and its mode characters).
const e2e::row* row_of_fd(const std::vector<e2e::row>& rows, int fd) {
  std::string n = std::to_string(fd);
  for (const e2e::row& r : rows) {
    const std::string& cell = r.at("FD");
    if (cell.compare(0, n.size(), n) == 0 && (cell.size() == n.size() || !isdigit(cell[n.size()])))
      return &r;
  }
  return nullptr;
}

const e2e::field_file* file_of_fd(const e2e::field_proc& p, int fd) {
  for (const e2e::field_file& f : p.files)
    if (f.get('f') == std::to_string(fd)) return &f;
  return nullptr;
}

// Column output has one header and then exactly one line per row, and
// every row belongs to the process listed.
void expect_one_line_per_row(const std::string& out, const std::vector<e2e::row>& rows, pid_t pid) {
  std::vector<std::string> ls = e2e::lines(out);
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(0u, ls[0].rfind("COMMAND", 0)) << ls[0];
  EXPECT_EQ(ls.size() - 1, rows.size());
  for (const e2e::row& r : rows) EXPECT_EQ(std::to_string(pid), r.at("PID")) << r.at("NAME");
}

// Names for files and directories: every byte but '/' in one name, forged
// listing lines, terminal escapes, C1 controls raw and UTF-8 encoded,
// printable UTF-8, an invalid sequence, and blanks at both ends.
std::vector<std::string> hostile_names() {
  return {byte_run(1, 255, "/"),
          "line\nfake 1 root 3u REG 8,1 0 0 etc-shadow\r\nend\n",
          "\x1b[2J\x1b[H\x1b]0;title\x07\x1b[31mred\x1b[0m\x1b",
          "c1\xc2\x9b"
          "31m\x9b"
          "2J\xc2\x85",
          "utf8 \xc3\xa9\xe2\x82\xac invalid \xc3\x28 \xff\xfe",
          " blank at both ends ",
          "\x7f\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"};
}

// A component of n bytes cycling over the printable and unprintable
// bytes (never '/').
std::string component(size_t n, size_t seed) {
  std::string all = byte_run(1, 255, "/");
  std::string s;
  for (size_t i = 0; i < n; ++i) s += all[(seed * 37 + i) % all.size()];
  return s;
}

// Makes directories below base until the path reaches total bytes, the
// last component being a file; returns the file's path.
std::string long_path(const std::string& base, size_t total) {
  std::string p = base;
  for (size_t seed = 0; total - p.size() > 255 + 1; ++seed) {
    p += "/" + component(200, seed);
    if (mkdir(p.c_str(), 0755) != 0) return "";
  }
  p += "/" + component(total - p.size() - 1, 99);
  return p;
}

TEST(ReliabilityNames, FilesAndDirectoriesInColumnAndFieldOutput) {
  e2e::tmpdir dir;
  std::vector<std::string> items;
  std::vector<std::string> paths;  // item i is path i
  ASSERT_EQ(0, mkdir(dir.path("f").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.path("d").c_str(), 0755));
  for (const std::string& name : hostile_names()) {
    std::string file = dir.path("f/" + name);
    std::string sub = dir.path("d/" + name);
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755)) << shown(sub);
    items.push_back("file,mode=rw,create,path=" + file);
    paths.push_back(file);
    items.push_back("dir,path=" + sub);
    paths.push_back(sub);
  }
  // Paths of 4000 bytes and of 4095, the longest open() takes.
  for (size_t total : {size_t{4000}, size_t{4095}}) {
    std::string base = dir.path("long" + std::to_string(total));
    ASSERT_EQ(0, mkdir(base.c_str(), 0755));
    std::string p = long_path(base, total);
    ASSERT_EQ(total, p.size());
    items.push_back("file,mode=w,create,path=" + p);
    paths.push_back(p);
  }
  e2e::helper h(items);
  ASSERT_TRUE(h.ok()) << h.error();
  ASSERT_EQ(paths.size(), h.items().size());

  e2e::run_options o;
  o.env = c_locale;
  e2e::run_result col = e2e::run_vexa({"-p", h.pid_text()}, o);
  ASSERT_EQ(0, col.status) << col.err;
  EXPECT_EQ("", raw_bytes_in(col.out, false));
  std::vector<e2e::row> rows = e2e::parse_columns(col.out);
  expect_one_line_per_row(col.out, rows, h.pid());

  e2e::run_result fld = e2e::run_vexa({"-p", h.pid_text(), "-F", "pfn"}, o);
  ASSERT_EQ(0, fld.status) << fld.err;
  EXPECT_EQ("", raw_bytes_in(fld.out, false));
  std::vector<e2e::field_proc> procs = e2e::parse_fields(fld.out);
  ASSERT_EQ(1u, procs.size());
  for (const std::string& line : e2e::lines(fld.out))
    EXPECT_TRUE(!line.empty() && std::string("pfn").find(line[0]) != std::string::npos) << line;

  e2e::run_result nul = e2e::run_vexa({"-p", h.pid_text(), "-F0", "-F", "pfn"}, o);
  ASSERT_EQ(0, nul.status) << nul.err;
  EXPECT_EQ("", raw_bytes_in(nul.out, false, true));
  std::vector<e2e::field_proc> nul_procs = e2e::parse_fields(nul.out, '\0');
  ASSERT_EQ(1u, nul_procs.size());

  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(h[i].line);
    int fd = h[i].fd();
    const e2e::row* r = row_of_fd(rows, fd);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(shown(paths[i]), r->at("NAME"));
    for (const e2e::field_proc* p : {&procs[0], &nul_procs[0]}) {
      const e2e::field_file* f = file_of_fd(*p, fd);
      ASSERT_NE(nullptr, f);
      EXPECT_EQ(shown(paths[i]), f->get('n'));
    }
  }

  // In a UTF-8 locale printable characters pass, controls still do not.
  o.env = utf8_locale;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-p", h.pid_text()},
        std::vector<std::string>{"-p", h.pid_text(), "-F", "pfn"}}) {
    e2e::run_result u = e2e::run_vexa(args, o);
    ASSERT_EQ(0, u.status) << u.err;
    EXPECT_EQ("", raw_bytes_in(u.out, true)) << args.back();
    EXPECT_NE(std::string::npos, u.out.find("utf8 \xc3\xa9\xe2\x82\xac invalid \\xc3("))
        << args.back();
  }
}

TEST(ReliabilityNames, CurrentDirectoryBeyondThePathLimit) {
  // The helper descends by relative steps to a directory whose absolute
  // path is longer than the kernel will report, and opens a file there.
  e2e::tmpdir dir;
  std::string top = dir.path("deep");
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  size_t length = top.size();
  std::vector<std::string> steps;
  int at = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_LE(0, at);
  while (length < 4500) {
    std::string c = component(250, steps.size());
    length += 1 + c.size();
    ASSERT_EQ(0, mkdirat(at, c.c_str(), 0755)) << length;
    int next = openat(at, c.c_str(), O_RDONLY | O_DIRECTORY);
    close(at);
    at = next;
    ASSERT_LE(0, at);
    steps.push_back(c);
  }
  close(at);
  std::vector<std::string> items = {"chdir,path=" + top};
  for (const std::string& c : steps) items.push_back("chdir,path=" + c);
  items.push_back("file,mode=w,create,path=f\nname");
  e2e::helper h(items);
  ASSERT_TRUE(h.ok()) << h.error();
  int fd = h.items().back().fd();

  e2e::run_options o;
  o.env = c_locale;
  e2e::run_result col = e2e::run_vexa({"-p", h.pid_text()}, o);
  ASSERT_EQ(0, col.status) << col.err;
  EXPECT_EQ("", raw_bytes_in(col.out, false));
  std::vector<e2e::row> rows = e2e::parse_columns(col.out);
  expect_one_line_per_row(col.out, rows, h.pid());
  const e2e::row* r = row_of_fd(rows, fd);
  ASSERT_NE(nullptr, r);
  // The kernel cannot give the name; the line says why instead.
  EXPECT_NE(std::string::npos, r->at("NAME").find("(readlink: File name too long)"))
      << r->at("NAME");
  bool cwd = std::any_of(rows.begin(), rows.end(), [](const e2e::row& x) {
    return x.at("FD") == "cwd" && x.at("NAME").find("File name too long") != std::string::npos;
  });
  EXPECT_TRUE(cwd) << col.out;

  e2e::run_result fld = e2e::run_vexa({"-p", h.pid_text(), "-F", "pfn"}, o);
  ASSERT_EQ(0, fld.status) << fld.err;
  EXPECT_EQ("", raw_bytes_in(fld.out, false));
  std::vector<e2e::field_proc> procs = e2e::parse_fields(fld.out);
  ASSERT_EQ(1u, procs.size());
  ASSERT_NE(nullptr, file_of_fd(procs[0], fd));
}

TEST(ReliabilityNames, UnixSocketPaths) {
  // Socket paths are short (108 bytes with the NUL), so the byte values
  // are spread over several sockets bound relative to the directory. The
  // path is the rest of its line in the kernel's socket table, blanks,
  // tabs and colons included, but a newline ends the line, so a path is
  // known only up to its first newline; the separators get sockets of
  // their own too, which show that they are kept.
  e2e::tmpdir dir;
  std::string all = byte_run(1, 255, "/\n");
  std::vector<std::string> names;
  for (size_t i = 0; i < all.size(); i += 90) names.push_back("s" + all.substr(i, 90));
  names.push_back("\x1b]0;title\x07\x1b[2J");
  for (const char* cut : {"blank\x1b[1m after", "tab\x1b[1m\tafter", "colon\x1b[1m:after",
                          "newline\x1b[1m\nafter 0 0 0 0 0 0 x"})
    names.push_back(cut);
  std::vector<std::string> items = {"chdir,path=" + dir.path()};
  for (const std::string& n : names) items.push_back("unix,path=" + n);
  e2e::helper h(items);
  ASSERT_TRUE(h.ok()) << h.error();

  e2e::run_options o;
  o.env = c_locale;
  e2e::run_result col = e2e::run_vexa({"-a", "-p", h.pid_text(), "-U"}, o);
  ASSERT_EQ(0, col.status) << col.err;
  EXPECT_EQ("", raw_bytes_in(col.out, false));
  std::vector<e2e::row> rows = e2e::parse_columns(col.out);
  expect_one_line_per_row(col.out, rows, h.pid());
  EXPECT_EQ(names.size(), rows.size());

  e2e::run_result fld = e2e::run_vexa({"-a", "-p", h.pid_text(), "-U", "-F", "pfn"}, o);
  ASSERT_EQ(0, fld.status) << fld.err;
  EXPECT_EQ("", raw_bytes_in(fld.out, false));
  std::vector<e2e::field_proc> procs = e2e::parse_fields(fld.out);
  ASSERT_EQ(1u, procs.size());

  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(shown(names[i]));
    int fd = h[i + 1].fd();
    const e2e::row* r = row_of_fd(rows, fd);
    ASSERT_NE(nullptr, r);
    const e2e::field_file* f = file_of_fd(procs[0], fd);
    ASSERT_NE(nullptr, f);
    std::string known = shown(names[i].substr(0, names[i].find('\n')));
    EXPECT_EQ(known, r->at("NAME"));
    EXPECT_EQ(known, f->get('n'));
  }
}

TEST(ReliabilityNames, CommandNames) {
  // A command name holds 15 bytes, so every byte value from 0x01 to 0xff
  // needs seventeen processes; two more carry terminal escapes and
  // newlines.
  std::string all = byte_run(1, 255);
  std::vector<std::string> names;
  for (size_t i = 0; i < all.size(); i += 15) names.push_back(all.substr(i, 15));
  names.push_back("\x1b[2J\x1b]0;x\x07\x1b[H");
  names.push_back("a\nb) R 1 1 1\n");
  std::vector<std::unique_ptr<e2e::helper>> helpers;
  std::string pids;
  for (const std::string& n : names) {
    helpers.push_back(std::make_unique<e2e::helper>(std::vector<std::string>{"comm,name=" + n}));
    ASSERT_TRUE(helpers.back()->ok()) << helpers.back()->error();
    pids += (pids.empty() ? "" : ",") + helpers.back()->pid_text();
  }

  e2e::run_options o;
  o.env = c_locale;
  for (const char* width : {"0", "9"}) {
    SCOPED_TRACE(width);
    e2e::run_result col = e2e::run_vexa({"-a", "-p", pids, "+c", width, "-d", "0"}, o);
    ASSERT_EQ(0, col.status) << col.err;
    EXPECT_EQ("", raw_bytes_in(col.out, false));
    std::vector<e2e::row> rows = e2e::parse_columns(col.out);
    ASSERT_EQ(names.size(), rows.size()) << col.out;
    EXPECT_EQ(names.size() + 1, e2e::lines(col.out).size());
    if (std::string(width) != "0") continue;
    for (size_t i = 0; i < names.size(); ++i) {
      std::vector<e2e::row> mine = e2e::rows_of(rows, helpers[i]->pid());
      ASSERT_EQ(1u, mine.size()) << shown(names[i]);
      EXPECT_EQ(shown(names[i], true), mine[0].at("COMMAND"));
    }
  }

  e2e::run_result fld = e2e::run_vexa({"-a", "-p", pids, "-d", "0", "-F", "pcf"}, o);
  ASSERT_EQ(0, fld.status) << fld.err;
  EXPECT_EQ("", raw_bytes_in(fld.out, false));
  std::vector<e2e::field_proc> procs = e2e::parse_fields(fld.out);
  ASSERT_EQ(names.size(), procs.size());
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = std::find_if(procs.begin(), procs.end(), [&](const e2e::field_proc& p) {
      return p.get('p') == helpers[i]->pid_text();
    });
    ASSERT_NE(procs.end(), it);
    EXPECT_EQ(shown(names[i]), it->get('c'));
  }

  o.env = utf8_locale;
  e2e::run_result u = e2e::run_vexa({"-a", "-p", pids, "+c", "0", "-d", "0"}, o);
  ASSERT_EQ(0, u.status) << u.err;
  EXPECT_EQ("", raw_bytes_in(u.out, true));
  EXPECT_EQ(names.size() + 1, e2e::lines(u.out).size());
}

}  // namespace
