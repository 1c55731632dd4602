// The user-name cache: UIDs map to login names once per version of the
// password file; in repeat mode a change of the file between passes
// empties the cache.
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_set>

#include "guard/guard.h"
#include "output/output.h"

namespace vexa {

namespace {

constexpr int uid_buckets = 1024;
constexpr size_t max_login = 32;

struct uid_entry {
  uint32_t uid;
  char login[max_login + 1];
  uid_entry* next;
};

// The cache, shared by every caller of uid_to_login: lock guards every
// other member.
struct uid_cache_state {
  std::mutex lock;
  uid_entry** buckets;
  // The password file's times when the cache was last (re)filled.
  timespec saved_mtime;
  timespec saved_ctime;
  // Set before every repeat pass: the next look-up re-checks the file.
  bool recheck;
  // UIDs already warned about as having no password entry: the warning is
  // given once per UID per run, although the look-up itself is repeated
  // (the entry may appear later).
  std::unordered_set<uint32_t> warned;
};
uid_cache_state users;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void save_status(const struct stat& st) {
  users.saved_mtime = st.st_mtim;
  users.saved_ctime = st.st_ctim;
}

void flush_cache() {
  for (int i = 0; i < uid_buckets; ++i) {
    while (uid_entry* e = users.buckets[i]) {
      users.buckets[i] = e->next;
      free(e);
    }
  }
}

// Makes sure the cache exists; a recheck empties it when the password file
// has changed since the cache was filled.
void prepare_cache() {
  struct stat st;
  bool recheck = users.recheck;
  if (recheck && stat("/etc/passwd", &st) != 0) {
    begin_fatal();
    fprintf(stderr, "%s: can't stat(/etc/passwd): %s\n", progname, strerror(errno));
    exit_program(1);
  }
  if (users.buckets == nullptr) {
    users.buckets = static_cast<uid_entry**>(calloc(uid_buckets, sizeof(uid_entry*)));
    if (users.buckets == nullptr)
      no_space("%s: no space for %d byte UID cache hash buckets\n", progname, 4096);
    if (recheck) save_status(st);
  } else if (recheck) {
    if (!same_time(users.saved_mtime, st.st_mtim) || !same_time(users.saved_ctime, st.st_ctim)) {
      flush_cache();
      save_status(st);
    }
  }
  users.recheck = false;
}

}  // namespace

void reset_users() {
  std::lock_guard<std::mutex> hold(users.lock);
  if (users.buckets) flush_cache();
  users.saved_mtime = users.saved_ctime = timespec{};
  users.recheck = false;
  users.warned.clear();
}

void recheck_passwd() {
  std::lock_guard<std::mutex> hold(users.lock);
  users.recheck = true;
}

const char* uid_to_login(uint32_t uid, int* err) {
  // Each thread's own text of a UID; wide enough for every 32-bit UID.
  thread_local char numeric[16];
  if (!opt.numeric_uid) {
    // A cached login stays valid after the lock is released: entries are
    // freed only when a recheck finds the password file changed, between
    // passes.
    std::lock_guard<std::mutex> hold(users.lock);
    prepare_cache();
    unsigned bucket = static_cast<unsigned>(static_cast<uint64_t>(uid) * 31415 % 131072 / 128);
    for (uid_entry* e = users.buckets[bucket]; e != nullptr; e = e->next) {
      if (e->uid == uid) {
        if (err != nullptr) *err = 0;
        return e->login;
      }
    }
    struct passwd* pw = getpwuid(uid);
    if (pw != nullptr) {
      uid_entry* e = static_cast<uid_entry*>(malloc(sizeof(uid_entry)));
      // The unmatched parenthesis belongs to the fixed text.
      if (e == nullptr)
        no_space("%s: no space for UID cache entry for: %lu, %s)\n", progname,
                 static_cast<unsigned long>(uid), pw->pw_name);
      e->uid = uid;
      snprintf(e->login, sizeof e->login, "%s", pw->pw_name);
      e->next = users.buckets[bucket];
      users.buckets[bucket] = e;
      if (err != nullptr) *err = 0;
      return e->login;
    }
    if (!opt.no_warnings && !opt.terse && users.warned.insert(uid).second)
      fprintf(diag(), "%s: no pwd entry for UID %lu\n", progname, static_cast<unsigned long>(uid));
  }
  snprintf(numeric, sizeof numeric, "%*lu", 8, static_cast<unsigned long>(uid));
  if (err != nullptr) *err = 1;
  return numeric;
}

}  // namespace vexa
