// Records and output: the process and file records every collector fills,
// the table that holds them, the final listing test, the column and field
// printers with their number formats, the NAME column with its host and
// service caches, the TCP/UDP state names and the user-name cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vexa {

struct text_buffer;

// records.cc

// Selection bits, carried by the selection (select.h) and by both records.
constexpr uint16_t sel_cmd = 0x0001;
constexpr uint16_t sel_fd = 0x0004;
constexpr uint16_t sel_netaddr = 0x0008;
constexpr uint16_t sel_inet = 0x0010;
constexpr uint16_t sel_nfs = 0x0020;
constexpr uint16_t sel_nlink = 0x0040;
constexpr uint16_t sel_name = 0x0080;
constexpr uint16_t sel_pgid = 0x0100;
constexpr uint16_t sel_pid = 0x0200;
constexpr uint16_t sel_uid = 0x0400;
constexpr uint16_t sel_unix = 0x0800;
constexpr uint16_t sel_excluded = 0x2000;
constexpr uint16_t sel_task = 0x4000;
// A process of a container that --container selects.
constexpr uint16_t sel_container = 0x0002;
// A bit that no selection sets on a record; the all-selection mask and the
// process-level mask carry it all the same.
constexpr uint16_t sel_spare_1000 = 0x1000;
// Every bit but sel_nlink, sel_pgid and sel_excluded (0x5EBF).
constexpr uint16_t select_all_mask = sel_cmd | sel_container | sel_fd | sel_netaddr | sel_inet |
                                     sel_nfs | sel_name | sel_pid | sel_uid | sel_unix |
                                     sel_spare_1000 | sel_task;
static_assert(select_all_mask == 0x5EBF);

// local_proc.state bits.
constexpr uint16_t proc_selected = 0x1;
constexpr uint16_t proc_has_files = 0x2;

// local_file.inode_kind values.
constexpr uint8_t inode_none = 0;
constexpr uint8_t inode_number = 1;
constexpr uint8_t inode_proto = 2;

// What kind of node a file record (local_file.node_type) or a mount
// (mount_entry.node_type: nfs or other) is, as far as the listing tells
// them apart.
enum class ntype { other, anon_inode, block, character, fifo, nfs };

struct local_file;

// The container a process runs in, told from its cgroup paths. Every text
// is owned or none; runtime none means a host process.
struct container_info {
  char* runtime;    // "docker", "podman", "containerd", "cri-o", "kubernetes", "lxc", "nspawn"
  char* id;         // the runtime's full ID, or none (LXC and nspawn have names)
  char* name;       // the LXC or nspawn name, or none
  char* pod_uid;    // a Kubernetes pod's UID, or none
  char* qos_class;  // a pod's QoS class: "guaranteed", "burstable", "besteffort"; or none
};

// The namespaces a process's extras name, in this order.
enum class ns_kind { net, mnt, pid, user, cgroup };
constexpr int ns_kind_count = 5;

// What --json and the container options add to a process record.
struct proc_extra {
  container_info container;
  char* unit;                        // the systemd unit of a service's process, owned or none
  uint64_t ns_inode[ns_kind_count];  // by ns_kind; 0 when unknown
  int32_t nspid;                     // the PID inside its own PID namespace; 0 when unknown
  int32_t fd_count;                  // open descriptors (entries of /proc/PID/fd); -1 when unknown
  int64_t nofile_soft;               // RLIMIT_NOFILE from /proc/PID/limits; -1 when unknown
  int64_t nofile_hard;
};

struct local_proc {
  char* cmd;  // owned; may be empty, none after release
  uint16_t sel_flags;
  uint16_t state;  // proc_selected | proc_has_files
  int32_t pid;
  int32_t tid;  // 0 for a process's own entry
  int32_t pgid;
  int32_t ppid;
  uint32_t uid;
  local_file* files;  // in link order
  proc_extra* extra;  // owned; none unless opt.process_extras
};

