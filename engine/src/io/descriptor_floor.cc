/*
 * Duplicates a low descriptor upward with fcntl, then closes the original, keeping a failed
 * duplication's errno across that close.
 */
#include "io/descriptor_floor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace isam {

int AboveStandardStreams(int fd) {
  if (fd < 0 || fd >= kFirstNonStandardDescriptor) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstNonStandardDescriptor);
  const int err = errno;
  ::close(fd);
  if (moved < 0) errno = err;
  return moved;
}

}  // namespace isam
