/*
 * Checks the process and file records that the output code prints: how the table grows, how files
 * are started, linked and released, how their texts are set, and which files the selection lists.
 * A test adds a process, which becomes test_proc, then starts a file with add_file, fills in
 * test_file and passes it on with link_file. These globals outlive a test, so the fixture clears
 * them before and after each one.
 */
#include "support/records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"

namespace vexa {
namespace {

// Releases the pass's records and restores the selection state.
void clear_records() {
  release_test_records();
  reset_run();
  start_name_buffer(test_table);
}

class RecordsTest : public testing::Test {
 protected:
  void SetUp() override { clear_records(); }
  void TearDown() override { clear_records(); }
};

TEST_F(RecordsTest, TableGrowsBy128AndKeepsRecords) {
  add_proc(1, 1, 0, 0, "first", proc_selected, sel_pid);
  // The table may have grown in an earlier test, so its capacity is read here and not taken as
  // 128. With 128, the loop adds pids 2 to 129; the last one does not fit and raises the capacity
  // to 256.
  int cap = test_table.capacity;
  ASSERT_GE(cap, 128);
  ASSERT_EQ(0, cap % 128);
  for (int i = 2; i <= cap + 1; i++) {
    std::string cmd = "cmd" + std::to_string(i);
    add_proc(i, i, 1, 0, cmd.c_str(), 0, 0);
  }
  EXPECT_EQ(cap + 1, test_table.count);
  EXPECT_EQ(cap + 128, test_table.capacity);
  // After growth test_proc must point into the table's current array, not to where the records
  // were before.
  EXPECT_EQ(&test_table.procs[cap], test_proc);
  EXPECT_STREQ("first", test_table.procs[0].cmd);
  EXPECT_EQ(sel_pid, test_table.procs[0].sel_flags);
  for (int i = 1; i <= cap; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i + 1, test_table.procs[i].pid);
    EXPECT_EQ(0, test_table.procs[i].tid);
    EXPECT_EQ(nullptr, test_table.procs[i].files);
    EXPECT_EQ("cmd" + std::to_string(i + 1), test_table.procs[i].cmd);
  }
}

TEST_F(RecordsTest, DescriptorTexts) {
  struct Case {
    const char* name;
    int num;
    const char* want;
  };
  // A bare number is right-aligned in four columns; from 10000 on, a star and the last three
  // digits stand for it, so 12345 gives *345. A given name wins over the number and is cut to
  // seven characters. With neither, the text is empty.
  const Case cases[] = {
      {nullptr, 7, "   7"},     {nullptr, 0, "   0"},
      {nullptr, 9999, "9999"},  {nullptr, 10000, "*000"},
      {nullptr, 12345, "*345"}, {nullptr, 123456, "*456"},
      {nullptr, -1, ""},        {"cwd", -1, "cwd"},
      {"txt", 5, "txt"},        {"abcdefghij", 3, "abcdefg"},
  };
  add_proc(10, 10, 1, 0, "x", proc_selected, sel_pid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    add_file(c.name, c.num);
    EXPECT_STREQ(c.want, test_file->fd);
    EXPECT_EQ(' ', test_file->access);
    EXPECT_EQ(' ', test_file->lock);
    EXPECT_EQ(-1, test_file->tcp_tpi.kind);
    EXPECT_EQ(sel_pid, test_file->sel_flags);
  }
}

TEST_F(RecordsTest, LinkingKeepsOrderAndReusesExcludedSpare) {
  add_proc(20, 20, 1, 0, "x", proc_selected, sel_pid);
  add_file(nullptr, 1);
  set_nm(test_file, test_pid(), "spare");
  // An excluded file is not attached to its process. link_file leaves it in test_file, and the
  // next add_file takes the same record again.
  test_file->sel_flags |= sel_excluded;
  local_file* spare = test_file;
  link_file();
  EXPECT_EQ(nullptr, test_proc->files);
  EXPECT_EQ(0, test_proc->state & proc_has_files);
  EXPECT_EQ(spare, test_file);

  add_file(nullptr, 2);
  EXPECT_EQ(spare, test_file);  // reused, its texts released
  EXPECT_EQ(nullptr, test_file->nm);
  // If the bit stayed set, the reused record would be dropped at the next link_file as well.
  EXPECT_EQ(0, test_file->sel_flags & sel_excluded);
  link_file();
  EXPECT_EQ(nullptr, test_file);
  add_file(nullptr, 3);
  link_file();
  ASSERT_NE(nullptr, test_proc->files);
  EXPECT_STREQ("   2", test_proc->files->fd);
  ASSERT_NE(nullptr, test_proc->files->next);
  EXPECT_STREQ("   3", test_proc->files->next->fd);
  EXPECT_EQ(test_proc->files->next, test_table.last_file);
  EXPECT_NE(0, test_proc->state & proc_has_files);

  // A process that did not pass the process tests gives its files no bits.
  add_proc(21, 21, 1, 0, "y", 0, sel_pid);
  test_table.last_file = nullptr;
  add_file(nullptr, 1);
  EXPECT_EQ(0, test_file->sel_flags);
}

TEST_F(RecordsTest, TextsAndNameAdditions) {
  add_proc(30, 30, 1, 0, "x", proc_selected, sel_pid);
  add_file(nullptr, 4);
  set_nm(test_file, test_pid(), "/a");
  // Null and empty texts leave the stored one as it is, so a name cannot be cleared this way.
  set_nm(test_file, test_pid(), nullptr);
  set_nm(test_file, test_pid(), "");
  EXPECT_STREQ("/a", test_file->nm);
  set_dev_ch(test_file, test_pid(), "0x1234");
  set_dev_ch(test_file, test_pid(), "");
  EXPECT_STREQ("0x1234", test_file->dev_ch);

  add_name_addition(test_file, test_pid(), "ignored", 0);
  EXPECT_EQ(nullptr, test_file->name_addition);
  add_name_addition(test_file, test_pid(), nullptr, 3);
  EXPECT_EQ(nullptr, test_file->name_addition);
  add_name_addition(test_file, test_pid(), "a", 1);
  add_name_addition(test_file, test_pid(), "b", 1);
  EXPECT_STREQ("a b", test_file->name_addition);
  // The length decides how much is taken: 9 picks "(deleted)" out of the longer text, and a blank
  // joins it to what is there.
  add_name_addition(test_file, test_pid(), "(deleted)xyz", 9);
  EXPECT_STREQ("a b (deleted)", test_file->name_addition);
  link_file();
}

TEST_F(RecordsTest, FinalListingTest) {
  struct Case {
    bool all;
    bool and_sel;
    uint16_t want;
    uint16_t has;
    bool listed;
  };
  // Normally one wanted bit is enough; with -a every wanted bit must be present, and extra bits do
  // no harm. So a file with only sel_pid, where sel_pid and sel_fd are wanted, is listed without
  // -a and not with it. selection.all passes even under -a, while sel_excluded beats a matching
  // bit.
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
    selection.all = c.all;
    opt.and_selections = c.and_sel;
    selection.flags = c.want;
    local_file f{};
    f.sel_flags = c.has;
    EXPECT_EQ(c.listed, file_is_listed(&f, selection_listing_rule()));
  }
  EXPECT_FALSE(file_is_listed(nullptr, selection_listing_rule()));
}