// A network endpoint; family 0 means absent. Port 0 prints as "*", a
// negative port prints no port.
struct endpoint {
  int family;
  int port;
  unsigned char addr[16];
};

// The transport protocols of the TCP/UDP socket tables, as the socket
// records, tcp_tpi_info.kind and lookup_port carry them.
constexpr int proto_none = -1;
constexpr int proto_tcp = 0;
constexpr int proto_udp = 1;
constexpr int proto_udplite = 2;

struct tcp_tpi_info {
  int kind;   // proto_none, or proto_tcp, proto_udp, proto_udplite
  int state;  // index into the state-name table
  unsigned long rq;
  unsigned long sq;
  unsigned char rq_def;
  unsigned char sq_def;
};

struct local_file {
  char access;  // 'r', 'w', 'u' or blank
  char lock;    // lock character or blank
  unsigned char dev_def;
  uint8_t inode_kind;
  unsigned char nlink_def;
  unsigned char off_def;
  unsigned char rdev_def;
  unsigned char sz_def;
  unsigned char flags_def;
  char fd[8];  // column text: "cwd", "   3", "*345" for 12345
  int fd_num;  // descriptor number, -1 for named entries ("cwd")
  char iproto[8];
  char type[8];
  uint16_t sel_flags;
  ntype node_type;
  uint64_t offset;
  uint64_t size;
  uint64_t dev;
  uint64_t rdev;
  uint64_t inode;
  long nlink;
  char* dev_ch;  // owned or none
  endpoint local_addr;
  endpoint foreign_addr;
  tcp_tpi_info tcp_tpi;
  char* nm;             // owned or none
  char* name_addition;  // owned or none
  unsigned long file_flags;
  local_file* next;
};

// A scratch buffer in which a name is composed: size bytes at text.
struct name_buffer {
  char* text;
  size_t size;
};

// The scratch buffer's size: 4096 characters and a NUL.
constexpr size_t name_buf_capacity = 4097;

// What one collector fills and what a pass prints: the process records
// with their count and capacity (grown by 128 records; the storage is kept
// and reused by the next pass), the file record being filled (between
// files an unlinked spare, which the next alloc_lfile reuses), the last
// file linked to the newest process, and the buffer in which names are
// composed. Each collection worker fills a table of its own, which no other
// thread touches until the worker is done; the pass joins them, in listing
// order, into the table it sorts and prints. Starts zeroed.
struct record_table {
  local_proc* procs;
  int count;
  int capacity;
  local_file* spare;
  local_file* last_file;
  name_buffer name;
};

// Gives t its name buffer (name_buf_capacity bytes, emptied) unless it has
// one. Exits 1 when memory runs out; the try form returns false instead.
void start_name_buffer(record_table& t);
bool try_start_name_buffer(record_table& t);

// How descriptor offsets are learned, probed once at start-up.
enum class offset_origin {
  none,        // not at all
  link_size,   // from the size the kernel reports for the descriptor's link
  fdinfo_pos,  // from the "pos:" line of its fdinfo file
};
extern offset_origin offset_source;

// Appends a record to t (growing it) and returns it, with no file linked
// yet (t's last file none). The pointer holds until t grows again. Exits
// with status 1 when memory runs out.
local_proc* alloc_lproc(record_table& t, int32_t pid, int32_t pgid, int32_t ppid, uint32_t uid,
                        const char* cmd, uint16_t state, uint16_t sel_flags);

// Appends a copy of a record (a worker's) to t, growing it as alloc_lproc
// does; the record's files and command now belong to the copy.
void append_lproc(record_table& t, const local_proc* record);

// Starts a file record of process p (none: no process) in t's spare, for
// the descriptor named name (may be null) or numbered num (negative: none),
// and returns it; empties t's name buffer. Reuses an unlinked spare. The
// record carries p's selection bits when p passed the process tests.
local_file* alloc_lfile(record_table& t, const local_proc* p, const char* name, int num);

// Links f (t's spare) to p, after t's last file, unless it carries
// sel_excluded; then t has no spare. Returns whether f was linked.
bool link_lfile(record_table& t, local_proc* p, local_file* f);

