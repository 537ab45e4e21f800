#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace drcat {

bool OpenClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is fd: those below it are open now.
    const int null_fd = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (null_fd != fd) {
      if (null_fd >= 0) ::close(null_fd);
      return false;
    }
  }
  return true;
}

}  // namespace drcat
