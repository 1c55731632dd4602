/*
 * Prints one hand-made process record in field form, where each value is a letter, its text and a
 * terminator, and compares the exact bytes. A test chooses letters with select, adds a process
 * with its files and calls print, which needs a single print_proc call because fields have no
 * widths to measure. The selection, options and record table are globals: the fixture resets
 * options and releases records around each test, and loops that print records also reset the
 * selection and empty the table between cases. The default selection and the marker line are
 * checked without records.
 */
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"
#include "select/select.h"
#include "support/records.h"

namespace vexa {
namespace {

class FieldsTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_run();
    // Set after reset_run, which would undo it; it makes print_proc write fields instead of
    // columns.
    opt.fields = true;
    opt.no_warnings = true;
    selection.flags = select_all_mask;
    start_name_buffer(test_table);
  }
  void TearDown() override {
    release_test_records();
    reset_run();
  }

  // The character '0' is accepted here as well, and switches the terminator to NUL. A refused
  // letter ends this helper only, not the calling test.
  static void select(const char* ids) {
    for (const char* c = ids; *c; c++) ASSERT_TRUE(select_field(*c)) << *c;
  }

  // A process with a regular file (fd 3) and a pipe (fd 4).
  static void add_process(uint32_t uid) {
    // The two files define different values on purpose: the first has a size and a device but no
    // offset, the pipe an offset but neither of the others. A selected field without a value must
    // print nothing.
    add_proc(321, 320, 1, uid, "cat", proc_selected, sel_pid);
    test_table.last_file = nullptr;
    add_file(nullptr, 3);
    strcpy(test_file->type, "REG");
    test_file->access = 'r';
    test_file->dev_def = 1;
    test_file->dev = makedev(8, 1);
    test_file->sz_def = 1;
    test_file->size = 42;
    test_file->inode_kind = inode_number;
    test_file->inode = 77;
    set_nm(test_file, test_pid(), "/tmp/x");
    link_file();
    add_file(nullptr, 4);
    strcpy(test_file->type, "FIFO");
    test_file->access = 'w';
    test_file->off_def = 1;
    test_file->offset = 9;
    test_file->inode_kind = inode_number;
    test_file->inode = 78;
    set_nm(test_file, test_pid(), "pipe");
    link_file();
  }

