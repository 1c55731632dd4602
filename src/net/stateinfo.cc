// The -s state test applied to every TCP/UDP socket found, and the printing
// of a socket's state and queue sizes (the TCP/TPI information).
#include <stdio.h>

#include "net/net.h"

namespace vexa {

namespace {

// The inclusion test: a state with no slot passes, a selected one is marked
// located.
bool included(int state) {
  if (state >= TcpSt.count) return true;
  if (!tcp_state_include || !tcp_state_include[state]) return false;
  tcp_state_include[state] = 2;
  return true;
}

// One queue piece: its own field with -F, else a blank or '(' before it.
void print_queue(const char* label, unsigned long value, int* pieces) {
  if (opt.fields) {
    printf("T%s=%lu%c", label, value, field_terminator);
  } else {
    putchar(*pieces ? ' ' : '(');
    printf("%s=%lu", label, value);
  }
  ++*pieces;
}

}  // namespace

// The kernel's UDP tables give state numbers too; they are tested against
// the TCP selections like any TCP state.
bool test_socket_state(int state) {
  if (tcp_exclude_count) {
    if (state < 0) return true;
    if (state < TcpSt.count && tcp_state_exclude && tcp_state_exclude[state])
      return false;
    if (!tcp_include_count) return true;
    return included(state);
  }
  if (tcp_include_count && state >= 0) return included(state);
  return true;
}

void print_tcp_state_info(bool end_line) {
  const tcp_tpi_info& t = cur_file->tcp_tpi;
  int pieces = 0;
  if ((opt.tcp_info & settings::tcp_info_state) && t.kind == 0) {
    build_tcp_states();
    char unknown[128];
    const char* text;
    if (t.state < 0 || t.state >= TcpSt.count) {
      snprintf(unknown, sizeof unknown, "UNKNOWN_TCP_STATE_%d", t.state);
      text = unknown;
    } else {
      text = TcpSt.slots[t.state];
    }
    if (text) {
      if (opt.fields)
        printf("%cST=%s%c", 'T', text, field_terminator);
      else
        printf("(%s", text);
      pieces = 1;
    }
  }
  if (opt.tcp_info & settings::tcp_info_queues) {
    if (t.rq_def) print_queue("QR", t.rq, &pieces);
    if (t.sq_def) print_queue("QS", t.sq, &pieces);
  }
  if (!opt.fields && pieces) putchar(')');
  if (end_line) putchar('\n');
}

}  // namespace vexa
