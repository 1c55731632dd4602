// The diagnostics of collection workers: each worker's log is cut into one
// piece per process, and the pieces come out in process-list order, with
// the text of a shared table's read once, where the first process that
// needed the table stands.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/guard.h"

namespace vexa {
namespace {

// What write_diag_logs writes, as a string.
std::string written(std::vector<diag_log*> logs) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  write_diag_logs(logs.data(), static_cast<int>(logs.size()), out);
  fclose(out);
  std::string s(text, size);
  free(text);
  return s;
}

// One process's diagnostics on the log: its piece with the texts, and a
// shared table's text needed (once or more) after the first text.
void process(diag_log* log, int walk, std::vector<std::string> texts,
             shared_diag* needs = nullptr) {
  diag_sink = log;
  start_diag_piece(log, walk);
  for (size_t i = 0; i < texts.size(); i++) {
    fputs(texts[i].c_str(), diag());
    if (i == 0 && needs) {
      note_shared_diag(needs);
      note_shared_diag(needs);
    }
  }
  if (texts.empty() && needs) note_shared_diag(needs);
  end_diag_piece(log);
  diag_sink = nullptr;
}

// A shared table read on the log's thread: what the read writes is kept.
void read_table(diag_log* log, shared_diag* table, const char* text) {
  diag_sink = log;
  FILE* saved = begin_shared_diag(table);
  fputs(text, diag());
  end_shared_diag(saved);
  diag_sink = nullptr;
}

TEST(DiagLogs, PiecesInListOrderSharedTextOnceAtItsFirstNeed) {
  diag_log a{}, b{};
  ASSERT_TRUE(open_diag_log(&a));
  ASSERT_TRUE(open_diag_log(&b));
  shared_diag table{};
  // Worker a takes processes 0, 2 and 5, worker b takes 1, 3 and 4. The
  // table is read by a for process 5, but process 3 (on b) needed it too,
  // and so did process 4, which wrote nothing of its own.
  process(&a, 0, {"a0\n"});
  process(&b, 1, {});
  process(&a, 2, {"a2 one\n", "a2 two\n"});
  read_table(&a, &table, "table warning\n");
  process(&a, 5, {"a5\n"}, &table);
  process(&b, 3, {"b3 before\n", "b3 after\n"}, &table);
  process(&b, 4, {}, &table);
  EXPECT_EQ("a0\na2 one\na2 two\nb3 before\ntable warning\nb3 after\na5\n", written({&a, &b}));
  // Without a worker's log, diagnostics go straight to standard error and
  // nothing is kept.
  EXPECT_EQ(stderr, diag());
  shared_diag direct{};
  EXPECT_EQ(nullptr, begin_shared_diag(&direct));
  EXPECT_EQ(0u, direct.len);
  // The next pass starts empty, with the memory kept.
  reset_diag_log(&a);
  reset_diag_log(&b);
  clear_shared_diag(&table);
  process(&b, 0, {"again\n"});
  EXPECT_EQ("again\n", written({&a, &b}));
  fclose(a.stream);
  fclose(b.stream);
  free(a.text);
  free(b.text);
}

}  // namespace
}  // namespace vexa