  static std::string print() {
    testing::internal::CaptureStdout();
    // Only the first record is printed, so a test that adds another process must first set the
    // table's count back to 0.
    test_proc = &test_table.procs[0];
    print_proc(test_proc, selection_listing_rule());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(FieldsTest, SelectedFieldsAndTerminators) {
  struct Case {
    const char* ids;
    std::string want;
  };
  // The process line appears even when 'p' is not selected, as in "os". With '0', each field ends
  // in NUL and each set in a newline. The lengths are spelled out because a string built from a
  // plain literal would stop at its first NUL; 33 counts every byte of that output.
  const Case cases[] = {
      {"pcfn", "p321\nccat\nf3\nn/tmp/x\nf4\nnpipe\n"},
      {"pcfn0", std::string("p321\0ccat\0\nf3\0n/tmp/x\0\nf4\0npipe\0\n", 33)},
      {"os", "p321\ns42\no0t9\n"},
      {"atD", "p321\nar\ntREG\nD0x801\naw\ntFIFO\n"},
      {"iu", "p321\nu0\ni77\ni78\n"},
      {"F", "p321\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    reset_fields();
    select(c.ids);
    add_process(0);
    EXPECT_EQ(c.want, print());
    free_lproc_files(&test_table.procs[0]);
    test_table.count = 0;
  }
}

// With NUL terminators a file set ends in a newline only when one of its
// fields was printed: a 'T' that the -T setting leaves empty prints none.
TEST_F(FieldsTest, TcpInfoFieldEndsTheSetOnlyWhenPrinted) {
  struct Case {
    int tcp_info;
    int kind;
    std::string want;
  };
  const int qs = settings::tcp_info_queues | settings::tcp_info_state;
  // The 10 in the record prints as LISTEN for kind 0 and not at all for kind 1, while the queue
  // sizes 1 and 2 print for both. The third case asks for the state alone on kind 1, so no field
  // comes out and the output stops after the 6 bytes of the process set.
  const Case cases[] = {
      {qs, 0, std::string("p321\0\nTST=LISTEN\0TQR=1\0TQS=2\0\n", 30)},
      {qs, 1, std::string("p321\0\nTQR=1\0TQS=2\0\n", 19)},
      {settings::tcp_info_state, 1, std::string("p321\0\n", 6)},
      {0, 0, std::string("p321\0\n", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tcp_info << " " << c.kind);
    reset_fields();
    select("T0");
    opt.tcp_info = c.tcp_info;
    add_proc(321, 320, 1, 0, "nc", proc_selected, sel_pid);
    test_table.last_file = nullptr;
    add_file(nullptr, 3);
    test_file->tcp_tpi = {c.kind, 10, 1, 2, 1, 1};
    link_file();
    EXPECT_EQ(c.want, print());
    free_lproc_files(&test_table.procs[0]);
    test_table.count = 0;
  }
}

TEST_F(FieldsTest, LoginFieldOnlyForKnownUsers) {
  select("uL");
  add_process(0);
  EXPECT_EQ("p321\nu0\nLroot\n", print());
  free_lproc_files(&test_table.procs[0]);
  test_table.count = 0;
  // The value lies above the signed 32-bit maximum, so it also shows that the UID is printed
  // unsigned.
  add_process(3999999999u);  // no password entry
  EXPECT_EQ("p321\nu3999999999\n", print());
}

TEST_F(FieldsTest, NoProcessSetWithoutListedFiles) {
  select("pcfn");
  add_process(0);
  // Cleared after linking, so the files exist but none is listed, and the process line must be
  // held back too.
  for (local_file* f = test_table.procs[0].files; f; f = f->next) f->sel_flags = 0;
  EXPECT_EQ("", print());
}

TEST_F(FieldsTest, DefaultFieldsSwitchTheirSettingsOn) {
  select_default_fields();
  EXPECT_TRUE(opt.show_pgid);
  EXPECT_TRUE(opt.show_ppid);
  EXPECT_TRUE(opt.list_nlink);
  EXPECT_TRUE(opt.show_file_flags);
  EXPECT_TRUE(opt.flags_hex);
  EXPECT_EQ(settings::tcp_info_queues | settings::tcp_info_state, opt.tcp_info);
  EXPECT_EQ('\n', field_output.terminator);
  EXPECT_FALSE(field_selected('r'));
  EXPECT_FALSE(field_selected('z'));
  EXPECT_FALSE(field_selected('Z'));
  EXPECT_TRUE(field_selected('L'));
  EXPECT_FALSE(select_field('Q'));
  int listed = 0;
  for (int i = 0; i < field_count; i++) {
    char id = field_output.rows[i].id;
    // Leaves five letters out of the count, but not 'r', which is in the table though unselected
    // by default. A field added to the table changes the 25 below.
    if (!strchr("CFNzZ", id)) listed++;
  }
  EXPECT_EQ(25, listed);
}

TEST_F(FieldsTest, MarkerLine) {
  struct Case {
    bool fields;
    bool nul;
    const char* marker;
    std::string want;
  };
  // Without fields, the given text replaces the row of equal signs; with them, it follows the
  // letter m. A newline ends the line in each case, and a NUL terminator is written before it,
  // giving 4 bytes for "x".
  const Case cases[] = {
      {false, false, nullptr, "=======\n"},
      {false, false, "12:00:00", "12:00:00\n"},
      {true, false, nullptr, "m\n"},
      {true, false, "12:00:00", "m12:00:00\n"},
      {true, true, "x", std::string("mx\0\n", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    opt.fields = c.fields;
    field_output.terminator = c.nul ? '\0' : '\n';
    testing::internal::CaptureStdout();
    print_marker_line(c.marker);
    fflush(stdout);
    EXPECT_EQ(c.want, testing::internal::GetCapturedStdout());
  }
}

}  // namespace
}  // namespace vexa
