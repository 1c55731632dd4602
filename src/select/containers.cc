// The --container selection: container IDs (prefixes of at least four
// characters) and LXC or nspawn names (in full, of any length), tested
// against the container each process's cgroup paths show.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guard/guard.h"
#include "output/output.h"
#include "select/select.h"

namespace vexa {

namespace {

// Turns a comma-separated option value into owned text entries in the shared selection, then tests
// containers against them. Parsing has to fill the table first. Each match marks the entries it
// hit, and the report counts those still unmarked, so it belongs after the matching. The reset
// frees the texts and leaves an empty table that can be filled again.
constexpr int container_table_step = 10;

void add_container(const char* text, size_t len) {
  container_table& t = selection.container_selections;
  grow_table(t.entries, t.allocated, static_cast<size_t>(t.count) + 1, container_table_step,
             [](size_t n, size_t) {
               no_space("%s: no space for %d container selections\n", progname,
                        static_cast<int>(n));
             });
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) no_space("%s: no space for %d container selections\n", progname, t.count + 1);
  memcpy(copy, text, len);
  copy[len] = '\0';
  // The entry counts only once its copy exists; the table owns that copy until the reset frees it.
  t.entries[t.count++] = {copy, 0};
  t.inclusions++;
}

}  // namespace

int select_containers(const char* value) {
  if (!value || !*value) {
    fprintf(stderr, "%s: no container ID or name specified\n", progname);
    return 1;
  }
  for (const char* p = value; *p;) {
    const char* end = strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    // A leading or doubled comma is refused, but a trailing one passes because the loop ends
    // first: "a," adds a and stops.
    if (len == 0) {
      fprintf(stderr, "%s: an empty container ID or name in: ", progname);
      safe_print(value, stderr, safe_nl);
      return 1;
    }
    add_container(p, len);
    p += len;
    if (*p == ',') ++p;
  }
  return 0;
}

bool match_container(const container_info* c) {
  if (!c || !c->runtime) return false;
  bool found = false;
  for (int i = 0; i < selection.container_selections.count; i++) {
    container_selection& s = selection.container_selections.entries[i];
    size_t len = strlen(s.text);
    // A text shorter than min_container_id can match only as a full name, never as an ID prefix.
    bool hit = (len >= min_container_id && c->id && strncmp(c->id, s.text, len) == 0) ||
               (c->name && strcmp(c->name, s.text) == 0);
    if (!hit) continue;
    // The loop goes on after a hit: when an ID prefix and a name both select this container, both
    // entries must be marked or one would be reported as not located.
    mark_shared(s.located, 1);
    found = true;
  }
  return found;
}

int report_unlocated_containers(bool print) {
  int missing = 0;
  for (int i = 0; i < selection.container_selections.count; i++) {
    const container_selection& s = selection.container_selections.entries[i];
    if (s.located) continue;
    missing++;
    if (print) {
      printf("%s: container not located: ", progname);
      safe_print(s.text, stdout, safe_nl);
    }
  }
  return missing;
}

void reset_container_selections() {
  for (int i = 0; i < selection.container_selections.count; i++)
    free(selection.container_selections.entries[i].text);
  free(selection.container_selections.entries);
  selection.container_selections = {nullptr, 0, 0, 0, 0};
}

}  // namespace vexa
