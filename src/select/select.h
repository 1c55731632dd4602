// Selection criteria: option values turned into selection tables, and the
// tests against named files, network addresses, IDs, commands, descriptors
// and states.
#pragma once

#include <regex.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "fs/fs.h"
#include "output/output.h"

namespace vexa {

// Return convention: every select_* function (and enter_id, select_inet,
// add_fd_selection), which enters an option value into the selection,
// returns 0 when the value was accepted and 1 after printing a diagnostic.

// named.cc

// One accepted name: a file, or one mount of a named file system.
struct search_file {
  char* arg_name;        // the argument as typed
  char* path;            // resolved file path, or the mount point
  char* fs_device_name;  // the mount's device_name; none for a file
  uint64_t dev;
  uint64_t rdev;
  uint32_t mode;  // file-type bits (mode & 0xF000)
  int is_file;    // 1 file, 0 file system
  uint64_t inode;
  int located;         // set when an open file matched
  mount_entry* mount;  // for a file system; none for a file
  search_file* next;
};

// A node of a search-file hash chain; the table element is the first node.
struct hsfile {
  search_file* file;
  hsfile* next;
};

// Head of the search_file list (newest first).
extern search_file* search_files;

// Set when a name could not be examined; makes the exit status 1.
extern int error_status;

// Enters the names argv[first..end-1], of the kinds the mode accepts. With
// use_given set (one name, index 0) the name is taken as resolved, with the
// given status. Returns 0 when at least one record was made, 1 otherwise.
int enter_named_files(int first, int end, char** argv, name_scope mode, int use_given,
                      const struct stat* given);

// Builds the name, (dev, ino) and file-system hash tables once, when
// records exist.
void hash_search_files();

// How match_named_file compares an open file with the named files.
enum class match_kind {
  device_inode,        // by device and inode
  device_inode_or_fs,  // by device and inode, then by file system
  path_name,           // by name (path)
};

// Returns 1 when f matches a named file in the way kind says (mount: the
// file's mount or none, for the file-system test), with the named file's
// path (when matched by name, or by device and inode) in buf. Marks the
// record located.
int match_named_file(const local_file* f, name_buffer buf, match_kind kind, const char* path,
                     const mount_entry* mount);

// Whether an open file of this device and inode could match a named file or
// file system by device (as match_named_file kinds 0 and 1 do for a file off
// NFS); marks nothing. False before hash_search_files.
bool named_file_may_match(uint64_t dev, uint64_t inode);

// Whether a UNIX socket bound to this path could match a named file by its
// name (as match_named_file kind 2 does); marks nothing.
bool named_path_may_match(const char* path);

// Returns the name-hash value of a text (before masking).
uint32_t name_hash(const char* text);

// Returns the end of the text in buf and, in room, the bytes left after it
// (the terminator's byte excluded); none when buf has no text.
char* name_buf_end(name_buffer buf, size_t* room);

// Counts the named files that matched nothing and, when print is set,
// reports each on standard output ("no file use located" or "no file
// system use located"). Returns the count.
int report_unlocated_files(bool print);

// Releases every search_file, the hash tables and the exempt list, and
// clears error_status (tests only).
void reset_named_files();

// inet.cc

// One -i network address entry.
struct inet_selection {
  char* arg_text;          // the whole -i value, for the not-located report
  char* proto;             // "tcp", "udp" or "udplite"; none for any
  int family;              // 0 any, AF_INET or AF_INET6
  unsigned char addr[16];  // IPv4 in the first 4 bytes; all zero is any
  int low_port;            // -1 any port
  int high_port;
  int located;  // 1 once a file's endpoint matched
  inet_selection* next;
};

// The -i entries, newest first, and their count (at most 100).
struct inet_selection_list {
  inet_selection* head;
  int count;
};

// Parses one -i value into entries. Returns 0 when accepted, 1 after a
// diagnostic (entries already made from the value stay).
int select_inet(const char* value);

// Stores the endpoints in f (none: absent) and, with -i addresses
// selected, adds sel_netaddr when the foreign or the local one matches.
// Addresses are 4 bytes for AF_INET, 16 for AF_INET6.
void set_endpoints(local_file* f, const unsigned char* laddr, int lport, const unsigned char* faddr,
                   int fport, int family);

// Returns 1 and marks the first entry located that matches the endpoint of
// a socket of protocol iproto (f's iproto text), or 0.
int match_endpoint(const char* iproto, const unsigned char* addr, int port, int family);

// Returns a new text holding up to three pieces (text, length; a negative
// length means the whole text) and its length in len; none when out of memory.
char* join_strings(int* len, const char* a, int alen, const char* b, int blen, const char* c,
                   int clen);

// Reconciles entries with the same argument text and counts those never
// located; with print set reports each on standard output ("Internet
// address not located"). Returns the count.
int report_unlocated_inet(bool print);

// Releases every entry and clears inet_requested and inet_version (tests).
void reset_inet_selections();

// walk.cc

// Enters a directory (+d, recurse 0) or a directory tree (+D, recurse 1)
// as named files, honouring -x. Returns 0 when the directory was entered,
// 1 after a warning.
int walk_directory(const char* path, int recurse);

// ids.cc

// One -p or -g element.
struct id_selection {
  int32_t id;
  int located;  // set when a process matched
  int exclude;  // 1 for a ^ element
};

// A -p, -g or -u table: entries, and counts of entries used, allocated,
// inclusions and exclusions. Grows by 10 entries.
template <class E>
struct selection_table {
  E* entries;
  int count;
  int allocated;
  int inclusions;
  int exclusions;
};

// The -p and -g tables.
using id_table = selection_table<id_selection>;

// One -u element.
struct uid_selection {
  uint32_t uid;
  char* login;  // the login name as typed; none for a number
  unsigned char exclude;
  unsigned char located;
};

// The -u table.
using uid_table = selection_table<uid_selection>;

// One -c name.
struct name_selection {
  char* text;  // without the ^
  int len;     // bytes compared with a command (0 after refusal)
  uint16_t located;
  uint16_t exclude;
  name_selection* next;
};

// The -c names, newest first, with their counts.
struct name_list {
  name_selection* head;
  int inclusions;
  int exclusions;
};

// One -c /regex/.
struct command_regex {
  char* pattern;  // the text between the slashes
  regex_t compiled;
  int located;
};

// The -c expressions, grown by 32 entries.
struct regex_table {
  command_regex* entries;
  int count;
  int allocated;
};

// The -s selections of one protocol, one byte per slot of its state-name
// table (TcpSt / UdpSt): include 0, 1 selected, 2 selected and located;
// exclude 0 or 1. Both none until the first -s value for the protocol.
struct state_selection {
  unsigned char* include;
  unsigned char* exclude;
  int include_count;
  int exclude_count;
};

// Which ID list enter_id fills.
enum class id_kind { pgid, pid };

// Enters a -g or -p list. Returns 0 when accepted, 1
// after a diagnostic; an illegal character leaves the table untouched.
int enter_id(id_kind kind, const char* value);

// Enters a -u list of login names and UIDs. Returns 0 or 1 (diagnostic
// printed; elements accepted before a bad one stay).
int select_uids(const char* value);

// Enters a -c name (a leading ^ excludes; commas belong to the name) at the
// head of *list, counting it. Returns 0, or 1 after a diagnostic.
int select_name(const char* option, const char* value, name_selection** list, int* inclusions,
                int* exclusions);

// Compiles a -c /regex/[bix] value. Returns 0, or 1 after a diagnostic
// (nothing entered).
int select_command_regex(const char* value);

// Enters a -d list of names, numbers and ranges. Returns 0 or 1.
int select_fds(const char* value);

// Adds one -d element (name, or low..high when name is none). Returns 0
// when added or a duplicate, 1 when it conflicts with the list's kind.
int add_fd_selection(const char* name, int low, int high, bool exclude);

// Enters a -s protocol:state list. Returns 0 or 1.
int select_states(const char* value);

// Whether a TCP/UDP socket in this state number passes the -s selections
// (TCP lists for every protocol); marks a matching inclusion located (2).
bool test_socket_state(int state);

// Releases every ID, UID, name, expression, descriptor, state and
// container selection (tests and the fuzzer).
void reset_id_selections();

// containers.cc

// One --container element: an ID prefix or an LXC or nspawn name.
struct container_selection {
  char* text;
  int located;  // set when a process of the container was found
};

// The --container table; only inclusions. Grows by 10 entries. Filled by
// the option scan before the first pass; collection workers only set the
// located marks, through mark_shared.
using container_table = selection_table<container_selection>;

// The shortest ID prefix --container matches; a shorter element matches
// only an LXC or nspawn name, in full.
constexpr size_t min_container_id = 4;

// Enters a --container list (comma-separated). Returns 0, or 1 after a
// diagnostic (elements before the bad one stay).
int select_containers(const char* value);

// Whether the container (none or empty: a host process) has an ID that
// begins with an element or a name equal to one; marks every such element
// located.
bool match_container(const container_info* c);

// Counts the elements that matched no process and, when print is set,
// reports each on standard output ("container not located"). Returns the
// count.
int report_unlocated_containers(bool print);

// Releases the table (reset_id_selections does it too).
void reset_container_selections();

// selection.cc

// One -d element: a name (low 1, high 0), a number (low == high) or a range.
struct fd_selection {
  char* name;
  int low;
  int high;
  fd_selection* next;
};

// What the -d list holds: nothing yet, descriptors to include, or
// descriptors to exclude (one list holds one kind).
enum class fd_list_kind { none, include, exclude };

// The selection state the command line sets. Written while the options are
// read and the run is prepared, before the first pass; read-only to the
// collection workers, except the located marks (the three below and the
// located fields of the tables' elements), which any worker may set at once
// through mark_shared and which are read once the pass is over.
struct selection_state {
  uint16_t flags = 0;      // the selection bits in force
  bool all = true;         // nothing selected: every process and file listed
  bool inet_only = false;  // only -i selections
  // Set by -i without a value, or with a value that is only an IP version.
  bool inet_requested = false;
  // Set when a file linked under -i without an address is an Internet
  // file, under -N is on NFS, under -K is a task's.
  bool inet_located = false;
  bool nfs_located = false;
  bool task_located = false;
  // The -d list, newest first; none when -d was not given. Every new file
  // record is tested against it.
  fd_selection* fd_selections = nullptr;
  fd_list_kind fd_list_mode = fd_list_kind::none;
  // The -i entries (inet.cc) and the version that -i values without their
  // own inherit: 0 both, 4 or 6.
  inet_selection_list inet_selections = {};
  int inet_version = 0;
  // The -p, -g and -u tables, the -c names and expressions and the -s
  // states (ids.cc).
  id_table pid_selections = {};
  id_table pgid_selections = {};
  uid_table uid_selections = {};
  name_list command_names = {};
  regex_table command_regexes = {};
  state_selection tcp_states = {};
  state_selection udp_states = {};
  // The --container elements (containers.cc); only inclusions.
  container_table container_selections = {};
};
extern selection_state selection;

// Releases every selection table and list and restores the whole state to
// its start (the run's reset; tests call it between cases).
void reset_selection();

// What fd_in_selection found: no list or no match, a match in an exclusion
// list, a match in an inclusion list.
enum class fd_match { none, excluded, included };

// Tests a descriptor (by name, or by number when name is none) against the
// -d list.
fd_match fd_in_selection(const char* name, int num);

// The selection bit the -d list gives a descriptor (by name, or by number
// when name is none; negative: none): sel_fd or 0.
uint16_t fd_selection_bit(const char* name, int num);

// Sets the located marks a linked file earns (under -i without an address,
// -N and -K).
void mark_located(const local_file* f);

// The final listing test for the printers: with -a every selection bit must
// be on a file; otherwise (and with nothing selected) any one suffices.
listing_rule selection_listing_rule();

}  // namespace vexa
