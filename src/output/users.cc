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

bool passwd_recheck = false;

namespace {

constexpr int uid_buckets = 1024;
constexpr size_t max_login = 32;

struct uid_entry {
  uint32_t uid;
  char login[max_login + 1];
  uid_entry* next;
};

// cache_mutex guards everything below it: the cache, the password file's
// times and the warned set, which every caller of uid_to_login shares.
std::mutex cache_mutex;
uid_entry** uid_cache = nullptr;
// The password file's times when the cache was last (re)filled.
timespec saved_mtime = {};
timespec saved_ctime = {};

// UIDs already warned about as having no password entry: the warning is
// given once per UID per run, although the look-up itself is repeated (the
// entry may appear later).
std::unordered_set<uint32_t> warned_uids;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void save_status(const struct stat& st) {
  saved_mtime = st.st_mtim;
  saved_ctime = st.st_ctim;
}

void flush_cache() {
  for (int i = 0; i < uid_buckets; ++i) {
    while (uid_entry* e = uid_cache[i]) {
      uid_cache[i] = e->next;
      free(e);
    }
  }
}

// Makes sure the cache exists; a recheck empties it when the password file
// has changed since the cache was filled.
void prepare_cache() {
  struct stat st;
  bool recheck = passwd_recheck;
  if (recheck && stat("/etc/passwd", &st) != 0) {
    begin_fatal();
    fprintf(stderr, "%s: can't stat(/etc/passwd): %s\n", progname, strerror(errno));
    exit_program(1);
  }
  if (uid_cache == nullptr) {
    uid_cache = static_cast<uid_entry**>(calloc(uid_buckets, sizeof(uid_entry*)));
    if (uid_cache == nullptr)
      no_space("%s: no space for %d byte UID cache hash buckets\n", progname, 4096);
    if (recheck) save_status(st);
  } else if (recheck) {
    if (!same_time(saved_mtime, st.st_mtim) || !same_time(saved_ctime, st.st_ctim)) {
      flush_cache();
      save_status(st);
    }
  }
  passwd_recheck = false;
}

}  // namespace

const char* uid_to_login(uint32_t uid, int* err) {
  // Each thread's own text of a UID; wide enough for every 32-bit UID.
  thread_local char numeric[16];
  if (!opt.numeric_uid) {
    // A cached login stays valid after the lock is released: entries are
    // freed only when a recheck finds the password file changed, between
    // passes.
    std::lock_guard<std::mutex> hold(cache_mutex);
    prepare_cache();
    unsigned bucket = static_cast<unsigned>(static_cast<uint64_t>(uid) * 31415 % 131072 / 128);
    for (uid_entry* e = uid_cache[bucket]; e != nullptr; e = e->next) {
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
      e->next = uid_cache[bucket];
      uid_cache[bucket] = e;
      if (err != nullptr) *err = 0;
      return e->login;
    }
    if (!opt.no_warnings && !opt.terse && warned_uids.insert(uid).second)
      fprintf(diag(), "%s: no pwd entry for UID %lu\n", progname, static_cast<unsigned long>(uid));
  }
  snprintf(numeric, sizeof numeric, "%*lu", 8, static_cast<unsigned long>(uid));
  if (err != nullptr) *err = 1;
  return numeric;
}

}  // namespace vexa
