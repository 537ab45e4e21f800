#include "store/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/catalog_files.h"

namespace drcatalog {
namespace {

constexpr mode_t kCreationMode = 0666;

// The umask, read from /proc without changing it; only where /proc is not
// there is it read by setting and restoring it.
mode_t CurrentUmask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned value = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &value) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<mode_t>(value);
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Opens path itself, never what a symbolic link there names.  O_NONBLOCK
// keeps a FIFO planted under the name from blocking the open.
int OpenNoFollow(const std::string& path) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | flags);
  return fd;
}

void ApplyMode(const std::string& path, mode_t mode) {
  const int fd = OpenNoFollow(path);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) static_cast<void>(::fchmod(fd, mode));
  ::close(fd);
}

}  // namespace

void ApplyCatalogFileModes(const std::string& base) {
  const mode_t mode = kCreationMode & ~CurrentUmask();
  for (const std::string& path : CatalogFilePaths(base)) ApplyMode(path, mode);
}

}  // namespace drcatalog
