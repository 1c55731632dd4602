#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"

namespace vexa {
namespace {

// Releases the pass's records and restores the selection state.
void clear_records() {
  for (int i = 0; i < local_proc_count; i++) free_lproc_files(&local_procs[i]);
  local_proc_count = 0;
  cur_proc = nullptr;
  last_file = nullptr;
  select_flags = 0;
  select_all = true;
  fd_selections = nullptr;
  fd_list_mode = fd_list_kind::none;
  reset_run();
  if (!name_buf) {
    name_buf = static_cast<char*>(malloc(name_buf_capacity));
    name_buf_size = name_buf_capacity;
  }
}

class RecordsTest : public testing::Test {
 protected:
  void SetUp() override { clear_records(); }
  void TearDown() override { clear_records(); }
};

TEST_F(RecordsTest, TableGrowsBy128AndKeepsRecords) {
  alloc_lproc(1, 1, 0, 0, "first", proc_selected, sel_pid);
  int cap = local_proc_capacity;
  ASSERT_GE(cap, 128);
  ASSERT_EQ(0, cap % 128);
  for (int i = 2; i <= cap + 1; i++) {
    std::string cmd = "cmd" + std::to_string(i);
    alloc_lproc(i, i, 1, 0, cmd.c_str(), 0, 0);
  }
  EXPECT_EQ(cap + 1, local_proc_count);
  EXPECT_EQ(cap + 128, local_proc_capacity);
  EXPECT_EQ(&local_procs[cap], cur_proc);
  EXPECT_STREQ("first", local_procs[0].cmd);
  EXPECT_EQ(sel_pid, local_procs[0].sel_flags);
  for (int i = 1; i <= cap; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i + 1, local_procs[i].pid);
    EXPECT_EQ(0, local_procs[i].tid);
    EXPECT_EQ(nullptr, local_procs[i].files);
    EXPECT_EQ("cmd" + std::to_string(i + 1), local_procs[i].cmd);
  }
}

TEST_F(RecordsTest, DescriptorTexts) {
  struct Case {
    const char* name;
    int num;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, 7, "   7"},     {nullptr, 0, "   0"},
      {nullptr, 9999, "9999"},  {nullptr, 10000, "*000"},
      {nullptr, 12345, "*345"}, {nullptr, 123456, "*456"},
      {nullptr, -1, ""},        {"cwd", -1, "cwd"},
      {"txt", 5, "txt"},        {"abcdefghij", 3, "abcdefg"},
  };
  alloc_lproc(10, 10, 1, 0, "x", proc_selected, sel_pid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    alloc_lfile(c.name, c.num);
    EXPECT_STREQ(c.want, cur_file->fd);
    EXPECT_EQ(' ', cur_file->access);
    EXPECT_EQ(' ', cur_file->lock);
    EXPECT_EQ(-1, cur_file->tcp_tpi.kind);
    EXPECT_EQ(sel_pid, cur_file->sel_flags);
  }
}

TEST_F(RecordsTest, LinkingKeepsOrderAndReusesExcludedSpare) {
  alloc_lproc(20, 20, 1, 0, "x", proc_selected, sel_pid);
  alloc_lfile(nullptr, 1);
  set_nm("spare");
  cur_file->sel_flags |= sel_excluded;
  local_file* spare = cur_file;
  link_lfile();
  EXPECT_EQ(nullptr, cur_proc->files);
  EXPECT_EQ(0, cur_proc->state & proc_has_files);
  EXPECT_EQ(spare, cur_file);

  alloc_lfile(nullptr, 2);
  EXPECT_EQ(spare, cur_file);  // reused, its texts released
  EXPECT_EQ(nullptr, cur_file->nm);
  EXPECT_EQ(0, cur_file->sel_flags & sel_excluded);
  link_lfile();
  EXPECT_EQ(nullptr, cur_file);
  alloc_lfile(nullptr, 3);
  link_lfile();
  ASSERT_NE(nullptr, cur_proc->files);
  EXPECT_STREQ("   2", cur_proc->files->fd);
  ASSERT_NE(nullptr, cur_proc->files->next);
  EXPECT_STREQ("   3", cur_proc->files->next->fd);
  EXPECT_EQ(cur_proc->files->next, last_file);
  EXPECT_NE(0, cur_proc->state & proc_has_files);

  // A process that did not pass the process tests gives its files no bits.
  alloc_lproc(21, 21, 1, 0, "y", 0, sel_pid);
  last_file = nullptr;
  alloc_lfile(nullptr, 1);
  EXPECT_EQ(0, cur_file->sel_flags);
}