// What a linked file must carry, beyond a selection bit and no
// sel_excluded, to be listed: every bit of required (none unless -a ANDs
// the selections). The selection owner makes it for the printers.
struct listing_rule {
  uint16_t required;
};

// Returns whether a linked file passes the final selection test of rule.
bool file_is_listed(const local_file* f, listing_rule rule);

// Replace f's dev_ch / nm with a copy of text; null or empty text changes
// nothing. pid (f's process) names the process when memory runs out.
void set_dev_ch(local_file* f, int32_t pid, const char* text);
void set_nm(local_file* f, int32_t pid, const char* text);

// Appends the first len characters of text to f's name_addition, separated
// by one blank from an existing non-empty addition.
void add_name_addition(local_file* f, int32_t pid, const char* text, size_t len);

// Releases a process's file records, its command name and its extras.
void free_lproc_files(local_proc* p);

// Releases a process's extras and their texts; none is allowed.
void free_proc_extra(proc_extra* x);

// Orders process records by pid, then tid (both signed): <0, 0, >0.
int compare_pid_tid(const local_proc* a, const local_proc* b);

// columns.cc

// The column layout of one pass: the widths measured in its first round
// (each starts at its header's width) and what the header and terse output
// have done so far. Written only by the printer of the pass: the main
// thread, or in a streamed pass the one worker at a time that hands entries
// over (emit_lock orders them). Column workers measure into copies of
// their own and read it without a lock once the main thread has joined
// their widths into it. reset_columns starts it at each pass.
struct column_layout {
  int print_pass;          // 0 while column widths are measured, 1 while lines are printed
  int headers_printed;     // header lines printed in this pass
  int32_t terse_last_pid;  // the PID last printed in terse output; -1 at each pass start
  bool tid_column;         // some listed process record has a TID: the TID column is shown
  int cmd_w, pid_w, tid_w, ppid_w, pgid_w, user_w, fd_w, type_w, flags_w;
  int dev_w, size_w, nlink_w, node_w, container_w;
};
extern column_layout columns;

// The 64-bit number formats for the run: unsigned decimal, "0t" and
// decimal, "0x" and hexadecimal, decimal, decimal padded to a given width
// (the width is the first argument).
struct number_formats {
  const char* inode;
  const char* offset;
  const char* offset_hex;
  const char* size;
  const char* size_width;
};
// Built by build_formats on the main thread before the first pass (and
// before any worker starts); read by every thread without a lock after.
extern const number_formats& formats;

// Returns a copy of a built number format; exits 1 when out of memory.
char* make_format(const char* text);

// snprintf and printf of one value through a built number format (the
// width first for formats.size_width). The formats are made at run time, so
// the compiler cannot check them: these are their only users.
int format_number(char* buf, size_t size, const char* format, unsigned long long value);
int format_number(char* buf, size_t size, const char* format, int width, unsigned long long value);
void print_number(const char* format, unsigned long long value);
void print_number(const char* format, int width, unsigned long long value);

// Builds the five 64-bit number formats (inode, offset, hex offset, size,
// padded size) again; main thread only, while no worker runs.
void build_formats();

// Starts the layout of a pass: restores every column width to its header
// width, clears tid_column, headers_printed and terse_last_pid and sets
// print_pass (1 straight away with -F, -t or --json).
void reset_columns();

// Prints p's files that rule lists (terse, field or column form). Returns
// nonzero when something was listed.
int print_proc(const local_proc* p, listing_rule rule);

// Widens the columns for f of p (measuring pass) or prints the header when
// due and f's line (printing pass).
void print_column_line(const local_proc* p, const local_file* f);

