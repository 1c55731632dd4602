// The lowest layer: the program's settings, its name, the single exit path,
// system calls guarded by a child process under a time-out, symbolic-link
// resolution and string copies. Includes no other vexa header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vexa {

// settings.cc

// One member per command-line option, each default as its initialiser.
// Tests reset everything with `opt = settings{};`.
struct settings {
  bool help = false;              // -? or -h
  bool and_selections = false;    // -a
  bool avoid_blocking = false;    // -b
  int cmd_width = 9;              // +c w (0: no limit, at most 15)
  int name_mode = 0;              // 0 either, 1 files only (-f), 2 file systems only (+f)
  bool show_file_flags = false;   // +f g / +f G (the FILE-FLAG column and field)
  bool flags_hex = false;         // file flags in hexadecimal (G)
  bool fields = false;            // -F: field output
  bool fields_help = false;       // -F?
  bool show_pgid = false;         // -g
  bool tasks = false;             // -K
  bool numeric_uid = false;       // -l: UIDs as numbers
  bool list_nlink = false;        // +L: link counts listed
  long nlink_threshold = 0;       // +L l: select files with fewer than l links
  bool mount_supp_create = false; // +m without a path
  const char* mount_supp_path = nullptr;  // +m path
  bool host_names = true;         // -n off, +n on
  bool nfs = false;               // -N
  bool list_offset = false;       // -o without digits
  int offset_digits = 8;          // -o digits
  bool no_overhead = false;       // -O: guarded calls made directly under the alarm
  bool port_names = true;         // -P off, +P on
  int repeat_interval = 0;        // -r/+r t seconds; 0 is a single pass
  bool until_no_files = false;    // +r
  const char* marker_format = nullptr;  // -r t m<fmt>
  bool show_ppid = false;         // -R
  bool list_size = false;         // -s without a value
  int timeout = 15;               // -S t
  bool terse = false;             // -t
  int tcp_info = tcp_info_state;  // -T letters: tcp_info_queues | tcp_info_state
  bool unix_only = false;         // -U
  bool version = false;           // -v
  bool verbose = false;           // -V
  bool no_warnings = false;       // -w (and -t) suppress warnings
  bool cross_fs = false;          // -x f
  bool follow_links = false;      // -x l
  bool skip_tcp_udp = false;      // -X toggles

  static constexpr int tcp_info_queues = 0x1;
  static constexpr int tcp_info_state = 0x2;
};

extern settings opt;

// The last component of argv[0]; the prefix of every diagnostic.
extern const char* progname;

}  // namespace vexa
