// Usage, help, the -F? field list and the version block, all on standard
// error, and the end of the run that follows them.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "guard/guard.h"
#include "output/output.h"
#include "run/run.h"

// The build writes this header with the values it was made with.
#if __has_include("vexa_build_info.h")
#include "vexa_build_info.h"
#endif

#ifndef VEXA_BI_REVISION
// The test above looks at VEXA_BI_REVISION alone, so a generated header has to define all twelve
// names or none of them.
#define VEXA_BI_REVISION ""
#define VEXA_BI_LOCATION ""
#define VEXA_BI_CONFIGURATION ""
#define VEXA_BI_DATE ""
#define VEXA_BI_BUILDER ""
#define VEXA_BI_HOST ""
#define VEXA_BI_COMMENT ""
#define VEXA_BI_COMPILER ""
#define VEXA_BI_COMPILER_VERSION ""
#define VEXA_BI_COMPILER_FLAGS ""
#define VEXA_BI_LOADER_FLAGS ""
#define VEXA_BI_SYSTEM ""
#endif

namespace vexa {

// Filled by position: the order has to follow the fields of build_info_texts. They all have the
// same type, so a swapped pair would still compile and print under the wrong label.
build_info_texts build_info = {
    VEXA_BI_REVISION,         VEXA_BI_LOCATION,       VEXA_BI_CONFIGURATION, VEXA_BI_DATE,
    VEXA_BI_BUILDER,          VEXA_BI_HOST,           VEXA_BI_COMMENT,       VEXA_BI_COMPILER,
    VEXA_BI_COMPILER_VERSION, VEXA_BI_COMPILER_FLAGS, VEXA_BI_LOADER_FLAGS,  VEXA_BI_SYSTEM,
};

jmp_buf* usage_exit_jump = nullptr;

namespace {

// Passing a null pointer to %s is undefined, so an absent text becomes an empty one before it
// reaches fprintf.
const char* text_or_empty(const char* text) { return text ? text : ""; }

void print_usage_lines() {
  const char* location = text_or_empty(build_info.location);
  fprintf(stderr, "%s %s\n latest revision: %s\n", progname, text_or_empty(build_info.revision),
          location);
  // The file name is joined on with no separator, so a non-empty location has to bring its own:
  // "x/" gives "x/FAQ".
  fprintf(stderr, " latest FAQ: %sFAQ\n", location);
  fprintf(stderr, " latest man page: %svexa_man\n", location);
  // The pieces expand to "[-?abhKlnNoOPRtUvVX]", the letters that can stand without a value. This
  // text is separate from option_template in options.cc, so a new letter has to be entered in
  // both.
  fprintf(stderr, " usage: [-?ab%sh%slnNoOP%s%stUvV%s]", "", "K", "R", "", "X");
  fprintf(stderr, " [+|-c c] [+|-d s] [+%sD D]", "");
  fprintf(stderr, " [+|-f%s%s%s%s%s%s]%s\n [-F [f]] [-g [s]] [-i [i]]", "[", "", "", "gG", "", "]",
          " [+|-e s]");
  fprintf(stderr, " [+|-L [l]]");
  fprintf(stderr, " [+m [m]]");
  fprintf(stderr, " [-o [o]] [-p s]\n[+|-r [t]]%s [-S [t]] [-T [t]]", " [-s [p:s]]");
  fprintf(stderr, " [-u s] [+|-w] [-x [fl]]");
  fprintf(stderr, " [--] [names]\n");
}

void print_help() {
  // A fresh settings object, not `opt`, so the help shows the built-in defaults even when earlier
  // options on the same command line have changed them.
  const settings defaults{};
  char cmd_width[64], ipv[64], warnings[64], skip[64], offset_digits[64], tcp_info[64];
  snprintf(cmd_width, sizeof(cmd_width), "+c w  COMMAND width (%d)", defaults.cmd_width);
  snprintf(ipv, sizeof(ipv), "-i select IPv%s files", "[46]");
  snprintf(warnings, sizeof(warnings), "+|-w  Warnings (%s)", "+");
  snprintf(skip, sizeof(skip), "-X %s", "skip TCP&UDP* files");
  snprintf(offset_digits, sizeof(offset_digits), "-o o   o 0t offset digits (%d)",
           defaults.offset_digits);
  // Expands to "-T qs TCP/TPI Q,St (s) info"; printed near the end of the help, not in the
  // three-column table.
  snprintf(tcp_info, sizeof(tcp_info), "-T %s%ss%s TCP/TPI %s%sSt%s (s) info", "", "q", "", "",
           "Q,", "");
  // Listed row by row, three to a row. The empty entry takes no cell, so "+|-e s" follows "+D D"
  // directly; adding or removing an entry shifts all those after it.
  const char* entries[] = {
      "-?|-h list help",
      "-a AND selections (OR)",
      "-b avoid kernel blocks",
      "-c c  cmd c ^c /c/[bix]",
      cmd_width,
      "+d s  dir s files",
      "-d s  select by FD set",
      "+D D  dir D tree *SLOW?*",
      "",
      "+|-e s  exempt s *RISKY*",
      ipv,
      "-K list tasKs (threads)",
      "-l list UID numbers",
      "-n no host names",
      "-N select NFS files",
      "-o list file offset",
      "-O no overhead *RISKY*",
      "-P no port names",
      "-R list paRent PID",
      "-s list file size",
      "-t terse listing",
      "-T disable TCP/TPI info",
      "-U select Unix socket",
      "-v list version info",
      "-V verbose search",
      warnings,
      skip,
      "-- end option scan",
  };
  fprintf(stderr, "Defaults in parentheses; comma-separated set (s) items;");
  fprintf(stderr, " dash-separated ranges.\n");
  int column = 1;
  for (const char* entry : entries) column = help_column(column, entry);
  // Ends a row left incomplete. The 27 non-empty entries fill nine rows exactly, so the column is
  // back at 1 here unless the table changes.
  if (column != 1) fputc('\n', stderr);

  // The file-structure settings now in force, shown after the +|-f line.
  bool c = field_selected('C'), f = field_selected('F'), n = field_selected('N'),
       flags = opt.show_file_flags;
  // Decides whether the parentheses are printed: with C and N selected and no file flags shown,
  // the line below ends in "flaGs (CN)".
  bool any = c || f || n || flags;
  // %-36.36s both pads and cuts the left half to 36 characters, so the right half starts at the
  // same place on each such line; a longer text would lose its end.
  fprintf(stderr, "  %-36.36s", "+f|-f  +filesystem or -file names");
  fprintf(stderr, "  +|-f[%s%s%s%s]%s%s%s%s %s%s%s%s%s%s%s\n", "", "", "gG", "", "", "", " flaGs",
          "", any ? "(" : "", c ? "C" : "", f ? "F" : "", flags && opt.flags_hex ? "g" : "",
          flags && !opt.flags_hex ? "G" : "", n ? "N" : "", any ? ")" : "");
  fprintf(stderr, "  %-36.36s", "-F [f] select fields; -F? for help");
  fputc('\n', stderr);
  fprintf(stderr,
          "  +|-L [l] list (+) suppress (-) link counts < l (0 = all; "
          "default = 0)\n");
  // An empty left half keeps the right half aligned.
  fprintf(stderr, "  %-36.36s", "");
  fprintf(stderr, "  +m [m] use|create mount supplement\n");
  fprintf(stderr, "  %-36.36s", "");
  fprintf(stderr, "  %s\n", offset_digits);
  fprintf(stderr, "  %-36.36s", "-p s   exclude(^)|select PIDs");
  fprintf(stderr, "  -S [t] t second stat timeout (%d)\n", defaults.timeout);
  fprintf(stderr, "  %s\n", tcp_info);
  fprintf(stderr, "  -g [s] exclude(^)|select and print process group IDs\n");
  fprintf(stderr, "  -i i   select by IPv%s address:", "[46]");
  fprintf(stderr, " [%s][proto][@host|addr][:svc_list|port_list]\n", "46");
  // The 15 repeats repeat_default, which is local to options.cc, so the two have to be changed
  // together.
  fprintf(stderr, "  +|-r [%s] repeat every t seconds (%d); %s", "t[m<fmt>]", 15,
          " + until no files, - forever.\n");
  fprintf(stderr, "       An optional suffix to t is m<fmt>; m must separate %s",
          "t from <fmt> and\n");
  fprintf(stderr, "      <fmt> is an strftime(3) format %s", "for the marker line.\n");
  fprintf(stderr, "  -s p:s  exclude(^)|select protocol (p = TCP|UDP) states");
  fprintf(stderr, " by name(s).\n");
  fprintf(stderr, "  -u s   exclude(^)|select login|UID set s\n");
  fprintf(stderr, "  -x [fl] cross over +d|+D File systems or symbolic Links\n");
  fprintf(stderr, "  names  select named files or files on named file systems\n");
  // These three calls build one line: "Anyone can list all files; /dev warnings disabled; kernel
  // ID check disabled."
  fprintf(stderr, "%s%s can list all files%s", "", "Anyone", "; ");
  fprintf(stderr, "%s/dev warnings %s%s%s%s", "", "", "", "disabled", ";");
  fprintf(stderr, "%sernel ID check %s%s%s.\n", " k", "", "", "disabled");
}

void print_field_list() {
  fprintf(stderr, "%s:\tID    field description\n", progname);
  for (int i = 0; i < field_count; ++i) {
    const field_row& row = field_output.rows[i];
    // The `continue` acts on the loop, so these rows are left out of the list; `break` only leaves
    // the switch and lets the row print.
    switch (row.id) {
      case 'C':
      case 'F':
      case 'N':
      case 'z':
      case 'Z': continue;
      default: break;
    }
    fprintf(stderr, "\t %c    %s\n", row.id, row.description);
  }
}

void print_version() {
  const build_info_texts& b = build_info;
  const char* location = text_or_empty(b.location);
  fprintf(stderr, "%s version information:\n", progname);
  // The revision and the three location lines are printed even when their texts are empty; the
  // entries after them appear only when they hold something other than blanks.
  fprintf(stderr, "    revision: %s\n", text_or_empty(b.revision));
  fprintf(stderr, "    latest revision: %s\n", location);
  fprintf(stderr, "    latest FAQ: %sFAQ\n", location);
  fprintf(stderr, "    latest man page: %svexa_man\n", location);
  if (const char* t = first_nonblank(b.configuration))
    fprintf(stderr, "    configuration info: %s\n", t);
  if (const char* t = first_nonblank(b.date)) fprintf(stderr, "    constructed: %s\n", t);
  const char* builder = first_nonblank(b.builder);
  const char* host = first_nonblank(b.host);
  // Builder "b" and host "h" give "constructed by and on: b@h", a builder alone "constructed by:
  // b", and neither gives no line.
  if (builder || host)
    fprintf(stderr, "    constructed %s: %s%s%s\n",
            builder && host ? "by and on"
            : builder       ? "by"
                            : "on",
            builder ? builder : "", builder && host ? "@" : "", host ? host : "");
  if (const char* t = first_nonblank(b.comment)) fprintf(stderr, "    builder's comment: %s\n", t);
  if (const char* t = first_nonblank(b.compiler)) fprintf(stderr, "    compiler: %s\n", t);
  if (const char* t = first_nonblank(b.compiler_version))
    fprintf(stderr, "    compiler version: %s\n", t);
  if (const char* t = first_nonblank(b.compiler_flags))
    fprintf(stderr, "    compiler flags: %s\n", t);
  if (const char* t = first_nonblank(b.loader_flags)) fprintf(stderr, "    loader flags: %s\n", t);
  if (const char* t = first_nonblank(b.system)) fprintf(stderr, "    system info: %s\n", t);
  fprintf(stderr, "%s%s can list all files%s", "    ", "Anyone", ".\n");
  fprintf(stderr, "%s/dev warnings %s%s%s%s", "    ", "are", " ", "disabled", ".\n");
  fprintf(stderr, "%sernel ID check %s%s%s.\n", "    K", "is", " ", "disabled");
}

[[noreturn]] void end_usage(int status) {
  // The status is raised by one because setjmp itself returns 0 on its first call: the jump
  // delivers 1 for success and 2 for errors. The function that called setjmp must still be active,
  // and no frame jumped over may hold an object whose destructor has work to do.
  if (usage_exit_jump) {
    fflush(stderr);
    longjmp(*usage_exit_jump, status + 1);
  }
  exit_program(status);
}

}  // namespace

// The result points into the given text, so it lives only as long as that does. Blanks are spaces
// and tabs; a newline counts as text.
const char* first_nonblank(const char* text) {
  if (!text) return nullptr;
  while (*text == ' ' || *text == '\t') ++text;
  return *text ? text : nullptr;
}

// The caller feeds each result into the next call, starting at 1. Columns 1 and 2 are padded and
// cut to 23 and 25 characters; the third is printed whole and ends the line. Any column other than
// 1 or 2 is treated as the third.
int help_column(int column, const char* entry) {
  if (!entry || !*entry) return column;
  switch (column) {
    case 1: fprintf(stderr, "  %-23.23s", entry); return 2;
    case 2: fprintf(stderr, "  %-25.25s", entry); return 3;
    default: fprintf(stderr, "  %s\n", entry); return 1;
  }
}

void show_usage(bool errors, bool fields_help, bool version) {
  if (errors || opt.help) print_usage_lines();
  // Errors without -h get the short usage and this hint, and the run ends here with status 1, so a
  // -v given as well prints nothing. With -F? the field list, and the version if asked for, still
  // follow.
  if (errors && !opt.help) {
    fprintf(stderr, "Use the ``-h'' option to get more help information.\n");
    if (!fields_help) end_usage(1);
  }
  if (opt.help) print_help();
  if (fields_help) print_field_list();
  if (version) print_version();
  // Errors keep status 1 even when -h printed the full help. Every path has to finish in
  // end_usage, since the function is declared [[noreturn]].
  end_usage(errors ? 1 : 0);
}

}  // namespace vexa
