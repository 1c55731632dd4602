/*
 * Gives tests a private directory and takes it away again. The constructor creates it from a
 * template under TMPDIR or /tmp, write fills it, and the destructor empties it depth first before
 * removing the directory itself. Failures to create or write are reported as test failures, not
 * thrown.
 */
#include "support/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Removes everything below the open directory dfd (which it closes), by
// names relative to each directory, so a tree deeper than the path limit
// goes too.
void remove_below(int dfd) {
  // On success the stream owns dfd and closedir closes it; on failure it must be closed here.
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // Plain files and symlinks go here; a directory makes this fail and is emptied first.
    if (unlinkat(dfd, e->d_name, 0) == 0) continue;
    int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    remove_below(sub);
    unlinkat(dfd, e->d_name, AT_REMOVEDIR);
  }
  closedir(d);
}
}  // namespace

std::string scratch_template(const std::string& name) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = "/tmp";
  std::string t = dir;
  if (t.back() != '/') t += '/';
  return t + name;
}

tmpdir::tmpdir(unsigned mode) {
  std::string tmpl = scratch_template("vexa-test-XXXXXX");
  // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty, which makes the destructor
  // do nothing.
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    return;
  }
  path_ = tmpl;
  // mkdtemp creates the directory as 0700, so wider access needs this step.
  chmod(path_.c_str(), static_cast<mode_t>(mode));
}

tmpdir::~tmpdir() {
  if (path_.empty()) return;
  int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) remove_below(fd);
  rmdir(path_.c_str());
}

std::string tmpdir::write(const std::string& name, const std::string& content) const {
  std::string p = path(name);
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    ADD_FAILURE() << "write " << p << ": " << strerror(errno);
  if (fd >= 0) close(fd);
  return p;
}