TEST_F(RecordsTest, SortByPidThenTid) {
  // The pid of -1 must sort first, which needs a signed comparison, and the three records with pid
  // 5 are ordered by tid alone.
  const int32_t ids[][2] = {{30, 0}, {5, 9}, {5, 0}, {-1, 0}, {5, 7}, {12, 0}};
  for (const auto& id : ids) {
    add_proc(id[0], 0, 0, 0, "x", 0, 0);
    test_proc->tid = id[1];
  }
  // The pointers are collected only after the last add_proc, because a growing table can move its
  // records.
  std::vector<local_proc*> refs;
  for (int i = 0; i < test_table.count; i++) refs.push_back(&test_table.procs[i]);
  // compare_pid_tid gives a three-way result, so the test for below zero turns it into the strict
  // order std::sort needs; equal records give 0.
  std::sort(refs.begin(), refs.end(),
            [](local_proc* a, local_proc* b) { return compare_pid_tid(a, b) < 0; });
  std::vector<std::pair<int, int>> got;
  for (local_proc* p : refs) got.push_back({p->pid, p->tid});
  const std::vector<std::pair<int, int>> want = {{-1, 0}, {5, 0}, {5, 7}, {5, 9}, {12, 0}, {30, 0}};
  EXPECT_EQ(want, got);
  EXPECT_EQ(0, compare_pid_tid(refs[1], refs[1]));
}

TEST_F(RecordsTest, ReleaseDropsFilesAndCommand) {
  add_proc(50, 50, 1, 0, "x", proc_selected, sel_pid);
  test_table.last_file = nullptr;
  for (int i = 0; i < 3; i++) {
    add_file(nullptr, i);
    set_nm(test_file, test_pid(), "/n");
    set_dev_ch(test_file, test_pid(), "d");
    add_name_addition(test_file, test_pid(), "a", 1);
    link_file();
  }
  free_lproc_files(test_proc);
  // Both pointers must be null afterwards, because the table still counts this record and TearDown
  // releases the records again.
  EXPECT_EQ(nullptr, test_proc->files);
  EXPECT_EQ(nullptr, test_proc->cmd);
}

}  // namespace
}  // namespace vexa
