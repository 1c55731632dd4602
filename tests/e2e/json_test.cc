// --json end to end: the output is read by Python's JSON parser (through
// tests/e2e/json/json_lines.py) and checked against the schema in doc/, the
// column listing and the field output of the same files, hostile names and
// the repeat markers.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/e2e.h"

namespace {

const std::string script = std::string(VEXA_SOURCE_DIR) + "/tests/e2e/json/json_lines.py";
const std::string schema = std::string(VEXA_SOURCE_DIR) + "/doc/vexa.schema.json";

// One value of a flattened object: its JSON type and its text (a string's
// bytes, a number's digits, "true" or "false").
struct jvalue {
  std::string type;
  std::string text;
};
using jobject = std::map<std::string, jvalue>;

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Runs the script on text; a status of 127 means there is no python3.
e2e::run_result run_script(const std::vector<std::string>& args, const std::string& text) {
  e2e::run_options o;
  o.input = text;
  // A whole machine's listing can be a few hundred thousand lines.
  o.timeout_seconds = 200;
  std::vector<std::string> argv = {"python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::run_program("/usr/bin/env", argv, o);
}

// The objects of JSON Lines output as Python's parser reads them; false
// (with the reason in *why) when the text does not parse or there is no
// python3.
bool parse_json_lines(const std::string& text, std::vector<jobject>* objects, std::string* why) {
  e2e::run_result r = run_script({"flat"}, text);
  if (r.status != 0) {
    *why = "json_lines.py flat: status " + std::to_string(r.status) + ": " + r.err;
    return false;
  }
  objects->clear();
  jobject current;
  for (const std::string& line : e2e::lines(r.out)) {
    if (line == "-") {
      objects->push_back(current);
      current.clear();
      continue;
    }
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    std::string key = line.substr(0, t1);
    jvalue v{line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)};
    if (v.type == "str") v.text = unhex(v.text);
    if (!key.empty()) current[key] = v;
  }
  return true;
}

bool is_null(const jobject& o, const std::string& key) {
  auto it = o.find(key);
  return it != o.end() && it->second.type == "null";
}
std::string type_of(const jobject& o, const std::string& key) {
  auto it = o.find(key);
  return it == o.end() ? "absent" : it->second.type;
}
// A string's bytes or a number's digits; "" for null or absent.
std::string text(const jobject& o, const std::string& key) {
  auto it = o.find(key);
  return it == o.end() || it->second.type == "null" ? "" : it->second.text;
}
long long number(const jobject& o, const std::string& key) {
  return type_of(o, key) == "int" ? std::stoll(text(o, key)) : LLONG_MIN;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The NAME column the object stands for: name, " (deleted)", the notes and,
// in column output, the TCP state.
std::string name_cell(const jobject& o, bool with_state) {
  std::string s = text(o, "name");
  if (text(o, "deleted") == "true") s += " (deleted)";
  if (!is_null(o, "note")) s += (s.empty() ? "" : " ") + text(o, "note");
  if (with_state && !is_null(o, "state")) s += (s.empty() ? "(" : " (") + text(o, "state") + ")";
  return s;
}

// The objects of the process pid.
std::vector<jobject> of_pid(const std::vector<jobject>& all, pid_t pid) {
  std::vector<jobject> mine;
  for (const jobject& o : all)
    if (number(o, "pid") == pid) mine.push_back(o);
  return mine;
}

// The object of descriptor fd, or none.
const jobject* by_fd(const std::vector<jobject>& objects, int fd) {
  for (const jobject& o : objects)
    if (number(o, "fd") == fd) return &o;
  return nullptr;
}

class JsonE2E : public testing::Test {
 protected:
  void SetUp() override {
    e2e::run_result r = run_script({"flat"}, "");
    if (r.status == 127) GTEST_SKIP() << "no python3 to read the JSON with";
  }
  e2e::tmpdir dir;
};

// Every line of whole-machine runs parses and validates against the schema
// document that is installed with the FAQ; so do a process's task lines.
TEST_F(JsonE2E, WholeMachineLinesValidateAgainstTheSchema) {
  e2e::helper h({"threads,count=2", "tcp-listen,addr=127.0.0.1"});
  ASSERT_TRUE(h.ok()) << h.error();
  const std::vector<std::vector<std::string>> runs = {
      {"--json", "-n"},
      {"--json", "-n", "-P", "+L", "-Tqs", "+fg", "-l"},
      {"--json", "-n", "-K", "-p", h.pid_text()},
  };
  for (const std::vector<std::string>& args : runs) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    e2e::run_result r = e2e::run_vexa(args);
    ASSERT_NE("", r.out) << r.err;
    e2e::run_result v = run_script({"validate", schema}, r.out);
    if (v.status == 77) GTEST_SKIP() << v.out;
    EXPECT_EQ(0, v.status) << v.err;
    EXPECT_EQ(e2e::lines(r.out).size(), static_cast<size_t>(std::atoi(v.out.c_str())));
  }
  // As an ordinary user most reads fail: the notes and nulls still make
  // valid lines.
  if (e2e::can_setuid()) {
    SCOPED_TRACE("--json -n as UID 65534");
    e2e::run_options nobody;
    nobody.uid = 65534;
    e2e::run_result r = e2e::run_vexa({"--json", "-n"}, nobody);
    ASSERT_NE("", r.out) << r.err;
    e2e::run_result v = run_script({"validate", schema}, r.out);
    EXPECT_EQ(0, v.status) << v.err;
    EXPECT_NE(std::string::npos, r.out.find("\"note\":\"(readlink: Permission denied)\""));
  }
  // Under -K the task lines carry their TID, the process's own lines null.
  e2e::run_result r = e2e::run_vexa({"--json", "-n", "-K", "-p", h.pid_text()});
  std::vector<jobject> objects;
  std::string why;
  ASSERT_TRUE(parse_json_lines(r.out, &objects, &why)) << why;
  std::map<std::string, int> tids;
  for (const jobject& o : objects) tids[type_of(o, "tid") + ":" + text(o, "tid")]++;
  EXPECT_LT(0, tids["null:"]);
  for (const std::string& tid : h.find("threads")->all("tid"))
    EXPECT_LT(0, tids["int:" + tid]) << tid;
}

// A helper holding a regular file, a deleted file, a pipe, a TCP listener
// on loopback, a UNIX socket, its cwd, text and maps: each object's fields
// equal what the column listing and the field output show for the same
// file, with the right types and nulls where nothing is known.
TEST_F(JsonE2E, FieldsEqualTheColumnAndFieldListings) {
  std::string file = dir.path("regular"), gone = dir.path("gone"), sock = dir.path("sock");
  e2e::helper h({"chdir,path=" + dir.path(), "file,mode=rw,create,size=100,path=" + file,
                 "file,mode=rw,create,size=33,unlink,path=" + gone, "pipe",
                 "tcp-listen,addr=127.0.0.1", "unix,listen,path=" + sock});
  ASSERT_TRUE(h.ok()) << h.error();
  std::string pid = h.pid_text();

  e2e::run_result json = e2e::run_vexa({"--json", "-n", "-P", "-p", pid});
  ASSERT_EQ(0, json.status) << json.err;
  std::vector<jobject> objects;
  std::string why;
  ASSERT_TRUE(parse_json_lines(json.out, &objects, &why)) << why;
  e2e::run_result columns = e2e::run_vexa({"-n", "-P", "-p", pid});
  std::vector<e2e::row> rows = e2e::rows_of(e2e::parse_columns(columns.out), h.pid());
  ASSERT_EQ(rows.size(), objects.size()) << columns.out << json.out;

  // Row by row, in listing order.
  for (size_t i = 0; i < rows.size(); i++) {
    const jobject& o = objects[i];
    e2e::row& c = rows[i];
    SCOPED_TRACE(c["FD"] + " " + c["NAME"]);
    EXPECT_EQ(c["PID"], text(o, "pid"));
    EXPECT_EQ(c["COMMAND"], text(o, "command").substr(0, 9));
    EXPECT_EQ(c["USER"], is_null(o, "user") ? text(o, "uid") : text(o, "user"));
    std::string fd = is_null(o, "fd") ? text(o, "fd_kind") : text(o, "fd");
    EXPECT_EQ(lower(c["FD"]), lower(fd + text(o, "access") + text(o, "lock")));
    EXPECT_EQ(c["TYPE"], text(o, "type"));
    std::string device = type_of(o, "device") == "object"
                             ? text(o, "device.major") + "," + text(o, "device.minor")
                             : text(o, "device_text");
    EXPECT_EQ(c["DEVICE"], device);
    std::string size = !is_null(o, "size")     ? text(o, "size")
                       : !is_null(o, "offset") ? "0t" + text(o, "offset")
                                               : "";
    EXPECT_EQ(c["SIZE/OFF"], size);
    EXPECT_EQ(c["NODE"], is_null(o, "protocol") ? text(o, "inode") : text(o, "protocol"));
    EXPECT_EQ(c["NAME"], name_cell(o, true));
    // Nothing asked for these.
    for (const char* key : {"tid", "nlink", "file_flags", "recv_queue", "send_queue"})
      EXPECT_TRUE(is_null(o, key)) << key;
    for (const char* key : {"pid", "ppid", "pgid", "uid"}) EXPECT_EQ("int", type_of(o, key)) << key;
    EXPECT_EQ("bool", type_of(o, "deleted"));
  }

  // The field output with its default fields, against --json with the
  // settings those fields switch on (link counts, queue sizes and state).
  e2e::run_result fields = e2e::run_vexa({"-F", "-n", "-P", "-p", pid});
  std::vector<e2e::field_proc> procs = e2e::parse_fields(fields.out);
  ASSERT_EQ(1u, procs.size()) << fields.out;
  e2e::run_result json_f = e2e::run_vexa({"--json", "-n", "-P", "+L", "-Tqs", "-p", pid});
  std::vector<jobject> fobjects;
  ASSERT_TRUE(parse_json_lines(json_f.out, &fobjects, &why)) << why;
  const e2e::field_proc& p = procs[0];
  ASSERT_EQ(p.files.size(), fobjects.size()) << fields.out << json_f.out;
  ASSERT_FALSE(fobjects.empty());
  EXPECT_EQ(p.get('p'), text(fobjects[0], "pid"));
  EXPECT_EQ(p.get('c'), text(fobjects[0], "command"));
  EXPECT_EQ(p.get('u'), text(fobjects[0], "uid"));
  EXPECT_EQ(p.get('L'), text(fobjects[0], "user"));
  EXPECT_EQ(p.get('g'), text(fobjects[0], "pgid"));
  EXPECT_EQ(p.get('R'), text(fobjects[0], "ppid"));
  for (size_t i = 0; i < fobjects.size(); i++) {
    const jobject& o = fobjects[i];
    const e2e::field_file& f = p.files[i];
    SCOPED_TRACE(f.get('f') + " " + f.get('n'));
    EXPECT_EQ(f.get('f'), is_null(o, "fd") ? text(o, "fd_kind") : text(o, "fd"));
    EXPECT_EQ(f.get('a'), is_null(o, "access") ? " " : text(o, "access"));
    EXPECT_EQ(f.get('l'), is_null(o, "lock") ? " " : text(o, "lock"));
    EXPECT_EQ(f.get('t'), text(o, "type"));
    EXPECT_EQ(f.get('s'), text(o, "size"));
    EXPECT_EQ(f.get('o'), is_null(o, "offset") ? "" : "0t" + text(o, "offset"));
    EXPECT_EQ(f.get('i'), is_null(o, "protocol") ? text(o, "inode") : "");
    EXPECT_EQ(f.get('P'), text(o, "protocol"));
    EXPECT_EQ(f.get('k'), text(o, "nlink"));
    EXPECT_EQ(f.get('n'), name_cell(o, false));
    if (!is_null(o, "device_text")) {
      EXPECT_EQ(f.get('d'), text(o, "device_text"));
    }
    std::string tcp;
    for (const auto& [id, value] : f.fields)
      if (id == 'T') tcp += value + ";";
    std::string want;
    if (!is_null(o, "state")) want += "ST=" + text(o, "state") + ";";
    if (!is_null(o, "recv_queue")) want += "QR=" + text(o, "recv_queue") + ";";
    if (!is_null(o, "send_queue")) want += "QS=" + text(o, "send_queue") + ";";
    EXPECT_EQ(tcp, want);
  }

  // What each kind of file must carry.
  std::vector<jobject> mine = of_pid(objects, h.pid());
  const e2e::item* listener = h.find("tcp-listen");
  ASSERT_NE(nullptr, listener);
  struct Case {
    const char* label;
    int fd;
    std::map<std::string, std::string> want;  // key -> type:text
  };
  const Case cases[] = {
      {"regular file",
       h[1].fd(),
       {{"type", "str:REG"},
        {"size", "int:100"},
        {"offset", "null:"},
        {"access", "str:u"},
        {"name", "str:" + file},
        {"deleted", "bool:false"},
        {"local", "null:"},
        {"protocol", "null:"},
        {"device", "object:"}}},
      {"deleted file",
       h[2].fd(),
       {{"type", "str:REG"},
        {"size", "int:33"},
        {"access", "str:u"},
        {"name", "str:" + gone},
        {"deleted", "bool:true"},
        {"note", "null:"}}},
      {"pipe",
       h[3].fd(0),
       {{"type", "str:FIFO"},
        {"size", "null:"},
        {"offset", "int:0"},
        {"access", "str:r"},
        {"name", "str:pipe"}}},
      {"TCP listener",
       listener->fd(),
       {{"type", "str:IPv4"},
        {"protocol", "str:TCP"},
        {"state", "str:LISTEN"},
        {"local.address", "str:127.0.0.1"},
        {"local.port", "int:" + std::to_string(listener->port())},
        {"local.host", "null:"},
        {"local.service", "null:"},
        {"remote", "null:"},
        {"device", "null:"},
        {"unix_path", "null:"},
        {"name", "str:127.0.0.1:" + std::to_string(listener->port())}}},
      {"UNIX socket",
       h[5].fd(),
       {{"type", "str:unix"},
        {"unix_path", "str:" + sock},
        {"name", "str:" + sock},
        {"protocol", "null:"},
        {"local", "null:"},
        {"state", "null:"},
        {"unix_peer", "null:"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const jobject* o = by_fd(mine, c.fd);
    ASSERT_NE(nullptr, o) << json.out;
    EXPECT_EQ("fd", text(*o, "fd_kind"));
    EXPECT_EQ("int", type_of(*o, "inode"));
    for (const auto& [key, want] : c.want) {
      size_t colon = want.find(':');
      EXPECT_EQ(want.substr(0, colon), type_of(*o, key)) << key;
      if (want.substr(0, colon) != "object" && want.substr(0, colon) != "null") {
        EXPECT_EQ(want.substr(colon + 1), text(*o, key)) << key;
      }
    }
  }
  // The entries that are not descriptors.
  std::map<std::string, int> kinds;
  for (const jobject& o : mine) {
    if (!is_null(o, "fd")) continue;
    EXPECT_EQ("str", type_of(o, "fd_kind"));
    kinds[text(o, "fd_kind")]++;
    if (text(o, "fd_kind") == "cwd") {
      EXPECT_EQ(dir.path(), text(o, "name"));
      EXPECT_EQ("DIR", text(o, "type"));
    }
    if (text(o, "fd_kind") == "txt") {
      char real[PATH_MAX];
      ASSERT_NE(nullptr, realpath(e2e::helper_path(), real));
      EXPECT_EQ(real, text(o, "name"));
    }
  }
  EXPECT_EQ(1, kinds["cwd"]);
  EXPECT_EQ(1, kinds["rtd"]);
  EXPECT_EQ(1, kinds["txt"]);
  EXPECT_LE(1, kinds["mem"]);
}

// Every selection and -a choose the same files for --json as for the
// column listing, in the same order.
TEST_F(JsonE2E, SelectionsChooseTheSameFiles) {
  std::string file = dir.path("named");
  e2e::helper h({"file,mode=rw,create,size=10,path=" + file, "pipe", "tcp-listen,addr=127.0.0.1",
                 "unix,path=" + dir.path("u")});
  ASSERT_TRUE(h.ok()) << h.error();
  std::string pid = h.pid_text();
  std::string port = std::to_string(h.find("tcp-listen")->port());
  const std::vector<std::vector<std::string>> cases = {
      {"-p", pid},
      {"-a", "-p", pid, "-d", "3-5"},
      {"-a", "-p", pid, "-d", "^0-2"},
      {"-a", "-p", pid, "-i"},
      {"-a", "-p", pid, "-U"},
      {"-i", "TCP:" + port},
      {"-a", "-p", pid, "-s", "TCP:LISTEN"},
      {file},
      {"-a", "-p", pid, "-c", "^vexa_help"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> json_args = {"--json", "-n", "-P"};
    json_args.insert(json_args.end(), args.begin(), args.end());
    std::vector<std::string> column_args = {"-n", "-P"};
    column_args.insert(column_args.end(), args.begin(), args.end());
    e2e::run_result json = e2e::run_vexa(json_args);
    e2e::run_result columns = e2e::run_vexa(column_args);
    EXPECT_EQ(columns.status, json.status) << json.err;
    std::vector<jobject> objects;
    std::string why;
    ASSERT_TRUE(parse_json_lines(json.out, &objects, &why)) << why;
    std::vector<std::string> want, got;
    for (const e2e::row& r : e2e::rows_of(e2e::parse_columns(columns.out), h.pid()))
      want.push_back(lower(r.at("FD")) + " " + r.at("NAME"));
    for (const jobject& o : of_pid(objects, h.pid()))
      got.push_back(lower((is_null(o, "fd") ? text(o, "fd_kind") : text(o, "fd")) +
                          text(o, "access") + text(o, "lock")) +
                    " " + name_cell(o, true));
    EXPECT_EQ(want, got);
  }
}

// Names with a newline, an escape sequence, a quote, a backslash and bytes
// that are no UTF-8, in a file name and in the command name, come back
// byte for byte from Python's parser with the surrogateescape handler.
TEST_F(JsonE2E, HostileNamesRoundTrip) {
  const std::string name = std::string("a\nb\x1b[31m\"q\\z\t\x01\x7f ") +
                           "\xff\xfe\xc3(\xed\xa0\x80\xf4\x90\x80\x80" + "caf\xc3\xa9 \xe2\x82";
  const std::string comm = "c\n\x1b\"\\\xff\xc3(\xc3\xa9";
  std::string path = dir.path(name);
  e2e::helper h({"comm,name=" + comm, "file,mode=w,create,path=" + path});
  ASSERT_TRUE(h.ok()) << h.error();
  e2e::run_result r = e2e::run_vexa({"--json", "-n", "-p", h.pid_text()});
  ASSERT_EQ(0, r.status) << r.err;
  std::vector<jobject> objects;
  std::string why;
  ASSERT_TRUE(parse_json_lines(r.out, &objects, &why)) << why << r.out;
  const jobject* o = by_fd(objects, h[1].fd());
  ASSERT_NE(nullptr, o) << r.out;
  EXPECT_EQ(path, text(*o, "name"));
  EXPECT_EQ(comm, text(*o, "command"));
  // One object a line: the newlines in the names are escaped.
  EXPECT_EQ(objects.size(), e2e::lines(r.out).size());
}

// Each repeat pass ends with one marker object, counted from 1, carrying
// the -r m<fmt> text or null; file lines have no "marker" key.
TEST_F(JsonE2E, RepeatPassesEndWithMarkers) {
  struct Case {
    const char* repeat;
    std::string text;  // the marker text expected, "" for null
  };
  time_t now = time(nullptr);
  char year[16];
  strftime(year, sizeof year, "<%Y>", localtime(&now));
  const Case cases[] = {{"+r1", ""}, {"+r1m<%Y>", year}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeat);
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "1.5", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    e2e::run_options o;
    o.timeout_seconds = 20;
    e2e::run_result r = e2e::run_vexa({"--json", "-n", c.repeat, "-p", std::to_string(pid)}, o);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<jobject> objects;
    std::string why;
    ASSERT_TRUE(parse_json_lines(r.out, &objects, &why)) << why;
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ("bool", type_of(objects.back(), "marker")) << r.out;
    int passes = 0;
    size_t files_in_pass = 0;
    for (const jobject& obj : objects) {
      if (type_of(obj, "marker") == "absent") {
        EXPECT_EQ(pid, number(obj, "pid"));
        files_in_pass++;
        continue;
      }
      passes++;
      EXPECT_EQ("true", text(obj, "marker"));
      EXPECT_EQ(passes, number(obj, "pass"));
      EXPECT_EQ(c.text.empty() ? "null" : "str", type_of(obj, "text"));
      EXPECT_EQ(c.text, text(obj, "text"));
      EXPECT_EQ(3u, obj.size());
      EXPECT_LT(0u, files_in_pass) << "a pass that listed nothing has no marker";
      files_in_pass = 0;
    }
    EXPECT_LE(1, passes);
  }
}

}  // namespace

namespace {

// Under --json the -V report of what matched nothing goes to standard
// error, so that standard output stays JSON Lines; without --json it stays
// on standard output.
TEST(JsonReport, UnmatchedSelectionsGoToStandardError) {
  e2e::helper h({"pipe"});
  ASSERT_TRUE(h.ok()) << h.error();
  const std::string line = "vexa: process ID not located: 2147483646\n";
  e2e::run_result json = e2e::run_vexa({"--json", "-V", "-n", "-p", h.pid_text() + ",2147483646"});
  EXPECT_EQ(1, json.status);
  EXPECT_NE(std::string::npos, json.err.find(line)) << json.err;
  EXPECT_EQ(std::string::npos, json.out.find("not located")) << json.out;
  EXPECT_EQ(0u, json.out.find("{\"command\":")) << json.out;
  e2e::run_result columns = e2e::run_vexa({"-V", "-n", "-p", h.pid_text() + ",2147483646"});
  EXPECT_NE(std::string::npos, columns.out.find(line)) << columns.out;
}

}  // namespace
