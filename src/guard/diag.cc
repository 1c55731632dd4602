// Where diagnostics go. A one-thread run writes each to standard error as
// it happens. A worker of a parallel pass writes into a log of its own, cut
// into one piece per process, and the pieces are written afterwards in the
// order the processes were listed, which is the order a one-thread run
// writes them in. What the reading of a table shared by all workers writes
// is kept aside and written once, in the piece of the first process (in
// that order) that needed the table, where a one-thread run reads it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "guard/guard.h"

namespace vexa {

// Each thread's own: every worker writes into a log of its own at once.
thread_local diag_log* diag_sink = nullptr;

FILE* diag() { return diag_sink ? diag_sink->stream : stderr; }

namespace {

size_t log_position(diag_log* log) {
  long at = ftell(log->stream);
  return at < 0 ? 0 : static_cast<size_t>(at);
}

}  // namespace

bool open_diag_log(diag_log* log) {
  log->text = nullptr;
  log->size = 0;
  log->stream = open_memstream(&log->text, &log->size);
  log->walk = -1;
  return log->stream != nullptr;
}

void start_diag_piece(diag_log* log, int walk) {
  log->walk = walk;
  log->piece_begin = log_position(log);
  log->piece_has_inserts = false;
}

void end_diag_piece(diag_log* log) {
  size_t end = log_position(log);
  if (end > log->piece_begin || log->piece_has_inserts)
    log->pieces.push_back({log->walk, log->piece_begin, end});
  log->walk = -1;
}

void reset_diag_log(diag_log* log) {
  rewind(log->stream);
  log->pieces.clear();
  log->inserts.clear();
}

namespace {
// Shared-table reads this thread is inside of.
thread_local int shared_reads = 0;
}  // namespace

bool in_shared_read() { return shared_reads > 0; }

FILE* begin_shared_diag(shared_diag* shared) {
  shared_reads++;
  if (!diag_sink) return nullptr;
  FILE* saved = diag_sink->stream;
  free(shared->text);
  shared->text = nullptr;
  shared->len = 0;
  shared->written = false;
  FILE* capture = open_memstream(&shared->text, &shared->len);
  // Without a capture stream the text goes where the worker's others go.
  if (capture) diag_sink->stream = capture;
  return saved;
}

void end_shared_diag(FILE* saved) {
  shared_reads--;
  if (!diag_sink || !saved || diag_sink->stream == saved) return;
  fclose(diag_sink->stream);
  diag_sink->stream = saved;
}

void note_shared_diag(shared_diag* shared) {
  diag_log* log = diag_sink;
  // A one-thread run writes what a table job kept where it needs the table.
  if (!log && shared->len && !shared->written) {
    fwrite(shared->text, 1, shared->len, stderr);
    shared->written = true;
  }
  if (!log || shared->len == 0 || log->walk < 0) return;
  for (size_t i = log->inserts.size(); i-- > 0 && log->inserts[i].walk == log->walk;)
    if (log->inserts[i].shared == shared) return;
  log->inserts.push_back({log->walk, log_position(log), shared});
  log->piece_has_inserts = true;
}

void clear_shared_diag(shared_diag* shared) {
  free(shared->text);
  shared->text = nullptr;
  shared->len = 0;
  shared->written = false;
}

void write_diag_logs(diag_log* const* logs, int count, FILE* out) {
  std::vector<size_t> next(static_cast<size_t>(count), 0);
  std::vector<size_t> next_insert(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; i++) fflush(logs[i]->stream);
  for (;;) {
    // The piece with the lowest walk index among the logs' next pieces.
    int best = -1;
    for (int i = 0; i < count; i++) {
      size_t at = next[static_cast<size_t>(i)];
      if (at >= logs[i]->pieces.size()) continue;
      if (best < 0 ||
          logs[i]->pieces[at].walk < logs[best]->pieces[next[static_cast<size_t>(best)]].walk)
        best = i;
    }
    if (best < 0) break;
    diag_log* log = logs[best];
    const diag_piece& piece = log->pieces[next[static_cast<size_t>(best)]++];
    size_t& ins = next_insert[static_cast<size_t>(best)];
    while (ins < log->inserts.size() && log->inserts[ins].walk < piece.walk) ins++;
    size_t from = piece.begin;
    for (; ins < log->inserts.size() && log->inserts[ins].walk == piece.walk; ins++) {
      const diag_insert& in = log->inserts[ins];
      if (in.at > from) fwrite(log->text + from, 1, in.at - from, out);
      if (in.at > from) from = in.at;
      shared_diag* shared = in.shared;
      if (!shared->written && shared->len) fwrite(shared->text, 1, shared->len, out);
      shared->written = true;
    }
    if (piece.end > from) fwrite(log->text + from, 1, piece.end - from, out);
  }
  fflush(out);
}

}  // namespace vexa