// The column listing of a whole pass formatted on several workers: the
// driver plans it for W workers, runs measure_column_share(k) on worker k
// (the k-th contiguous share of the sorted records, into widths of its
// own), joins the widths (which prints the header), then for each round
// runs format_column_share(k) on worker k (the k-th share of the round's
// lines, into a text of its own) and writes the round, in listing order.
// Each function but the two shares runs on the main thread while no worker
// runs; a share whose worker the system refused is run by the main thread
// once the workers are done.
struct column_job;
// Plans the listing of procs[0..n) (sorted) for workers workers; null when
// the one-thread printer keeps it: one worker, fewer than two records, host
// or service names on (their caches and the resolver's warning belong to
// the one printer), or memory refused. Looks up the listed processes' user
// names first, in order, so that their warnings come out as the one-thread
// printer gives them.
column_job* plan_column_job(const local_proc* const* procs, int n, listing_rule rule, int workers);
// The workers the job was planned for.
int column_job_slots(const column_job* j);
// Measures share worker of the records, counting each one's listed lines.
void measure_column_share(column_job* j, int worker);
// Joins the workers' widths into the pass's layout and prints the header
// when a line is listed. Returns whether the lines are many enough to be
// formatted on the workers.
bool join_column_widths(column_job* j);
// Starts the next round of lines; false when every line is written.
bool next_column_round(column_job* j);
// Formats share worker of the round into its own text.
void format_column_share(column_job* j, int worker);
// Writes the round's texts in order.
void write_column_round(const column_job* j);
// Frees the job; returns the number of processes that listed something.
int finish_column_job(column_job* j);

// Renders open flags by name or in hexadecimal; the text stays valid until
// the next call. Exits 1 when its buffer cannot grow.
const char* file_flags_text(unsigned long flags);

// Returns the offset text ("0t" decimal, or "0x" hexadecimal when it would
// be longer than the -o digit count plus 2) in a buffer of at least 64 bytes.
const char* offset_text(uint64_t offset, char* buf, size_t size);

// fields.cc

// What selecting a field also switches on.
enum class field_sets {
  none,
  flags_hex,  // G: show file flags in hexadecimal
  nlink,      // k: list link counts
  pgid,       // g: show PGIDs
  ppid,       // R: show parent PIDs
  tcp_info,   // T: queue sizes and state
  nul,        // 0: NUL terminator
};

// One -F field: its identifier, whether it is selected, its description and
// the setting selecting it switches on.
struct field_row {
  char id;
  bool selected;
  const char* description;
  field_sets setting;
};

constexpr int field_count = 30;

// The -F fields: the table in the order the field list prints it, and the
// terminator ('\n', or '\0' when the field 0 is selected). Written by the
// option scan and reset_fields on the main thread before the first pass;
// only read while passes run.
struct field_list {
  field_row rows[field_count];
  char terminator;
};
extern field_list field_output;

// Selects the field with this identifier and switches its setting on.
// Returns false for an unknown identifier.
bool select_field(char id);
// Selects every field but 'Z', 'z' and 'r' and chooses hexadecimal flags.
void select_default_fields();
// Whether the field with this identifier is selected.
bool field_selected(char id);
// Restores the table's initial selection and the newline terminator (tests).
void reset_fields();

// Prints p's process set.
void print_process_set(const local_proc* p);
// Prints f's file set; returns whether a field was printed.
bool print_file_set(const local_file* f);
// Prints the repeat marker line (field form with -F).
void print_marker_line(const char* marker);

// names.cc

// Prints f's NAME content on standard output, then a newline when end_line
// is set. TCP/TPI text follows only in column output.
void print_name_column(const local_file* f, bool end_line);
// Appends what print_name_column prints to b. With host and service names
// off (-n -P) it reads no cache that a printer writes, so column workers
// may call it at once.
void append_name_column(text_buffer* b, const local_file* f, bool end_line);

// Returns f's endpoints as the NAME column shows them (host:port->host:port,
// names as -n and -P decide), composed in buf (name_buf_capacity bytes);
// empty without endpoints.
const char* endpoint_text(const local_file* f, name_buffer buf);

// Prints "BLK device: M,m" (node_type ntype::block) or "CHR device: M,m"
// for rdev with the safe-print flags; returns 1.
int print_device_name(uint64_t rdev, int flags, ntype node_type);

