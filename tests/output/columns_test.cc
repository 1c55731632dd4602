/*
 * Fills the shared test_table with hand-made process and file records, prints them as columns and
 * compares the text with literal expectations. A test starts from clear_all, then calls add_proc,
 * add_file and link_file for its records, and finally render, which goes through print_proc twice:
 * once to measure widths and once to print. render_on_workers takes the same table through a job
 * split into shares, and its bytes must equal those of render. Options, selection, widths and
 * records are globals, so a loop that rebuilds its records calls clear_all for each case. The flag
 * tests at the end need no records and call file_flags_text directly.
 */
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"
#include "guard/guard.h"
#include "output/output.h"
#include "proc/proc.h"
#include "run/run.h"
#include "select/select.h"
#include "support/records.h"

namespace vexa {
namespace {

// Options a test wants must be set after this call, because reset_run resets them; numeric_uid is
// set below it for the same reason.
void clear_all() {
  release_test_records();
  reset_run();
  selection.flags = select_all_mask;
  columns.headers_printed = 0;
  opt.numeric_uid = true;  // USER shows the UID right-aligned in 8 columns
  start_name_buffer(test_table);
}

// Starts a process record that passed the process tests.
void add_proc(int32_t pid, const char* cmd, int32_t tid = 0) {
  // The qualified name reaches the support function; unqualified lookup would stop at this helper,
  // which takes fewer arguments.
  vexa::add_proc(pid, pid, 1, 0, cmd, proc_selected, sel_pid);
  test_proc->tid = tid;
  // Drops the pointer left by the process added before, so that this one starts with no last file.
  test_table.last_file = nullptr;
}

// Starts a regular-file record that will be listed.
local_file* add_file(int fd, const char* name) {
  // The record is filled but not yet linked. The caller adjusts its fields through the returned
  // pointer and then calls link_file.
  vexa::add_file(nullptr, fd);
  local_file* f = test_file;
  strcpy(f->type, "REG");
  f->dev_def = 1;
  f->dev = makedev(8, 1);
  f->sz_def = 1;
  f->size = 42;
  f->inode_kind = inode_number;
  f->inode = 77;
  set_nm(test_file, test_pid(), name);
  return f;
}

// Runs the measuring and printing passes over every record in table order.
std::string render() {
  testing::internal::CaptureStdout();
  // A test may render more than once, and each output has to carry its own header line.
  columns.headers_printed = 0;
  reset_columns();
  for (;;) {
    for (int i = 0; i < test_table.count; i++) {
      test_proc = &test_table.procs[i];
      print_proc(test_proc, selection_listing_rule());
    }
    // The pass is tested after the loop over the records, so the table is walked twice: first to
    // measure, then, with print_pass at 1, to print with the final widths.
    if (columns.print_pass == 1) break;
    columns.print_pass = 1;
  }
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// TearDown turns numeric_uid off by hand because clear_all leaves it on, and the setting would
// otherwise reach tests outside this fixture.
class ColumnsTest : public testing::Test {
 protected:
  void SetUp() override { clear_all(); }
  void TearDown() override {
    clear_all();
    opt.numeric_uid = false;
  }
};

// Widths come from the wider of title and content: "cat" is padded to the 7 columns of COMMAND,
// while PID grows to 4 for 4321 and its title moves right.
TEST_F(ColumnsTest, HeaderAndLineLayout) {
  add_proc(4321, "cat");
  local_file* f = add_file(3, "/tmp/x");
  f->access = 'r';
  link_file();
  EXPECT_EQ(
      "COMMAND  PID     USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "cat     4321        0    3r   REG    8,1       42   77 /tmp/x\n",
      render());
}

TEST_F(ColumnsTest, CommandWidth) {
  struct Case {
    const char* cmd;
    int width;
    const char* want;
  };
  // Width 9 cuts the name and 0 means no limit. Escapes count as printed: the blank in "my prog"
  // becomes the four characters \x20, so only "pro" still fits in 9. Short names are padded to the
  // 7 columns of the title, and the trailing blank in each expectation is the separator that shows
  // where the column ends.
  const Case cases[] = {
      {"abcdefghijkl", 9, "abcdefghi "},     {"abcdefghijkl", 0, "abcdefghijkl "},
      {"abcdefghijkl", 15, "abcdefghijkl "}, {"a\tb", 9, "a\\tb    "},
      {"my prog", 9, "my\\x20pro "},         {"", 9, "(unknown) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    clear_all();
    opt.cmd_width = c.width;
    add_proc(1, c.cmd);
    add_file(3, "/x");
    link_file();
    std::vector<std::string> out = e2e::lines(render());
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(c.want, out[1].substr(0, strlen(c.want)));
  }
}

TEST_F(ColumnsTest, TidColumnOnlyWithTasks) {
  add_proc(100, "p");
  add_file(3, "/a");
  link_file();
  std::string plain = render();
  EXPECT_EQ(std::string::npos, plain.find("TID"));

  // A second record with the same PID but a thread ID brings in the TID column. The plain process
  // then leaves its TID cell blank. The 24 characters compared are 7 + 1 + 3 + 1 + 3 + 1 + 8, up
  // to the end of USER.
  add_proc(100, "p", 101);
  add_file(3, "/a");
  link_file();
  std::string both = render();
  std::vector<std::string> out = e2e::lines(both);
  ASSERT_EQ(3u, out.size()) << both;
  EXPECT_EQ("COMMAND PID TID     USER", out[0].substr(0, 24));
  EXPECT_EQ("p       100            0", out[1].substr(0, 24));
  EXPECT_EQ("p       100 101        0", out[2].substr(0, 24));
}

TEST_F(ColumnsTest, DescriptorModeAndLockCharacters) {
  struct Case {
    char access;
    char lock;
    const char* want;
  };
  // The cell has four columns for the descriptor, one for the mode and one for the lock. A lock
  // without a mode puts '-' in the mode's place so that the lock cannot be read as a mode; with
  // neither, both stay blank.
  const Case cases[] = {
      {'u', 'W', "   3uW"}, {' ', 'W', "   3-W"}, {' ', ' ', "   3  "},
      {'r', ' ', "   3r "}, {'w', 'r', "   3wr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    clear_all();
    add_proc(1, "p");
    local_file* f = add_file(3, "/x");
    f->access = c.access;
    f->lock = c.lock;
    link_file();
    std::vector<std::string> out = e2e::lines(render());
    ASSERT_EQ(2u, out.size());
    // COMMAND(7) PID(3) USER(8) then the FD column.
    EXPECT_EQ(c.want, out[1].substr(7 + 1 + 3 + 1 + 8 + 1, 6));
  }
}

TEST_F(ColumnsTest, SizeOrOffset) {
  struct Case {
    bool list_size, list_offset;
    int digits;
    bool sz, off;
    uint64_t value;
    const char* header;
    const char* cell;
  };
  // The digit limit decides the form of an offset: 1234567 has 7 digits, so it stays decimal with
  // 0t under a limit of 8, turns into 0x12d687 under 5, and stays decimal under 0, which means no
  // limit. The title follows the list options, and a file with neither value defined gets an empty
  // cell, not a 0.
  const Case cases[] = {
      {false, false, 8, true, false, 42, "SIZE/OFF", "42"},
      {false, false, 8, false, true, 1234567, "SIZE/OFF", "0t1234567"},
      {false, false, 5, false, true, 1234567, "SIZE/OFF", "0x12d687"},
      {false, false, 0, false, true, 1234567, "SIZE/OFF", "0t1234567"},
      {false, false, 5, false, true, 123, "SIZE/OFF", "0t123"},
      {true, false, 8, true, false, 5, "SIZE", "5"},
      {false, true, 8, false, true, 7, "OFFSET", "0t7"},
      {false, false, 8, false, false, 0, "SIZE/OFF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " " + c.cell);
    clear_all();
    opt.list_size = c.list_size;
    opt.list_offset = c.list_offset;
    opt.offset_digits = c.digits;
    add_proc(1, "p");
    local_file* f = add_file(3, "/x");
    f->sz_def = c.sz;
    f->size = c.value;
    f->off_def = c.off;
    f->offset = c.value;
    link_file();
    std::vector<e2e::row> rows = e2e::parse_columns(render());
    ASSERT_EQ(1u, rows.size());
    // The title is checked first because the last case expects an empty cell, which a missing
    // column could also produce.
    ASSERT_EQ(1u, rows[0].count(c.header));
    EXPECT_EQ(c.cell, rows[0][c.header]);
  }
}

TEST_F(ColumnsTest, DeviceNumbersAndDeviceText) {
  struct Case {
    bool rdev;
    uint64_t dev;
    const char* dev_ch;
    const char* want;
  };
  // The second case has major and minor numbers beyond 8 bits: 0x12345 is 74565 and 0x6789a is
  // 424090, both printed in decimal.
  const Case cases[] = {
      {false, makedev(8, 1), nullptr, "8,1"},
      {false, makedev(0x12345, 0x6789a), nullptr, "74565,424090"},
      {true, makedev(136, 3), nullptr, "136,3"},
      {false, 0, "0xabc", "0xabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    clear_all();
    add_proc(1, "p");
    local_file* f = add_file(3, "/x");
    // The same number goes into dev and rdev, so only these flags choose the source. With text
    // given, both flags are off and the text is what remains to print.
    f->dev_def = !c.rdev && !c.dev_ch;
    f->rdev_def = c.rdev;
    f->rdev = c.dev;
    f->dev = c.dev;
    set_dev_ch(test_file, test_pid(), c.dev_ch);
    link_file();
    std::vector<e2e::row> rows = e2e::parse_columns(render());
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(c.want, rows[0]["DEVICE"]);
  }
}

TEST_F(ColumnsTest, UnlistedFilesAndProcesses) {
  add_proc(1, "p");
  local_file* f = add_file(3, "/x");
  link_file();
  // Cleared after link_file, so the record stays in the process's list but no longer counts as
  // selected. The process then lists nothing, and not even a header appears.
  f->sel_flags = 0;  // linked but matching nothing
  test_proc = &test_table.procs[0];
  EXPECT_EQ(0, print_proc(test_proc, selection_listing_rule()));
  EXPECT_EQ("", render());

  // Terse output prints a process and its tasks once.
  clear_all();
  // Process 7 and its task 8 are two records with one PID, which must give a single line.
  opt.terse = true;
  add_proc(7, "p");
  add_file(3, "/x");
  link_file();
  add_proc(7, "p", 8);
  add_file(3, "/x");
  link_file();
  EXPECT_EQ("7\n", render());
}

// Prints the records in table order as the workers do: each of workers
// shares measured into widths of its own (in reverse order, as workers may
// finish), the widths joined, then each round's shares formatted and
// written. Returns the output and stores the listed count.
std::string render_on_workers(int workers, int* listed) {
  std::vector<const local_proc*> procs;
  for (int i = 0; i < test_table.count; i++) procs.push_back(&test_table.procs[i]);
  testing::internal::CaptureStdout();
  columns.headers_printed = 0;
  reset_columns();
  column_job* j = plan_column_job(procs.data(), static_cast<int>(procs.size()),
                                  selection_listing_rule(), workers);
  if (!j) {
    // The capture has to be ended on this path too, since googletest allows only one stdout
    // capture at a time.
    testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "no job planned";
    return "";
  }
  for (int k = workers - 1; k >= 0; k--) measure_column_share(j, k);
  // Must follow the measuring of every share and precede all formatting, because each share has
  // seen only its own lines.
  join_column_widths(j);
  while (next_column_round(j)) {
    for (int k = workers - 1; k >= 0; k--) format_column_share(j, k);
    write_column_round(j);
  }
  *listed = finish_column_job(j);
  // Buffered text has to reach the captured descriptor before the capture ends.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Each column's widest text sits in a different process, and some
// processes list several lines, so that every share of every worker count
// holds some widest text (or none) and a share may start inside a
// process: the joined widths and the lines must be the one printer's.
TEST_F(ColumnsTest, WorkerSharesGiveTheOnePrintersBytes) {
  // With either kind of name lookup on, plan_column_job returns no job and there would be nothing
  // to compare.
  opt.host_names = false;
  opt.port_names = false;
  opt.show_ppid = true;
  opt.list_nlink = true;
  opt.show_file_flags = true;
  struct Proc {
    int32_t pid, tid;
    const char* cmd;
    int files;
    int fd;
    unsigned long long size;
    uint64_t inode;
    const char* type;
    unsigned long flags;
  };
  // PID 12 has the longest command and link count, 123 the widest descriptors, 5000 the widest
  // size and type, 6000 the widest inode, flags and parent PID, and 1234567 the widest PID. The
  // records make 12 lines in all, so 16 workers outnumber even the lines.
  const Proc rows[] = {
      {7, 0, "a", 2, 3, 1, 5, "REG", 0},
      {12, 0, "longcommand", 1, 4, 2, 6, "REG", 0},
      {123, 0, "b", 3, 123456, 3, 7, "REG", 0},
      {123, 124, "b", 1, 5, 4, 8, "REG", 0},
      {4000, 0, "c", 0, 3, 5, 9, "REG", 0},  // no file: lists nothing
      {5000, 0, "d", 2, 6, 123456789012ull, 10, "unknown", 0},
      {6000, 0, "e", 1, 7, 6, 9876543210ull, "REG", 0x2 | 0x40 | 0x200},
      {1234567, 0, "f", 2, 8, 7, 11, "REG", 0},
  };
  for (const Proc& r : rows) {
    add_proc(r.pid, r.cmd, r.tid);
    test_proc->ppid = r.pid == 6000 ? 7654321 : 1;
    for (int i = 0; i < r.files; i++) {
      local_file* f = add_file(r.fd + i, "/x");
      strcpy(f->type, r.type);
      f->size = r.size;
      f->inode = r.inode;
      f->nlink_def = 1;
      f->nlink = r.pid == 12 ? 12345 : 1;
      f->flags_def = 1;
      f->file_flags = r.flags;
      link_file();
    }
  }
  const std::string one = render();
  ASSERT_NE(std::string::npos, one.find(" TID ")) << one;
  for (int workers : {2, 3, 4, 5, 8, 9, 16}) {
    SCOPED_TRACE(workers);
    // Starts at a value that cannot pass for the result: 7 of the 8 records list something, as PID
    // 4000 has no file.
    int listed = -1;
    EXPECT_EQ(one, render_on_workers(workers, &listed));
    EXPECT_EQ(7, listed);
  }
}

// The one printer keeps what the workers cannot share: host and service
// names (the printer's caches, the resolver's warning), one worker, one
// record.
TEST_F(ColumnsTest, OnePrinterKeepsNamesAndSmallPasses) {
  add_proc(1, "p");
  add_file(3, "/a");
  link_file();
  add_proc(2, "q");
  add_file(3, "/b");
  link_file();
  const local_proc* procs[] = {&test_table.procs[0], &test_table.procs[1]};
  listing_rule rule = selection_listing_rule();
  struct Case {
    bool host_names, port_names;
    int n, workers;
    bool planned;
  };
  // A job is planned only in the last case, with both lookups off, two records and several
  // workers; the others each miss at least one of these conditions.
  const Case cases[] = {
      {true, true, 2, 4, false},   {true, false, 2, 4, false},  {false, true, 2, 4, false},
      {false, false, 2, 1, false}, {false, false, 1, 4, false}, {false, false, 2, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.host_names) + std::to_string(c.port_names) + " n " +
                 std::to_string(c.n) + " workers " + std::to_string(c.workers));
    opt.host_names = c.host_names;
    opt.port_names = c.port_names;
    column_job* j = plan_column_job(procs, c.n, rule, c.workers);
    EXPECT_EQ(c.planned, j != nullptr);
    // The job is ended although no share was measured and no round written.
    if (j) finish_column_job(j);
  }
}

// Reads the flags word of a descriptor of this process from fdinfo.
unsigned long fdinfo_flags(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string v;
      in >> v;
      // The kernel writes this word in octal, so 0100002 is read as 0x8002.
      return strtoul(v.c_str(), nullptr, 8);
    }
  }
  // All bits set marks a missing flags line, which then fails the caller's text comparison.
  return ~0UL;
}

TEST(ColumnsFlags, RealDescriptors) {
  reset_run();
  std::string path_text = e2e::scratch_template("vexa_flags_XXXXXX");
  char* path = path_text.data();
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  struct Case {
    int flags;
    bool hex;
    const char* want;
  };
  // The flags are read back from the kernel, which adds the large-file flag itself on 64-bit
  // systems; hence LG where no case asks for it. Read-only access has no name, and close-on-exec
  // has none either, so its bit is appended as 0x80000. In hex, 0x28002 is 0x20000 for O_NOFOLLOW,
  // 0x8000 for large files and 0x2 for read-write.
  const Case cases[] = {
      {O_RDWR | O_NOFOLLOW, false, "RW,NFLK,LG"}, {O_RDONLY, false, "LG"},
      {O_WRONLY | O_APPEND, false, "W,AP,LG"},    {O_RDONLY | O_CLOEXEC, false, "LG,0x80000"},
      {O_RDWR | O_NOFOLLOW, true, "0x28002;0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    int fd = open(path, c.flags);
    ASSERT_GE(fd, 0);
    opt.flags_hex = c.hex;
    EXPECT_STREQ(c.want, file_flags_text(fdinfo_flags(fd)));
    close(fd);
  }
  unlink(path);
  reset_run();
}

TEST(ColumnsFlags, TableOrder) {
  reset_run();
  struct Case {
    unsigned long value;
    const char* want;
  };
  // 0x1000 alone and together with 0x100000 both give one SYN. Zero gives an empty text, and a bit
  // without a name is shown in hex.
  const Case cases[] = {
      {0, ""},
      {0x1000, "SYN"},
      {0x101000, "SYN"},
      {0x2 | 0x40 | 0x200, "RW,CR,TR"},
      {0x800 | 0x10000, "ND,DIR"},
      {0x80000, "0x80000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_STREQ(c.want, file_flags_text(c.value));
  }
  // In hex form even zero prints both halves, unlike the empty text above.
  opt.flags_hex = true;
  EXPECT_STREQ("0x0;0x0", file_flags_text(0));
  reset_run();
}

}  // namespace
}  // namespace vexa
