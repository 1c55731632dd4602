// The option values of -p, -g, -u, -c, -d and -s turned into the selection
// tables that the process, descriptor and socket tests read.
#include <pwd.h>
#include <regex.h>
#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "guard/guard.h"
#include "output/output.h"
#include "select/select.h"

namespace vexa {

namespace {

// Parses option values into the shared selection and answers whether a socket state passes it.
// Each parser splits its value, checks the pieces and stores them in a growing table, a linked
// list or a byte array indexed by state number, returning 0 or, after a diagnostic, 1. Process and
// group IDs are committed as a whole value; UIDs, descriptors and states are stored one by one, so
// good elements stay selected when a neighbour fails. The reset releases everything, including the
// container table, and must leave each structure empty enough to be filled again.
constexpr int id_step = 10;
constexpr int regex_step = 32;
// The longest login name -u accepts.
constexpr int login_max = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Adds the digit to *value; false when the result would not fit in limit.
bool add_digit(uint64_t* value, char c, uint64_t limit) {
  *value = *value * 10 + static_cast<uint64_t>(c - '0');
  // The callers stop at the first false, so the value before the multiplication is never above
  // limit. With limits up to UINT32_MAX the 64-bit product cannot wrap: 4294967295 * 10 + 9 still
  // fits.
  return *value <= limit;
}

// The value of a text made only of digits, capped at INT_MAX; a descriptor
// that high cannot exist, so the cap changes no result.
int digits_value(const char* text, const char* end) {
  uint64_t v = 0;
  for (const char* p = text; p < end; ++p)
    if (!add_digit(&v, *p, INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

// An empty text passes. The range check in select_fds relies on this: in "5-" the high part is
// empty, counts as 0, and is refused for not being above 5 instead of as a non-digit.
bool all_digits(const char* text, const char* end) {
  for (const char* p = text; p < end; ++p)
    if (!is_digit(*p)) return false;
  return true;
}

// The inclusion test: a state with no slot passes, a selected one is marked
// located.
bool included(int state) {
  // The state must not be negative, since it is used as an index below; test_socket_state handles
  // negative states before calling.
  if (state >= TcpSt.count) return true;
  if (!selection.tcp_states.include || !read_shared(selection.tcp_states.include[state]))
    return false;
  // The byte goes from 1 to 2, which is still non-zero, so a located state keeps passing the test
  // above.
  mark_shared(selection.tcp_states.include[state], 2);
  return true;
}

// These overloads let one template read the ID of either entry type, whose fields differ in name
// and signedness.
int32_t entry_id(const id_selection& e) { return e.id; }
uint32_t entry_id(const uid_selection& e) { return e.uid; }

// The duplicate check and growth that the -p, -g and -u tables share.
// Returns false when the table holds id already (after conflict(), when the
// entry there excludes where this one includes or the other way round);
// otherwise makes room for one more entry, fail() printing the message when
// memory runs out, and returns true.
template <class Table, class Conflict, class Fail>
bool room_for_new_id(Table& t, uint64_t id, int exclude, Conflict conflict, Fail fail) {
  for (int i = 0; i < t.count; ++i) {
    const auto& e = t.entries[i];
    // The wide id is narrowed to the entry's own type before comparing. The parsers have already
    // limited it to that type's range, so no two different IDs become equal here.
    if (entry_id(e) != static_cast<decltype(entry_id(e))>(id)) continue;
    if (e.exclude != exclude) conflict();
    return false;
  }
  grow_table(t.entries, t.allocated, static_cast<size_t>(t.count) + 1, id_step, fail);
  return true;
}

// Counts a new entry as an inclusion or an exclusion.
template <class Table>
void count_new_id(Table& t, bool exclude) {
  if (exclude)
    ++t.exclusions;
  else
    ++t.inclusions;
}

}  // namespace

// Works on a local copy of the table and stores it back at the end. A clash between inclusion and
// exclusion fails the call but does not stop it: "5,^5,7" keeps the inclusion of 5, adds 7 and
// returns 1.
int enter_id(id_kind kind, const char* value) {
  const char* group = kind == id_kind::pgid ? " group" : "";
  if (!value) {
    fprintf(stderr, "%s: no process%s ID specified\n", progname, group);
    return 1;
  }
  id_table& table = kind == id_kind::pgid ? selection.pgid_selections : selection.pid_selections;
  // Elements go into slots beyond the table's count; only a value without an
  // illegal character makes them count.
  id_table local = table;
  int failed = 0;
  for (const char* p = value; *p;) {
    int exclude = 0;
    uint64_t id = 0;
    if (*p == '^') {
      exclude = 1;
      ++p;
    }
    for (; *p && *p != ','; ++p) {
      // A number above INT32_MAX is refused like a bad character, at the digit that passes the
      // limit: 2147483648 fails on its last digit. A '^' anywhere but at the start of an element
      // fails here as a non-digit.
      if (!is_digit(*p) || !add_digit(&id, *p, INT32_MAX)) {
        fprintf(stderr, "%s: illegal process%s ID: ", progname, group);
        safe_print(value, stderr, safe_nl);
        // Growing may have moved the array, so its address and capacity are handed back even on
        // failure; otherwise the table would keep a stale pointer. The count stays as it was: for
        // "12,34x" the slot holding 12 is simply overwritten by the next value.
        table.entries = local.entries;
        table.allocated = local.allocated;
        return 1;
      }
    }
    if (*p == ',') ++p;
    bool added = room_for_new_id(
        local, id, exclude,
        [&] {
          fprintf(stderr, "%s: P%sID %d has been included and excluded.\n", progname,
                  kind == id_kind::pgid ? "G" : "", static_cast<int>(id));
          failed = 1;
        },
        [group](size_t n, size_t) {
          // This fixed text, like the UID one below, ends without a newline.
          no_space("%s: no space for %d process%s IDs", progname, static_cast<int>(n), group);
        });
    // Repeating an ID in the same sense is dropped silently and is no error.
    if (!added) continue;
    local.entries[local.count++] = {static_cast<int32_t>(id), 0, exclude};
    count_new_id(local, exclude);
  }
  // The new count and the inclusion and exclusion totals take effect together here.
  table = local;
  return failed;
}

// Each element is a UID or a login name, either one negated by a leading '^'. Unlike enter_id this
// writes straight to the shared table, and a bad element only sets failed, so the rest of the list
// is still read and its problems are told in the same run.
int select_uids(const char* value) {
  if (!value) {
    fprintf(stderr, "%s: no UIDs specified\n", progname);
    return 1;
  }
  int failed = 0;
  for (const char* p = value; *p;) {
    unsigned char exclude = 0;
    if (*p == '^') {
      exclude = 1;
      ++p;
    }
    const char* start = p;
    while (*p && *p != ',') ++p;
    const char* end = p;
    if (*p == ',') ++p;
    size_t len = static_cast<size_t>(end - start);
    char name[login_max + 1];
    if (len > static_cast<size_t>(login_max)) {
      // The text is too long for the name buffer, so the message needs its own copy. The copy runs
      // to the end of the value and is then cut at this element's end.
      char* whole = dup_string(start);
      if (whole) whole[len] = '\0';
      fprintf(stderr, "%s: -u login name > %d characters: ", progname, login_max);
      safe_print(whole, stderr, safe_nl);
      free(whole);
      failed = 1;
      continue;
    }
    memcpy(name, start, len);
    name[len] = '\0';
    uint64_t uid = 0;
    bool numeric = all_digits(name, name + len);
    // Passing UINT32_MAX clears numeric, which sends the text to the login lookup. The partial
    // number left in uid does not matter, because a successful lookup overwrites it.
    for (size_t i = 0; numeric && i < len; ++i) numeric = add_digit(&uid, name[i], UINT32_MAX);
    // A number too big for a UID is looked up as a name, which fails.
    if (!numeric) {
      struct passwd* pw = getpwnam(name);
      if (!pw) {
        fprintf(stderr, "%s: can't get UID for ", progname);
        safe_print(name, stderr, safe_nl);
        failed = 1;
        continue;
      }
      uid = pw->pw_uid;
    }
    uid_table& t = selection.uid_selections;
    bool added = room_for_new_id(
        t, uid, exclude,
        [&] {
          fprintf(stderr, "%s: UID %u has been included and excluded.\n", progname,
                  static_cast<unsigned>(uid));
          failed = 1;
        },
        [](size_t, size_t) { no_space("%s: no space for UIDs", progname); });
    if (!added) continue;
    // A login is kept only when the element was given as a name; it stays null for a number. The
    // table owns the copy.
    char* login = nullptr;
    if (!numeric) {
      login = dup_string(name);
      if (!login) no_space_for(name, "%s: no space for login: ", progname);
    }
    t.entries[t.count++] = {static_cast<uint32_t>(uid), login, exclude, 0};
    count_new_id(t, exclude);
  }
  return failed;
}

// Adds one name to the front of the caller's list, so the list runs from the newest to the oldest,
// and counts it in the caller's totals. A value starting with '-' or '+' is treated as a missing
// one.
int select_name(const char* option, const char* value, name_selection** list, int* inclusions,
                int* exclusions) {
  if (!value || *value == '-' || *value == '+') {
    fprintf(stderr, "%s: missing %s option value\n", progname, option);
    return 1;
  }
  uint16_t exclude = 0;
  if (*value == '^') {
    exclude = 1;
    ++value;
  }
  size_t len = 0;
  // Both allocations are made before the list is touched, so a failure leaves the list and the
  // counts unchanged. The text is copied after the '^' was skipped, and len is measured without
  // it.
  char* text = dup_string(value, &len);
  if (!text) {
    fprintf(stderr, "%s: no string copy space: ", progname);
    safe_print(value, stderr, safe_nl);
    return 1;
  }
  auto* n = static_cast<name_selection*>(malloc(sizeof(name_selection)));
  if (!n) {
    fprintf(stderr, "%s: no list space: ", progname);
    safe_print(value, stderr, safe_nl);
    free(text);
    return 1;
  }
  *n = {text, static_cast<int>(len), 0, exclude, *list};
  *list = n;
  if (exclude)
    ++*exclusions;
  else
    ++*inclusions;
  return 0;
}

// The value must start with the opening slash, which is skipped without a check. The pattern ends
// at the next slash, so it cannot contain one itself, and the characters after it are modifiers:
// "/ab/i" compiles ab without regard to case.
int select_command_regex(const char* value) {
  const char* begin = value + 1;
  const char* close = strchr(begin, '/');
  if (!close) {
    fprintf(stderr, "%s: regexp doesn't end with '/': ", progname);
    safe_print(value, stderr, safe_nl);
    return 1;
  }
  int flags = REG_EXTENDED | REG_NOSUB;
  // Counts instead of flags, so a repeated modifier gets its message only on the second use while
  // every further use still fails the value.
  int seen_i = 0, seen_x = 0, seen_b = 0;
  bool conflict_told = false, failed = false;
  for (const char* m = close + 1; *m; ++m) {
    switch (*m) {
      case 'i':
        if (++seen_i == 1) {
          flags |= REG_ICASE;
        } else {
          if (seen_i == 2) {
            fprintf(stderr, "%s: i regexp modifier already used: ", progname);
            safe_print(value, stderr, safe_nl);
          }
          failed = true;
        }
        break;
      case 'x':
      case 'b': {
        bool is_x = *m == 'x';
        // x and b share this branch because each must check the other. Extended syntax is the
        // default, so x changes no flag and b clears REG_EXTENDED.
        int& mine = is_x ? seen_x : seen_b;
        int other = is_x ? seen_b : seen_x;
        if (++mine == 1) {
          if (other) {
            if (!conflict_told) {
              fprintf(stderr, "%s: b and x regexp modifiers conflict: ", progname);
              safe_print(value, stderr, safe_nl);
              conflict_told = true;
            }
            failed = true;
          } else if (!is_x) {
            flags &= ~REG_EXTENDED;
          }
        } else {
          if (mine == 2) {
            if (is_x)
              fprintf(stderr, "%s: x regexp modifier already used: ", progname);
            else
              fprintf(stderr, "%s: b regexp modifier already used: ", progname);
            safe_print(value, stderr, safe_nl);
          }
          failed = true;
        }
        break;
      }
      default:
        fprintf(stderr, "%s: invalid regexp modifier: %c\n", progname, *m);
        failed = true;
        break;
    }
  }
  // Modifiers are all read before giving up, so several mistakes are told at once. Nothing has
  // been allocated yet, so there is nothing to free.
  if (failed) return 1;
  char* pattern = dup_string(begin);
  // The copy starts after the opening slash; cutting it at the closing one drops the modifiers.
  if (pattern) pattern[close - begin] = '\0';
  if (!pattern) no_space_for(value, "%s: no regexp space for: ", progname);
  regex_table& t = selection.command_regexes;
  grow_table(t.entries, t.allocated, static_cast<size_t>(t.count) + 1, regex_step,
             [value](size_t, size_t) {
               fprintf(stderr, "%s: no space for regexp: ", progname);
               safe_print(value, stderr, safe_nl);
             });
  // This slot lies beyond the count until the pattern has compiled. A failed one is therefore
  // never seen by the reset, which would call regfree on it, and the next pattern reuses the slot.
  command_regex& e = t.entries[t.count];
  int rc = regcomp(&e.compiled, pattern, flags);
  if (rc != 0) {
    char text[256];
    regerror(rc, &e.compiled, text, sizeof(text));
    fprintf(stderr, "%s: regexp error: ", progname);
    safe_print(value, stderr, 0);
    fprintf(stderr, ": %s\n", text);
    free(pattern);
    return 1;
  }
  e.pattern = pattern;
  e.located = 0;
  ++t.count;
  return 0;
}

// Takes either a name or, when name is null, a number range with both ends included. The list
// holds inclusions or exclusions but not both: after "1" has set the mode, "^2" is refused with 1,
// and no_warnings silences only the message.
int add_fd_selection(const char* name, int low, int high, bool exclude) {
  fd_list_kind kind = exclude ? fd_list_kind::exclude : fd_list_kind::include;
  if (selection.fd_list_mode != fd_list_kind::none && selection.fd_list_mode != kind) {
    if (!opt.no_warnings) {
      char text[256];
      const char* hat = exclude ? "^" : "";
      if (name)
        snprintf(text, sizeof(text), "%s%s", hat, name);
      else if (low != high)
        snprintf(text, sizeof(text), "%s%d-%d", hat, low, high);
      else
        snprintf(text, sizeof(text), "%s%d", hat, low);
      fprintf(stderr, "%s: %s in an %s -d list: %s\n", progname, exclude ? "exclude" : "include",
              selection.fd_list_mode == fd_list_kind::exclude ? "exclude" : "include", text);
    }
    return 1;
  }
  auto* e = static_cast<fd_selection*>(malloc(sizeof(fd_selection)));
  if (!e) no_space("%s: no space for FD list entry\n", progname);
  size_t name_len = name ? strlen(name) : 0;
  // A name made only of digits becomes a one-number range, so "3" is stored as low 3 and high 3,
  // and is recognised as a duplicate of that range.
  if (name && name_len && all_digits(name, name + name_len)) {
    low = high = digits_value(name, name + name_len);
    name = nullptr;
  }
  *e = {nullptr, low, high, nullptr};
  if (name) {
    e->name = dup_string(name);
    if (!e->name) no_space("%s: no space for copy of: %s\n", progname, name);
    // A low above the high is an empty range, so no descriptor number can fall inside a named
    // entry.
    e->low = 1;
    e->high = 0;
  }
  for (fd_selection* f = selection.fd_selections; f; f = f->next) {
    // Names are compared with names and ranges with ranges, both ends equal. Overlapping ranges
    // such as 1-5 and 2-3 are separate entries.
    bool same = e->name ? f->name && strcmp(f->name, e->name) == 0
                        : !f->name && f->low == e->low && f->high == e->high;
    if (same) {
      free(e->name);
      free(e);
      return 0;
    }
  }
  e->next = selection.fd_selections;
  selection.fd_selections = e;
  // The mode is fixed only by an entry that was really linked.
  selection.fd_list_mode = kind;
  return 0;
}

int select_fds(const char* value) {
  if (!value || !*value) {
    fprintf(stderr, "%s: no file descriptor specified\n", progname);
    return 1;
  }
  // The elements are cut apart in place, which needs a writable copy; add_fd_selection duplicates
  // the names it keeps, so the copy can be freed at the end.
  char* copy = dup_string(value);
  if (!copy) no_space_for(value, "%s: no space for fd string: ", progname);
  int failed = 0;
  for (char* p = copy; *p;) {
    char* start = p;
    while (*p && *p != ',') ++p;
    if (*p == ',') *p++ = '\0';
    if (!*start) continue;
    bool exclude = false;
    if (*start == '^') {
      exclude = true;
      ++start;
    }
    // Splitting at the last dash leaves any earlier one in the low part, where it counts as a
    // non-digit: "1-2-3" is refused with problem 2. An element with a dash is always read as a
    // range, never as a name.
    char* dash = strrchr(start, '-');
    if (!dash) {
      failed |= add_fd_selection(start, 0, 0, exclude);
      continue;
    }
    // 1: dash at the start, 2: a non-digit, 3: low not below high.
    int problem = 0;
    char* high = dash + 1;
    char* high_end = high + strlen(high);
    int lo = 0, hi = 0;
    // This test must come first, since the empty low part would pass all_digits and be read as 0.
    if (dash == start) {
      problem = 1;
    } else if (!all_digits(start, dash) || !all_digits(high, high_end)) {
      problem = 2;
    } else {
      lo = digits_value(start, dash);
      hi = digits_value(high, high_end);
      // Equal ends are refused, so "5-5" fails while "5" is accepted. Two numbers beyond INT_MAX
      // are both capped to it and fail here too.
      if (hi <= lo) problem = 3;
    }
    if (problem) {
      if (problem == 1)
        fprintf(stderr, "%s: illegal FD range for -d: ", progname);
      else if (problem == 2)
        fprintf(stderr, "%s: non-digit in -d FD range: ", progname);
      else
        fprintf(stderr, "%s: -d FD range's low >= its high: ", progname);
      safe_print(start, stderr, safe_nl);
      failed = 1;
      continue;
    }
    failed |= add_fd_selection(nullptr, lo, hi, exclude);
  }
  free(copy);
  return failed;
}

// Expects a non-null value such as "tcp:" followed by state names, with the protocol in any letter
// case. Later values for the same protocol add to the earlier ones.
int select_states(const char* value) {
  const char* proto;
  state_names* names;
  state_selection* sel;
  if (strncasecmp(value, "tcp:", 4) == 0) {
    proto = "TCP";
    names = &TcpSt;
    sel = &selection.tcp_states;
  } else if (strncasecmp(value, "udp:", 4) == 0) {
    proto = "UDP";
    names = &UdpSt;
    sel = &selection.udp_states;
  } else {
    fprintf(stderr, "%s: unknown -s protocol: \"%s\"\n", progname, value);
    return 1;
  }
  if (!value[4]) {
    fprintf(stderr, "%s: no %s state names in: %s\n", progname, proto, value);
    return 1;
  }
  // The state names are built before their count is read or the byte arrays are sized by it.
  build_tcp_states();
  if (names->count == 0) {
    fprintf(stderr, "%s: no %s state names available: %s\n", progname, proto, value);
    return 1;
  }
  // Both arrays are made on the first value for a protocol and kept. Zeroed bytes mean not
  // selected, and having both lets the loop choose either one without a null check.
  if (!sel->include) {
    sel->include = static_cast<unsigned char*>(calloc(names->count, 1));
    if (!sel->include)
      no_space("%s: no %s table space\n", progname,
               names == &TcpSt ? "TCP state inclusion" : "UDP state inclusion");
  }
  if (!sel->exclude) {
    sel->exclude = static_cast<unsigned char*>(calloc(names->count, 1));
    if (!sel->exclude)
      no_space("%s: no %s table space\n", progname,
               names == &TcpSt ? "TCP state exclusion" : "UDP state exclusion");
  }
  char* scratch = dup_string(value + 4);
  if (!scratch) no_space("%s: no temporary state argument space for: %s\n", progname, value);
  int failed = 0;
  for (char* p = scratch; *p;) {
    char* element = p;
    while (*p && *p != ',') ++p;
    if (*p == ',') *p++ = '\0';
    char* name = element;
    bool is_exclusion = *name == '^';
    if (is_exclusion) ++name;
    if (!*name) {
      fprintf(stderr, "%s: NULL %s state name in: %s\n", progname, proto, value);
      failed = 1;
      continue;
    }
    int slot = -1;
    for (int i = 0; i < names->count; ++i) {
      // The slot index is the state number itself, and the table may have gaps, so null slots are
      // skipped.
      if (names->slots[i] && strcasecmp(names->slots[i], name) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      fprintf(stderr, "%s: unknown %s state name: %s\n", progname, proto, element);
      failed = 1;
      continue;
    }
    unsigned char* bytes = is_exclusion ? sel->exclude : sel->include;
    // Duplicates are looked for only within the same kind. A state may stand in both arrays, and
    // then test_socket_state lets the exclusion win.
    if (bytes[slot]) {
      fprintf(stderr, "%s: duplicate %s %sclusion: %s\n", progname, proto,
              is_exclusion ? "ex" : "in", element);
      failed = 1;
      continue;
    }
    bytes[slot] = 1;
    ++(is_exclusion ? sel->exclude_count : sel->include_count);
  }
  free(scratch);
  return failed;
}

// The kernel's UDP tables give state numbers too; they are tested against
// the TCP selections like any TCP state.
bool test_socket_state(int state) {
  // Exclusions are tested first, then any inclusions must match as well. A negative state passes
  // in both branches, and so does every state when neither kind was given.
  if (selection.tcp_states.exclude_count) {
    if (state < 0) return true;
    if (state < TcpSt.count && selection.tcp_states.exclude && selection.tcp_states.exclude[state])
      return false;
    if (!selection.tcp_states.include_count) return true;
    return included(state);
  }
  if (selection.tcp_states.include_count && state >= 0) return included(state);
  return true;
}

void reset_id_selections() {
  reset_container_selections();
  free(selection.pid_selections.entries);
  free(selection.pgid_selections.entries);
  selection.pid_selections = selection.pgid_selections = {nullptr, 0, 0, 0, 0};
  // The login is null for entries given by number, which free accepts.
  for (int i = 0; i < selection.uid_selections.count; ++i)
    free(selection.uid_selections.entries[i].login);
  free(selection.uid_selections.entries);
  selection.uid_selections = {nullptr, 0, 0, 0, 0};
  for (name_selection* n = selection.command_names.head; n;) {
    name_selection* next = n->next;
    free(n->text);
    free(n);
    n = next;
  }
  selection.command_names = {nullptr, 0, 0};
  for (int i = 0; i < selection.command_regexes.count; ++i) {
    // regfree releases what regcomp allocated inside the slot, so it has to run before the array
    // of slots is freed.
    regfree(&selection.command_regexes.entries[i].compiled);
    free(selection.command_regexes.entries[i].pattern);
  }
  free(selection.command_regexes.entries);
  selection.command_regexes = {nullptr, 0, 0};
  for (fd_selection* f = selection.fd_selections; f;) {
    fd_selection* next = f->next;
    free(f->name);
    free(f);
    f = next;
  }
  selection.fd_selections = nullptr;
  selection.fd_list_mode = fd_list_kind::none;
  // Null pointers and zero counts make the next select_states allocate fresh zeroed arrays; the
  // state names themselves are kept.
  for (state_selection* sel : {&selection.tcp_states, &selection.udp_states}) {
    free(sel->include);
    free(sel->exclude);
    *sel = {nullptr, nullptr, 0, 0};
  }
}

}  // namespace vexa
