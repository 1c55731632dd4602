// The command-line scanner: every option letter, with its '-' or '+'
// prefix and its value, applied to `opt` or handed to a selection entry
// operation, then the checks of the whole combination. Errors are counted
// and the usage is shown once at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/fs.h"
#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"

namespace vexa {

char option_string[64];

namespace {

// The option letters; a letter followed by ':' takes a value. The pieces
// supply e:, K, m:, R and X.
constexpr const char* option_template =
    "?a%sbc:%sD:d:%sf:F:g:hi:%s%slL:%s%snNo:Op:Pr:%ss:S:tT:u:UvVwx:%s%s%s";

// The most of a command name that the kernel keeps; the +c limit.
constexpr int command_max = 15;
// The -S time-out floor.
constexpr int timeout_min = 2;
// The -r interval without digits.
constexpr int repeat_default = 15;

// +d and +D values in command-line order. They are walked after the scan,
// so that -x applies to them wherever it stands on the command line.
struct dir_request {
  const char* path;
  int recurse;
};

// Where the scan stands, and what it has learned that the checks after it
// need; main thread only. A new scan starts it afresh.
struct scan_state {
  int word;        // index of the current word
  int pos;         // character in the word; 0 at the start of a word
  char prefix;     // '-' or '+' of the current word
  int value_word;  // where the current letter's value began
  int value_pos;
  int errors;
  bool cross_given;  // -x
  bool dir_given;    // a +d or +D that succeeded
  // -c /regex/ values in command-line order, compiled once the whole
  // command line has been read, so that -h and usage errors answer at once.
  std::vector<const char*> regex_requests;
  std::vector<dir_request> dir_requests;  // +d and +D values
};

scan_state scan;

void build_option_string() {
  snprintf(option_string, sizeof(option_string), option_template, "", "", "e:", "", "K", "",
           "m:", "R", "", "", "X");
}

// The whole-word long options that are no letter: --json,
// --show-container, and --container=ID (or --container ID). Each asks the
// collectors for the process extras. Returns whether the current word was
// one of them, consumed and applied.
bool long_option(int argc, char** argv) {
  const char* w = argv[scan.word];
  if (strcmp(w, "--json") == 0) {
    ++scan.word;
    opt.json = opt.process_extras = true;
    return true;
  }
  if (strcmp(w, "--show-container") == 0) {
    ++scan.word;
    opt.show_container = opt.process_extras = true;
    return true;
  }
  constexpr size_t len = sizeof "--container" - 1;
  if (strncmp(w, "--container", len) != 0 || (w[len] != '\0' && w[len] != '=')) return false;
  ++scan.word;
  const char* value = w[len] == '=' ? w + len + 1 : nullptr;
  if (!value && scan.word < argc) value = argv[scan.word++];
  scan.errors += select_containers(value);
  opt.process_extras = true;
  return true;
}

// Returns the next option letter with its value in *value (none when it has
// no value), 0 for a letter that was reported as an error or a long option
// applied, or -1 at the end of the options.
int next_letter(int argc, char** argv, const char** value) {
  *value = nullptr;
  if (scan.pos == 0) {
    if (scan.word >= argc) return -1;
    const char* w = argv[scan.word];
    if ((w[0] != '-' && w[0] != '+') || w[1] == '\0') return -1;
    if (strcmp(w, "--") == 0 || strcmp(w, "++") == 0) {
      ++scan.word;
      return -1;
    }
    // The two long options that users of every command try, as whole
    // words: the same as -h and -v.
    if (strcmp(w, "--help") == 0 || strcmp(w, "--version") == 0) {
      ++scan.word;
      scan.prefix = '-';
      return w[2] == 'h' ? 'h' : 'v';
    }
    if (long_option(argc, argv)) return 0;
    scan.prefix = w[0];
    scan.pos = 1;
  }
  const char* w = argv[scan.word];
  int c = static_cast<unsigned char>(w[scan.pos++]);
  const char* entry = c ? strchr(option_string, c) : nullptr;
  if (c == ':' || !entry) {
    if (c == ':')
      fprintf(stderr, "%s: colon is an illegal option character.\n", progname);
    else
      fprintf(stderr, "%s: illegal option character: %c\n", progname, c);
    ++scan.errors;
    if (!w[scan.pos]) {
      ++scan.word;
      scan.pos = 0;
    }
    return 0;
  }
  if (entry[1] != ':') {
    if (!w[scan.pos]) {
      ++scan.word;
      scan.pos = 0;
    }
    return c;
  }
  if (w[scan.pos]) {
    *value = w + scan.pos;
    scan.value_word = scan.word;
    scan.value_pos = scan.pos;
    ++scan.word;
    scan.pos = 0;
    return c;
  }
  ++scan.word;
  scan.pos = 0;
  if (scan.word < argc && strcmp(argv[scan.word], "--") != 0) {
    *value = argv[scan.word];
    scan.value_word = scan.word;
    scan.value_pos = 0;
    ++scan.word;
  }
  return c;
}

// Puts the current value back to be scanned again as options.
void push_back() {
  scan.word = scan.value_word;
  scan.pos = scan.value_pos;
}

// An optional value that begins with '-' or '+' is not a value.
const char* optional_value(const char* value) {
  if (value && (*value == '-' || *value == '+')) {
    push_back();
    return nullptr;
  }
  return value;
}

// The number of leading decimal digits of value and their value (capped
// at 2147483647, which no setting can exceed usefully).
int leading_digits(const char* value, int* number) {
  long long n = 0;
  int count = 0;
  for (; value && value[count] >= '0' && value[count] <= '9'; ++count)
    if (n <= 2147483647LL) n = n * 10 + (value[count] - '0');
  *number = n > 2147483647LL ? 2147483647 : static_cast<int>(n);
  return count;
}

// After the digits of a numeric value, the scan goes on at the first
// character that follows them, as option letters of the same word (or, when
// the value was a whole word without digits, at that word).
void resume_after_digits(const char* value, int digits) {
  if (!value || !value[digits]) return;
  scan.word = scan.value_word;
  scan.pos = scan.value_pos + digits;
}

void count(int failed) { scan.errors += failed; }

void option_plus_c(const char* value) {
  value = optional_value(value);
  if (!value || *value < '0' || *value > '9') {
    fprintf(stderr, "%s: +c not followed by width number\n", progname);
    if (value) push_back();
    ++scan.errors;
    return;
  }
  int width = 0;
  leading_digits(value, &width);
  if (width > command_max) {
    fprintf(stderr, "%s: +c %d > what system provides (%d)\n", progname, width, command_max);
    ++scan.errors;
    return;
  }
  opt.cmd_width = width;
}

void option_c(const char* value) {
  if (value && *value == '/') {
    // Compiled once every option has been read (enter_command_regexes).
    scan.regex_requests.push_back(value);
    return;
  }
  if (select_name("-c", value, &selection.command_names.head, &selection.command_names.inclusions,
                  &selection.command_names.exclusions)) {
    ++scan.errors;
    return;
  }
  name_selection* newest = selection.command_names.head;
  if (newest->len > command_max) {
    fprintf(stderr, "%s: \"-c ", progname);
    safe_print(newest->text, stderr, safe_blank);
    fprintf(stderr, "\" length (%d) > what system", newest->len);
    fprintf(stderr, " provides (%d)\n", command_max);
    newest->len = 0;
    ++scan.errors;
  }
}

// A missing value is handed on too: the walk reports it (unless -w).
void option_dir(const char* value, int recurse) { scan.dir_requests.push_back({value, recurse}); }

void walk_dir_requests() {
  for (const dir_request& d : scan.dir_requests) {
    if (walk_directory(d.path, d.recurse)) {
      ++scan.errors;
      continue;
    }
    selection.flags |= sel_name;
    scan.dir_given = true;
  }
  scan.dir_requests.clear();
}

// The compilation of the -c expressions, on a thread of its own so that a
// pattern that takes longer than the -S time-out is refused rather than
// waited for.
struct regex_job {
  std::mutex lock;
  std::condition_variable done_cv;
  std::vector<const char*> values;
  std::atomic<int> at{0};  // the value being compiled
  int errors = 0;
  bool done = false;
};

void compile_regex_job(regex_job* job) {
  int errors = 0;
  for (size_t i = 0; i < job->values.size(); i++) {
    job->at = static_cast<int>(i);
    errors += select_command_regex(job->values[i]);
  }
  std::lock_guard<std::mutex> hold(job->lock);
  job->errors = errors;
  job->done = true;
  job->done_cv.notify_one();
}

// Compiles the -c expressions; returns the number that failed (each after
// its diagnostic). Ends the run when one takes longer than the time-out.
int enter_command_regexes() {
  if (scan.regex_requests.empty()) return 0;
  // Left behind, never freed, should the compilation outlast the wait.
  auto* job = new regex_job;
  job->values = scan.regex_requests;
  scan.regex_requests.clear();
  try {
    std::thread(compile_regex_job, job).detach();
  } catch (const std::system_error&) {
    compile_regex_job(job);
  }
  std::unique_lock<std::mutex> hold(job->lock);
  if (!job->done_cv.wait_for(hold, std::chrono::seconds(opt.timeout),
                             [job] { return job->done; })) {
    fprintf(stderr, "%s: -c regexp not compiled within %d seconds (-S): ", progname, opt.timeout);
    safe_print(job->values[static_cast<size_t>(job->at.load())], stderr, safe_nl);
    exit_program(1);
  }
  int errors = job->errors;
  hold.unlock();
  delete job;
  return errors;
}

// +f and -f: without letters they choose the name mode; with g or G they
// show (+) or hide (-) file flags, by name or in hexadecimal. A whole next
// word is taken as letters only when it holds nothing but g and G, so that
// +f and -f can precede a name.
void option_f(const char* value) {
  if (value && scan.value_pos == 0 && (!*value || strspn(value, "gG") != strlen(value))) {
    push_back();
    value = nullptr;
  }
  value = optional_value(value);
  if (!value) {
    opt.name_mode = scan.prefix == '+' ? name_scope::file_systems : name_scope::files;
    return;
  }
  for (const char* p = value; *p; ++p) {
    if (*p == 'g' || *p == 'G') {
      opt.show_file_flags = scan.prefix == '+';
      if (scan.prefix == '+') opt.file_flags_letters = true;
      opt.flags_hex = *p == 'G';
    } else {
      fprintf(stderr, "%s: unknown file struct option: %c\n", progname, *p);
      ++scan.errors;
    }
  }
}

void option_F(const char* value) {
  value = optional_value(value);
  opt.fields = true;
  if (!value) {
    select_default_fields();
  } else if (strcmp(value, "0") == 0) {
    select_default_fields();
    select_field('0');
  } else if (strcmp(value, "?") == 0) {
    opt.fields_help = true;
  } else {
    for (const char* p = value; *p; ++p) {
      if (!select_field(*p)) {
        fprintf(stderr, "%s: unknown field: %c\n", progname, *p);
        ++scan.errors;
      }
    }
  }
}

void option_L(const char* value) {
  value = optional_value(value);
  int number = 0;
  int digits = leading_digits(value, &number);
  if (scan.prefix == '+') {
    opt.list_nlink = true;
    opt.nlink_threshold = digits ? number : 0;
    // A threshold of 0 lists every link count and selects nothing by it;
    // a later +L or -L replaces an earlier threshold and its selection.
    if (number > 0)
      selection.flags |= sel_nlink;
    else
      selection.flags &= ~sel_nlink;
  } else {
    opt.list_nlink = false;
    opt.nlink_threshold = 0;
    selection.flags &= ~sel_nlink;
    if (digits) {
      fprintf(stderr, "%s: no number may follow -L\n", progname);
      ++scan.errors;
    }
  }
  resume_after_digits(value, digits);
}

void option_r(const char* value) {
  value = optional_value(value);
  int number = 0;
  int digits = leading_digits(value, &number);
  opt.repeat_interval = digits ? number : repeat_default;
  if (scan.prefix == '+') opt.until_no_files = true;
  if (!value) return;
  const char* rest = value + digits;
  while (*rest == ' ' || *rest == '\t') ++rest;
  if (*rest != 'm') {
    resume_after_digits(value, digits);
    return;
  }
  const char* format = rest + 1;
  opt.marker_format = format;
  if (format_marker_grown(format) < 1) {
    fprintf(stderr, "%s: illegal <fmt>: \"%s\"\n", progname, format);
    ++scan.errors;
  }
}

void option_S(const char* value) {
  value = optional_value(value);
  int number = 0;
  int digits = leading_digits(value, &number);
  opt.timeout = digits ? number : settings{}.timeout;
  if (digits && number < timeout_min) {
    fprintf(stderr, "%s: WARNING: -S time (%d) changed to %d\n", progname, number, timeout_min);
    opt.timeout = timeout_min;
  }
  resume_after_digits(value, digits);
}

void option_T(const char* value) {
  value = optional_value(value);
  if (!value) {
    opt.tcp_info = scan.prefix == '+' ? settings::tcp_info_state : 0;
    return;
  }
  opt.tcp_info = 0;
  for (const char* p = value; *p; ++p) {
    if (*p == 'q') {
      opt.tcp_info |= settings::tcp_info_queues;
    } else if (*p == 's') {
      opt.tcp_info |= settings::tcp_info_state;
    } else {
      fprintf(stderr, "%s: unsupported TCP/TPI info selection: %c\n", progname, *p);
      ++scan.errors;
    }
  }
}

void option_x(const char* value) {
  value = optional_value(value);
  scan.cross_given = true;
  if (!value) {
    opt.cross_fs = opt.follow_links = true;
    return;
  }
  for (const char* p = value; *p; ++p) {
    if (*p == 'f') {
      opt.cross_fs = true;
    } else if (*p == 'l') {
      opt.follow_links = true;
    } else {
      fprintf(stderr, "%s: unknown cross-over option: %c\n", progname, *p);
      ++scan.errors;
    }
  }
}

void apply_letter(int c, const char* value) {
  bool plus = scan.prefix == '+';
  switch (c) {
    case '?':
    case 'h': opt.help = true; break;
    case 'a': opt.and_selections = true; break;
    case 'b': opt.avoid_blocking = true; break;
    case 'c':
      if (plus)
        option_plus_c(value);
      else
        option_c(value);
      break;
    case 'D':
      if (plus) {
        option_dir(value, 1);
      } else {
        fprintf(stderr, "%s: unsupported option: -D\n", progname);
        ++scan.errors;
      }
      break;
    case 'd':
      if (plus)
        option_dir(value, 0);
      else
        count(select_fds(value));
      break;
    case 'e': count(add_exempt_fs(value, plus)); break;
    case 'f': option_f(value); break;
    case 'F': option_F(value); break;
    case 'g':
      value = optional_value(value);
      opt.show_pgid = true;
      if (value) count(enter_id(id_kind::pgid, value));
      break;
    case 'i':
      value = optional_value(value);
      if (value) {
        count(select_inet(value));
      } else {
        selection.inet_requested = true;
        selection.inet_version = 0;
      }
      break;
    case 'K':
      opt.tasks = true;
      selection.flags |= sel_task;
      break;
    case 'l': opt.numeric_uid = true; break;
    case 'L': option_L(value); break;
    case 'm':
      if (!plus) {
        fprintf(stderr, "%s: -m not supported\n", progname);
        ++scan.errors;
        break;
      }
      value = optional_value(value);
      if (value)
        opt.mount_supp_path = value;
      else
        opt.mount_supp_create = true;
      break;
    case 'n': opt.host_names = plus; break;
    case 'N': opt.nfs = true; break;
    case 'o': {
      value = optional_value(value);
      int number = 0;
      int digits = leading_digits(value, &number);
      if (digits)
        opt.offset_digits = number;
      else
        opt.list_offset = true;
      resume_after_digits(value, digits);
      break;
    }
    case 'O': opt.no_overhead = !plus; break;
    case 'p': count(enter_id(id_kind::pid, value)); break;
    case 'P': opt.port_names = plus; break;
    case 'r': option_r(value); break;
    case 'R': opt.show_ppid = true; break;
    case 's':
      value = optional_value(value);
      if (value)
        count(select_states(value));
      else
        opt.list_size = true;
      break;
    case 'S': option_S(value); break;
    case 't':
      opt.terse = true;
      opt.no_warnings = true;
      break;
    case 'T': option_T(value); break;
    case 'u': count(select_uids(value)); break;
    case 'U': opt.unix_only = true; break;
    case 'v': opt.version = true; break;
    case 'V': opt.verbose = true; break;
    case 'w': opt.no_warnings = !plus; break;
    case 'x': option_x(value); break;
    case 'X': opt.skip_tcp_udp = !opt.skip_tcp_udp; break;
    default: break;
  }
}

// Whether the marker format holds "%n" ("%%" is a literal percent).
bool has_percent_n(const char* format) {
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == 'n') return true;
    if (p[1] == '%') ++p;
  }
  return false;
}

