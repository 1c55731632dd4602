// Run control: start-up, the command line and its settings, the run cycle,
// the final report and exit status, help and version output.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

namespace vexa {

struct record_table;

// driver.cc

// The program's own process ID.
extern int32_t my_pid;

// Formats the current local time with strftime into buf (at most size
// bytes); returns strftime's result (0 when nothing was formatted).
size_t format_marker(char* buf, size_t size, const char* format);

// Formats the marker into opt.marker_buffer, growing the buffer and trying
// again while strftime finds it too small, up to 1 MiB; returns the length
// (0 when the format gives nothing). Exits 1 when memory runs out.
size_t format_marker_grown(const char* format);

// Sets progname, closes inherited descriptors above 2, opens /dev/null on
// any of 0 to 2 that is closed, clears the file-creation mask, takes the
// character-type locale from the environment, records my_pid and starts
// the name buffer of t, the pass's table. Exits 1 when /dev/null can't be
// opened or memory runs out.
void start_up(char** argv, record_table& t);

// Readies the run for its next pass (the driver, between repeat passes):
// ends the guard's idle children, forgets the mount kinds, returns the
// workers' pass memory, empties the process table and, in repeat mode,
// has the password file re-checked. Each subsystem's own pass start
// (reset_columns, read_locks, the net tables) runs within the pass.
void reset_pass(record_table& t);

// Returns the whole run state to its start (tests and the fuzzers, between
// runs in one process): the settings and the option scanner, the field
// table, column layout, JSON count, name and user caches, number formats,
// the mount, supplement and mount-kind tables, every selection table and
// the net tables. The guard's children are not part of it (reset_guard
// ends them); neither is name_buf.
void reset_run();

// The whole run: start-up, options, preparation, the passes, the report of
// unmatched selections; never returns (ends through exit_program).
[[noreturn]] void run_program(int argc, char** argv);

// options.cc

// Scans the command line into `opt` and the selection tables, runs the
// validations after the scan, and ends through `show_usage` on any error or
// on -h, -?, -F? or -v. Returns the index of the first name argument.
int scan_options(int argc, char** argv);

// The option string built at start-up from its template.
extern char option_string[64];

// Resets the scanner's own state (scan position, -c/-x/+d bookkeeping) so
// that the scanner can run again in the same process.
void reset_options();

// usage.cc

// Texts fixed when the program was built; each may be empty.
struct build_info_texts {
  const char* revision;
  const char* location;  // distribution location, file names appended
  const char* configuration;
  const char* date;
  const char* builder;
  const char* host;
  const char* comment;
  const char* compiler;
  const char* compiler_version;
  const char* compiler_flags;
  const char* loader_flags;
  const char* system;
};
extern build_info_texts build_info;

// When set (tests and the fuzzer), show_usage jumps here with the exit
// status plus one instead of ending the run.
extern jmp_buf* usage_exit_jump;

// Writes the usage, help, -F? field list and version block as asked to
// standard error, then ends through exit_program: status 1 when errors
// occurred, else 0. Reads -h/-? from `opt.help`.
[[noreturn]] void show_usage(bool errors, bool fields_help, bool version);

// Prints a non-empty entry at column 1, 2 or 3 and returns the next column;
// an empty or absent entry prints nothing and returns the column unchanged.
int help_column(int column, const char* entry);

// Returns the first non-blank character of the text, or none when the text
// is absent, empty or only blanks.
const char* first_nonblank(const char* text);

}  // namespace vexa
