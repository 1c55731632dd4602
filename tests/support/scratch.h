// The tests' one scratch folder: a fresh directory for a test's files,
// removed with everything below it when the test is done.
#pragma once

#include <string>

// A mkdtemp or mkstemp template: name (ending in XXXXXX) in $TMPDIR when
// that is an absolute path, else in /tmp.
std::string scratch_template(const std::string& name);

// A fresh directory from scratch_template (mkdtemp), removed with its
// contents when the object goes. mode is applied with chmod (0755 lets
// another user in).
class tmpdir {
 public:
  explicit tmpdir(unsigned mode = 0755);
  ~tmpdir();
  tmpdir(const tmpdir&) = delete;
  tmpdir& operator=(const tmpdir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};
