// The TCP and UDP state-name tables: state number n is named in slot n.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

// Keeps the state names in arrays indexed by state number, with null in slots that have no name.
// enter_IPstate adds one name per call, and a call with a null name trims the table to its used
// length. build_tcp_states does both for the TCP table; bad input, a duplicate or lack of memory
// ends the program.
state_names TcpSt = {nullptr, 0, 0};
state_names UdpSt = {nullptr, 0, 0};

namespace {

// The table's slots grow in steps of this many.
constexpr int state_slot_step = 32;

void trim_table(state_names& t, const char* type) {
  if (!t.slots) return;
  // An empty table is freed outright, which avoids a realloc to size zero.
  if (t.count == 0) {
    free(t.slots);
    t.slots = nullptr;
    t.allocated = 0;
    return;
  }
  if (t.count < t.allocated) {
    void* smaller = realloc(t.slots, sizeof(char*) * t.count);
    if (!smaller) {
      if (strcmp(type, "TCP") == 0)
        fprintf(stderr, "%s: can't reduce TcpSt[]\n", progname);
      else
        fprintf(stderr, "%s: can't reduce UdpSt[]\n", progname);
      exit_program(1);
    }
    t.slots = static_cast<char**>(smaller);
  }
  t.allocated = t.count;
}

}  // namespace

void enter_IPstate(const char* type, const char* name, int number) {
  if (!type) {
    fprintf(stderr, "%s: no type specified to enter_IPstate()\n", progname);
    exit_program(1);
  }
  state_names* table;
  if (strcmp(type, "TCP") == 0) {
    table = &TcpSt;
  } else if (strcmp(type, "UDP") == 0) {
    table = &UdpSt;
  } else {
    fprintf(stderr, "%s: unknown type for enter_IPstate: %s\n", progname, type);
    exit_program(1);
  }
  state_names& t = *table;
  if (!name) {
    trim_table(t, type);
    return;
  }
  if (!*name || number < 0) {
    fprintf(stderr, "%s: bad %s name (\"%s\"), number=%d\n", progname, type, name, number);
    exit_program(1);
  }
  char* copy = dup_string(name);
  if (!copy) no_space("%s: enter_IPstate(): no %s space for %s\n", progname, type, name);
  if (number + 1 > t.allocated) {
    // The request leaves five slots beyond the one needed, so number 1 asks for at least 7.
    grow_table(t.slots, t.allocated, static_cast<size_t>(number) + 6, state_slot_step,
               [type](size_t, size_t) { no_space("%s: no %s state space\n", progname, type); });
    // New slots must be null before the duplicate test below reads them, and so that gaps between
    // numbers read as unnamed.
    for (int i = t.count; i < t.allocated; ++i) t.slots[i] = nullptr;
    t.count = number + 1;
  } else if (number + 1 > t.count) {
    t.count = number + 1;
  }
  if (t.slots[number]) {
    fprintf(stderr, "%s: duplicate %s state %d (already %s): %s\n", progname, type, number,
            t.slots[number], name);
    exit_program(1);
  }
  t.slots[number] = copy;
}

void build_tcp_states() {
  // Existing slots mean the table is already filled; entering the names again would end in the
  // duplicate error.
  if (TcpSt.slots) return;
  static const struct {
    const char* name;
    int number;
  } states[] = {
      {"ESTABLISHED", 1}, {"SYN_SENT", 2},  {"SYN_RECV", 3}, {"FIN_WAIT1", 4},
      {"FIN_WAIT2", 5},   {"TIME_WAIT", 6}, {"CLOSE", 7},    {"CLOSE_WAIT", 8},
      {"LAST_ACK", 9},    {"LISTEN", 10},   {"CLOSING", 11}, {"CLOSED", 0},
  };
  for (const auto& s : states) enter_IPstate("TCP", s.name, s.number);
  // The highest number is 11, so trimming leaves 12 slots, 0 to 11.
  enter_IPstate("TCP", nullptr, 0);
}

}  // namespace vexa
