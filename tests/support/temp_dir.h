// TempDir: a fresh directory under $TMPDIR (or /tmp) for tests that use
// the real disk; it and everything in it are removed when the object dies
// (unless a failed test asked to Keep() it).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace isam::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/isam_test_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // Places the directory under `parent` (which must exist).
  explicit TempDir(const std::string& parent) {
    std::string pattern = parent + "/isam_test_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Leaves the directory in place when the object dies, for a look at the
  // files of a failed test; says where it is.
  void Keep() {
    keep_ = true;
    std::fprintf(stderr, "files kept in %s\n", path_.c_str());
  }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace isam::testing
