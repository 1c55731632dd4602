// Taking vexa's column and field output apart for end-to-end tests.
#include <cctype>
#include <cstring>
#include <string>

#include "e2e/support/e2e.h"

namespace e2e {

// Turns captured program output into values that tests can compare. The note filters split text
// with lines(), drop the warnings they recognise and join what is left. Column text goes through
// parse_columns(), which cuts each data line at the edges of the latest header, and rows_of() and
// rows_by_fd() narrow the result to one process. Field text goes through parse_fields(), which
// groups tagged values into processes and their files for get() and has() to search.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      v.push_back(text.substr(start));
      break;
    }
    v.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) v.push_back(line.substr(start, i - start));
  }
  return v;
}

// A line is dropped only if some text precedes the note and nothing but digits follows it to the
// end. Kept lines are rejoined with a newline each, so an unterminated last line gains one.
std::string without_no_login_notes(const std::string& err) {
  static const std::string note = ": no pwd entry for UID ";
  std::string kept;
  for (const std::string& line : lines(err)) {
    size_t at = line.find(note);
    size_t digits = at == std::string::npos ? 0 : at + note.size();
    bool is_note = at != std::string::npos && at > 0 && digits < line.size() &&
                   line.find_first_not_of("0123456789", digits) == std::string::npos;
    if (!is_note) kept += line + "\n";
  }
  return kept;
}

std::string without_machine_notes(const std::string& err) {
  static const std::string unstattable = ": WARNING: can't stat() ";
  static const std::string incomplete = "      Output information may be incomplete.";
  std::vector<std::string> kept = lines(without_no_login_notes(err));
  std::string out;
  for (size_t i = 0; i < kept.size(); i++) {
    size_t at = kept[i].find(unstattable);
    // Both lines of the warning must match, so a first line without its follow-up stays in the
    // output.
    if (at != std::string::npos && at > 0 && kept[i].find(" file system ", at) != std::string::npos &&
        i + 1 < kept.size() && kept[i + 1] == incomplete) {
      // Steps over the second line of the pair; the loop's own increment passes the first.
      i++;
      continue;
    }
    out += kept[i] + "\n";
  }
  return out;
}

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

std::string slice(const std::string& s, size_t from, size_t to) {
  // substr throws when the start lies past the end, so short lines are caught here. An end past
  // the line is fine, as substr clamps the length.
  if (from >= s.size() || to <= from) return "";
  return s.substr(from, to - from);
}

struct column {
  std::string name;
  size_t edge;  // one past the cell's last character (right-aligned cells)
};

// Every header word but COMMAND and NAME is right-aligned over its cell;
// FD's cell extends two characters past the word for the mode characters.
std::vector<column> header_edges(const std::string& header) {
  std::vector<column> cols;
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && header[i] == ' ') i++;
    size_t start = i;
    while (i < header.size() && header[i] != ' ') i++;
    if (i == start) break;
    std::string name = header.substr(start, i - start);
    // "COMMAND PID FD" gives the edges 7, 11 and 16.
    cols.push_back({name, name == "FD" ? i + 2 : i});
  }
  return cols;
}

bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::vector<row> parse_columns(const std::string& out) {
  std::vector<row> rows;
  std::vector<column> cols;
  for (const std::string& line : lines(out)) {
    if (line.rfind("COMMAND ", 0) == 0) {
      // A repeated header replaces the edges, since widths can differ between listings.
      cols = header_edges(line);
      continue;
    }
    if (cols.size() < 3) continue;
    row r;
    // The command may contain blanks, so the PID is the last word before its edge: "my prog 123"
    // gives COMMAND "my" and PID "123".
    std::vector<std::string> lead = words(slice(line, 0, cols[1].edge));
    if (lead.size() < 2 || !all_digits(lead.back())) continue;
    r["COMMAND"] = lead.front();
    r["PID"] = lead.back();
    for (size_t k = 2; k < cols.size(); k++) {
      if (cols[k].name == "NAME") {
        // NAME runs to the end of the line, blanks included, after the one separator that follows
        // the previous cell.
        r["NAME"] = line.size() > cols[k - 1].edge + 1 ? line.substr(cols[k - 1].edge + 1) : "";
        break;
      }
      r[cols[k].name] = trim(slice(line, cols[k - 1].edge, cols[k].edge));
    }
    rows.push_back(r);
  }
  return rows;
}

std::vector<row> rows_of(const std::vector<row>& rows, pid_t pid) {
  std::vector<row> v;
  for (const row& r : rows) {
    auto it = r.find("PID");
    if (it != r.end() && it->second == std::to_string(pid)) v.push_back(r);
  }
  return v;
}

std::map<int, row> rows_by_fd(const std::string& out, pid_t pid) {
  std::map<int, row> by_fd;
  for (const row& r : rows_of(parse_columns(out), pid)) {
    const std::string& fd = r.at("FD");
    // stoi stops at the first non-digit, so "3u" is stored under 3, while "cwd" is skipped. A
    // later row with the same number replaces the earlier one.
    if (!fd.empty() && isdigit(static_cast<unsigned char>(fd[0]))) by_fd[std::stoi(fd)] = r;
  }
  return by_fd;
}

namespace {

const char file_order[] = "faltGdDrsoikPnT";
const char proc_ids[] = "pKgRcuL";

// The first match wins. An absent field and an empty value both return "", so has() relies on the
// found flag to tell them apart.
std::string lookup(const std::vector<std::pair<char, std::string>>& f, char id, bool* found) {
  for (const auto& [k, v] : f)
    if (k == id) {
      if (found) *found = true;
      return v;
    }
  if (found) *found = false;
  return "";
}

}  // namespace

std::string field_file::get(char id) const { return lookup(fields, id, nullptr); }
bool field_file::has(char id) const {
  bool found;
  lookup(fields, id, &found);
  return found;
}
std::string field_proc::get(char id) const { return lookup(fields, id, nullptr); }
bool field_proc::has(char id) const {
  bool found;
  lookup(fields, id, &found);
  return found;
}

std::vector<field_proc> parse_fields(const std::string& out, char term) {
  std::vector<field_proc> procs;
  int last_order = -1;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find(term, start);
    if (end == std::string::npos) end = out.size();
    std::string tok = out.substr(start, end - start);
    start = end + 1;
    // With a NUL terminator each set also ends in a newline.
    size_t skip = tok.find_first_not_of('\n');
    // Skips tokens without a field, such as the newline left after the last NUL-terminated set;
    // past this point tok[0] exists.
    if (skip == std::string::npos) continue;
    tok.erase(0, skip);
    char id = tok[0];
    std::string value = tok.substr(1);
    // Dropped before the next test, so that it cannot open a process.
    if (id == 'm') continue;
    if (id == 'p' || procs.empty()) {
      procs.emplace_back();
      last_order = -1;
    }
    field_proc& p = procs.back();
    if (strchr(proc_ids, id)) {
      p.fields.emplace_back(id, value);
      continue;
    }
    const char* at = strchr(file_order, id);
    // An unlisted id ranks after all listed ones.
    int order = at ? static_cast<int>(at - file_order) : static_cast<int>(sizeof file_order);
    bool repeat_t = id == 'T' && last_order == order;
    // A file starts at f, or where the order fails to advance: t, n, t makes two files, as 3 comes
    // after 13. Consecutive T fields stay in one file.
    if (p.files.empty() || id == 'f' || (order <= last_order && !repeat_t)) p.files.emplace_back();
    p.files.back().fields.emplace_back(id, value);
    last_order = order;
  }
  return procs;
}

}  // namespace e2e