// Major and minor numbers of a 64-bit Linux device number.
uint32_t dev_major(uint64_t dev);
uint32_t dev_minor(uint64_t dev);

// Returns the cached host text for the address (4 bytes for AF_INET, 16 for
// AF_INET6): a resolved name, or the numeric form. Each distinct address is
// resolved at most once a run, the look-up bounded by the -S time; after
// one goes unanswered the resolver is not asked again (one warning). Safe
// to call from several threads. Exits 1 when out of memory.
const char* lookup_host(const unsigned char* addr, int family);

// Returns the service name of port for proto_tcp or proto_udp, or the
// port as text ("*" for 0) in a static buffer. Exits 1 when out of memory.
const char* lookup_port(int port, int protocol);

// Counts of resolver and service-database calls made, and whether the
// whole service database was loaded (tests).
struct name_lookup_counts {
  int host_lookups;
  int service_lookups;
  bool services_loaded;
};
name_lookup_counts lookup_counts();
// Empties the host and service caches and their counters (tests).
void reset_name_caches();

// states.cc

// A state-name table: the name of state n is in slot n (none when unnamed).
// Never filled: slots none, count 0.
struct state_names {
  char** slots;
  int count;  // highest state number entered plus one
  int allocated;
};
// Filled on the main thread by the option scan (-s) and by build_tcp_states,
// which the driver calls before the first pass; read by every thread
// without a lock while passes run.
extern state_names TcpSt;
extern state_names UdpSt;

// Enters a copy of name at number in the "TCP" or "UDP" table; with no name
// trims the table to its count. Every failure ends the run (status 1).
void enter_IPstate(const char* type, const char* name, int number);

// Fills TcpSt with the twelve TCP state names once; later calls (the
// printers') do nothing. Main thread only, before the first pass.
void build_tcp_states();

// stateinfo.cc

// Prints f's TCP/TPI information per the -T setting: "(STATE QR=n QS=n)"
// in column output, TST=, TQR=, TQS= fields with -F; newline when
// end_line.
void print_tcp_state_info(const local_file* f, bool end_line);
// Appends the column output's "(STATE QR=n QS=n)" of f to b.
void append_tcp_state_info(text_buffer* b, const local_file* f);

// users.cc

// Has the next uid_to_login re-check /etc/passwd (the driver, before every
// repeat pass).
void recheck_passwd();
// Empties the cache and the warned set and drops a pending re-check.
void reset_users();

// Returns the login name of uid from the cache or the user database, or
// (with -l, or without a password entry, after a warning unless -w or -t)
// the UID right-aligned in 8 columns in a buffer of the calling thread's own.
// *err is 0 for a name, 1 for the number. After recheck_passwd it re-checks
// /etc/passwd first and empties the cache when the file changed; exits 1
// when the file's status cannot be read or memory runs out.
const char* uid_to_login(uint32_t uid, int* err);

// json.cc

// A growable text being composed; starts as {nullptr, 0, 0}.
struct json_buffer {
  char* text;
  size_t len;
  size_t size;
};

// Appends len bytes of text to b escaped for a JSON string, without the
// quotes: '"', '\\' and control bytes escaped, valid UTF-8 as it is, every
// other byte 0xXX as \udcXX. Exits 1 when b cannot grow.
void json_append_chars(json_buffer* b, const char* text, size_t len);
// The same with the quotes around it.
void json_append_string(json_buffer* b, const char* text, size_t len);

// Prints p's files that rule lists as JSON Lines (--json), one object a
// file, and writes them out. Returns nonzero when something was listed.
int print_json_proc(const local_proc* p, listing_rule rule);
// Prints the object that ends a repeat pass: {"marker":true,"pass":N,
// "text":the -r m<fmt> text or null}, passes counted from 1.
void print_json_marker(const char* marker);
// Starts the pass count again (tests).
void reset_json();

}  // namespace vexa
