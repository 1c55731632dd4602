// The printing of a socket's state and queue sizes (the TCP/TPI
// information).
#include <stdio.h>
#include <string.h>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

namespace {

// One queue piece: its own field with -F, else a blank or '(' before it.
void print_queue(const char* label, unsigned long value, int* pieces) {
  if (opt.fields) {
    printf("T%s=%lu%c", label, value, field_output.terminator);
  } else {
    putchar(*pieces ? ' ' : '(');
    printf("%s=%lu", label, value);
  }
  ++*pieces;
}

// The state's name for the -T state piece, composed in buf when the state
// has none of its own; none when the piece is not shown.
const char* state_text(const tcp_tpi_info& t, char* buf, size_t size) {
  if (!(opt.tcp_info & settings::tcp_info_state) || t.kind != proto_tcp) return nullptr;
  build_tcp_states();
  if (t.state < 0 || t.state >= TcpSt.count) {
    snprintf(buf, size, "UNKNOWN_TCP_STATE_%d", t.state);
    return buf;
  }
  return TcpSt.slots[t.state];
}

}  // namespace

void print_tcp_state_info(const local_file* f, bool end_line) {
  const tcp_tpi_info& t = f->tcp_tpi;
  int pieces = 0;
  char unknown[128];
  if (const char* text = state_text(t, unknown, sizeof unknown)) {
    if (opt.fields)
      printf("%cST=%s%c", 'T', text, field_output.terminator);
    else
      printf("(%s", text);
    pieces = 1;
  }
  if (opt.tcp_info & settings::tcp_info_queues) {
    if (t.rq_def) print_queue("QR", t.rq, &pieces);
    if (t.sq_def) print_queue("QS", t.sq, &pieces);
  }
  if (!opt.fields && pieces) putchar(')');
  if (end_line) putchar('\n');
}

void append_tcp_state_info(text_buffer* b, const local_file* f) {
  const tcp_tpi_info& t = f->tcp_tpi;
  int pieces = 0;
  char text_buf[128];
  if (const char* text = state_text(t, text_buf, sizeof text_buf)) {
    text_append_char(b, '(');
    text_append(b, text, strlen(text));
    pieces = 1;
  }
  if (opt.tcp_info & settings::tcp_info_queues) {
    for (int i = 0; i < 2; i++) {
      bool def = i == 0 ? t.rq_def : t.sq_def;
      if (!def) continue;
      int n = snprintf(text_buf, sizeof text_buf, "%c%s=%lu", pieces ? ' ' : '(',
                       i == 0 ? "QR" : "QS", i == 0 ? t.rq : t.sq);
      text_append(b, text_buf, static_cast<size_t>(n));
      pieces++;
    }
  }
  if (pieces) text_append_char(b, ')');
}

}  // namespace vexa