TEST_F(RecordsTest, TextsAndNameAdditions) {
  alloc_lproc(30, 30, 1, 0, "x", proc_selected, sel_pid);
  alloc_lfile(nullptr, 4);
  set_nm("/a");
  set_nm(nullptr);
  set_nm("");
  EXPECT_STREQ("/a", cur_file->nm);
  set_dev_ch("0x1234");
  set_dev_ch("");
  EXPECT_STREQ("0x1234", cur_file->dev_ch);

  add_name_addition("ignored", 0);
  EXPECT_EQ(nullptr, cur_file->name_addition);
  add_name_addition(nullptr, 3);
  EXPECT_EQ(nullptr, cur_file->name_addition);
  add_name_addition("a", 1);
  add_name_addition("b", 1);
  EXPECT_STREQ("a b", cur_file->name_addition);
  add_name_addition("(deleted)xyz", 9);
  EXPECT_STREQ("a b (deleted)", cur_file->name_addition);
  link_lfile();
}

TEST_F(RecordsTest, DescriptorSelection) {
  fd_selection range{nullptr, 0, 2, nullptr};
  fd_selection cwd{const_cast<char*>("cwd"), 1, 0, &range};
  fd_selection five{nullptr, 5, 5, &cwd};
  fd_selections = &five;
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
  const Case cases[] = {
      {nullptr, 0, inc, included, true}, {nullptr, 2, inc, included, true},
      {nullptr, 3, inc, none, false},    {nullptr, 5, inc, included, true},
      {"cwd", -1, inc, included, true},  {"  cwd", -1, inc, included, true},
      {"rtd", -1, inc, none, false},     {nullptr, 1, exc, excluded, false},
      {nullptr, 4, exc, none, true},     {"cwd", -1, exc, excluded, false},
      {"txt", -1, exc, none, true},      {nullptr, -1, inc, none, false},
  };
  alloc_lproc(40, 40, 1, 0, "x", proc_selected, sel_pid);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "") + "/" + std::to_string(c.num) + " mode " +
                 std::to_string(static_cast<int>(c.mode)));
    fd_list_mode = c.mode;
    EXPECT_EQ(c.want, fd_in_selection(c.name, c.num));
    alloc_lfile(c.name, c.num);
    EXPECT_EQ(c.sel, (cur_file->sel_flags & sel_fd) != 0);
  }
  fd_selections = nullptr;
  EXPECT_EQ(fd_match::none, fd_in_selection("cwd", 1));
}

TEST_F(RecordsTest, FinalListingTest) {
  struct Case {
    bool all;
    bool and_sel;
    uint16_t want;
    uint16_t has;
    bool listed;
  };
  const Case cases[] = {
      {false, false, sel_pid | sel_fd, sel_pid, true},
      {false, true, sel_pid | sel_fd, sel_pid, false},
      {false, true, sel_pid | sel_fd, sel_pid | sel_fd | sel_cmd, true},
      {false, false, sel_pid, 0, false},
      {true, true, select_all_mask, sel_cmd, true},
      {false, false, sel_pid, sel_pid | sel_excluded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.has) + (c.and_sel ? " -a" : ""));
    select_all = c.all;
    opt.and_selections = c.and_sel;
    select_flags = c.want;
    local_file f{};
    f.sel_flags = c.has;
    EXPECT_EQ(c.listed, file_is_listed(&f));
  }
  EXPECT_FALSE(file_is_listed(nullptr));
}

TEST_F(RecordsTest, SortByPidThenTid) {
  const int32_t ids[][2] = {{30, 0}, {5, 9}, {5, 0}, {-1, 0}, {5, 7}, {12, 0}};
  for (const auto& id : ids) {
    alloc_lproc(id[0], 0, 0, 0, "x", 0, 0);
    cur_proc->tid = id[1];
  }
  std::vector<local_proc*> refs;
  for (int i = 0; i < local_proc_count; i++) refs.push_back(&local_procs[i]);
  std::sort(refs.begin(), refs.end(),
            [](local_proc* a, local_proc* b) { return compare_pid_tid(a, b) < 0; });
  std::vector<std::pair<int, int>> got;
  for (local_proc* p : refs) got.push_back({p->pid, p->tid});
  const std::vector<std::pair<int, int>> want = {{-1, 0}, {5, 0}, {5, 7}, {5, 9}, {12, 0}, {30, 0}};
  EXPECT_EQ(want, got);
  EXPECT_EQ(0, compare_pid_tid(refs[1], refs[1]));
}

TEST_F(RecordsTest, ReleaseDropsFilesAndCommand) {
  alloc_lproc(50, 50, 1, 0, "x", proc_selected, sel_pid);
  last_file = nullptr;
  for (int i = 0; i < 3; i++) {
    alloc_lfile(nullptr, i);
    set_nm("/n");
    set_dev_ch("d");
    add_name_addition("a", 1);
    link_lfile();
  }
  free_lproc_files(cur_proc);
  EXPECT_EQ(nullptr, cur_proc->files);
  EXPECT_EQ(nullptr, cur_proc->cmd);
}

}  // namespace
}  // namespace vexa
