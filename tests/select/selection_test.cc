/*
 * Checks how descriptor selections and located marks are decided, working on the global selection
 * and opt that the tests write to directly. One test hangs a hand-built list on selection and
 * compares the match and the flag bit for each name and number. The other passes file records with
 * chosen flag bits to mark_located and reads back which marks were set.
 */
#include <string>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"

namespace vexa {
namespace {

class SelectionTest : public testing::Test {
 protected:
  void SetUp() override { reset_run(); }
  void TearDown() override { reset_run(); }
};

TEST_F(SelectionTest, DescriptorSelection) {
  // The nodes are linked last to first, so the list runs five, cwd, range. The numeric nodes hold
  // inclusive bounds: 0 and 2 both match the first, 3 does not. The named node's bounds 1 and 0
  // are inverted, so they span no number.
  fd_selection range{nullptr, 0, 2, nullptr};
  fd_selection cwd{const_cast<char*>("cwd"), 1, 0, &range};
  fd_selection five{nullptr, 5, 5, &cwd};
  selection.fd_selections = &five;
  struct Case {
    const char* name;
    int num;
    fd_list_kind mode;
    fd_match want;
    bool sel;
  };
  constexpr fd_list_kind inc = fd_list_kind::include, exc = fd_list_kind::exclude;
  constexpr fd_match none = fd_match::none, excluded = fd_match::excluded,
                     included = fd_match::included;
  // A result of none means opposite things in the two modes: number 3 under include is not
  // selected, while 4 under exclude is, because only listed descriptors are dropped. Leading
  // blanks in a name don't prevent a match.
  const Case cases[] = {
      {nullptr, 0, inc, included, true}, {nullptr, 2, inc, included, true},
      {nullptr, 3, inc, none, false},    {nullptr, 5, inc, included, true},
      {"cwd", -1, inc, included, true},  {"  cwd", -1, inc, included, true},
      {"rtd", -1, inc, none, false},     {nullptr, 1, exc, excluded, false},
      {nullptr, 4, exc, none, true},     {"cwd", -1, exc, excluded, false},
      {"txt", -1, exc, none, true},      {nullptr, -1, inc, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "") + "/" + std::to_string(c.num) + " mode " +
                 std::to_string(static_cast<int>(c.mode)));
    selection.fd_list_mode = c.mode;
    EXPECT_EQ(c.want, fd_in_selection(c.name, c.num));
    EXPECT_EQ(c.sel ? sel_fd : 0, fd_selection_bit(c.name, c.num));
  }
  // The list is the test's own: reset_selection must not release it.
  selection.fd_selections = nullptr;
  reset_selection();
  EXPECT_EQ(fd_match::none, fd_in_selection("cwd", 1));
}

// A linked file marks -i (without an address), -N and -K located only when
// it carries the bit and the option asked for it.
TEST_F(SelectionTest, LinkedFilesMarkTheirSelectionsLocated) {
  struct Case {
    bool inet_requested, nfs, tasks;
    uint16_t bits;
    bool inet, on_nfs, task;
  };
  const Case cases[] = {
      {true, true, true, sel_inet, true, false, false},
      {false, true, true, sel_inet, false, false, false},
      {true, true, true, sel_nfs | sel_task, false, true, true},
      {true, false, false, sel_nfs | sel_task, false, false, false},
      {true, true, true, sel_pid, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    // Marks must not carry over between rows: the first sets inet_located and the second expects
    // it false.
    reset_selection();
    selection.inet_requested = c.inet_requested;
    opt.nfs = c.nfs;
    opt.tasks = c.tasks;
    local_file f{};
    f.sel_flags = c.bits;
    mark_located(&f);
    EXPECT_EQ(c.inet, selection.inet_located);
    EXPECT_EQ(c.on_nfs, selection.nfs_located);
    EXPECT_EQ(c.task, selection.task_located);
  }
}

}  // namespace
}  // namespace vexa