void check_state_conflicts(const state_names& names, const state_selection& sel, bool tcp) {
  if (!sel.include || !sel.exclude) return;
  for (int i = 0; i < names.count; ++i) {
    if (!sel.include[i] || !sel.exclude[i]) continue;
    if (tcp)
      fprintf(stderr, "%s: can't include and exclude TCP state: %s\n", progname, names.slots[i]);
    else
      fprintf(stderr, "%s: can't include and exclude UDP state: %s\n", progname, names.slots[i]);
    ++scan.errors;
  }
}

void validate() {
  if (selection.command_names.inclusions && selection.command_names.exclusions) {
    for (name_selection* x = selection.command_names.head; x; x = x->next) {
      if (!x->exclude) continue;
      for (name_selection* i = selection.command_names.head; i; i = i->next) {
        if (i->exclude || strcmp(i->text, x->text) != 0) continue;
        fprintf(stderr, "%s: -c^%s and -c%s conflict.\n", progname, x->text, i->text);
        ++scan.errors;
      }
    }
  }
  check_state_conflicts(TcpSt, selection.tcp_states, true);
  check_state_conflicts(UdpSt, selection.udp_states, false);
  if (opt.list_size && opt.list_offset) {
    fprintf(stderr, "%s: -o and -s are mutually exclusive\n", progname);
    ++scan.errors;
  }
  if (opt.fields) {
    if (opt.terse) {
      fprintf(stderr, "%s: -F and -t are mutually exclusive\n", progname);
      ++scan.errors;
    }
    select_field('p');
    if (opt.marker_format && has_percent_n(opt.marker_format)) {
      fprintf(stderr, "%s: %%n illegal in -r m<fmt> when -F has", progname);
      fprintf(stderr, " been specified: \"%s\"\n", opt.marker_format);
      ++scan.errors;
    }
  }
  if (opt.json && opt.fields) {
    fprintf(stderr, "%s: --json and -F are mutually exclusive\n", progname);
    ++scan.errors;
  }
  if (opt.json && opt.terse) {
    fprintf(stderr, "%s: --json and -t are mutually exclusive\n", progname);
    ++scan.errors;
  }
  // +m alone writes a supplement and exits while +m PATH reads one: given
  // both, neither could happen as asked.
  if (opt.mount_supp_create && opt.mount_supp_path) {
    fprintf(stderr, "%s: +m and +m ", progname);
    safe_print(opt.mount_supp_path, stderr, 0);
    fputs(" are mutually exclusive\n", stderr);
    ++scan.errors;
  }
  walk_dir_requests();
  if (scan.cross_given && !scan.dir_given) {
    fprintf(stderr, "%s: -x must accompany +d or +D\n", progname);
    ++scan.errors;
  }
  if (exempt_list) scan.errors += link_exempt_fs();
}

}  // namespace

void reset_options() {
  scan = scan_state{1, 0, '-', 1, 0, 0, false, false, {}, {}};
  free(opt.marker_buffer);
  opt.marker_buffer = nullptr;
  opt.marker_size = 0;
}

int scan_options(int argc, char** argv) {
  build_option_string();
  scan = scan_state{1, 0, '-', 1, 0, 0, false, false, {}, {}};
  for (;;) {
    const char* value = nullptr;
    int c = next_letter(argc, argv, &value);
    if (c < 0) break;
    if (c > 0) apply_letter(c, value);
  }
  validate();
  if (scan.errors || opt.help || opt.fields_help || opt.version)
    show_usage(scan.errors != 0, opt.fields_help, opt.version);
  if (enter_command_regexes()) show_usage(true, false, false);
  return scan.word;
}

}  // namespace vexa
