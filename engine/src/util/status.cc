/*
 * Turns failed system calls into engine codes, and codes into text for people. FromErrno folds
 * many errno values into few codes but keeps strerror's text in the context, so EACCES and EROFS,
 * both ISAM_ACCESS_DENIED, still read differently. ToString puts StatusMessage's fixed text in
 * front of that context.
 */
#include "util/status.h"

#include <cerrno>
#include <cstring>

namespace isam {

Status Status::FromErrno(int err, const std::string& what) {
  std::string ctx = what + ": " + std::strerror(err);
  switch (err) {
    case ENOENT:
      return Status(ISAM_FILE_NOT_FOUND, ctx);
    case EEXIST:
      return Status(ISAM_FILE_EXISTS, ctx);
    case ENOSPC:
    case EDQUOT:
      return Status(ISAM_DISK_FULL, ctx);
    case EACCES:
    case EPERM:
    case EROFS:
      return Status(ISAM_ACCESS_DENIED, ctx);
    case EAGAIN:
      return Status(ISAM_LOCKED, ctx);
    case ENOMEM:
      return Status(ISAM_NO_MEMORY, ctx);
    case EISDIR:
      return Status(ISAM_NOT_REGULAR_FILE, ctx);
    case EFBIG:
      return Status(ISAM_FILE_TOO_LARGE, ctx);
    case ENAMETOOLONG:
      return Status(ISAM_NAME_TOO_LONG, ctx);
    default:
      return Status(ISAM_IO_ERROR, ctx);
  }
}

const char* StatusMessage(int code) {
  switch (code) {
// Each entry of the .def file expands to one case here, so two entries with the same number fail
// to compile.
#define ISAM_STATUS(name, number, message) \
  case number:                             \
    return message;
#include "isam_status.def"
#undef ISAM_STATUS
    default:
      return "unknown status";
  }
}

std::string Status::ToString() const {
  std::string s = StatusMessage(code_);
  if (!context_.empty()) {
    s += ": ";
    s += context_;
  }
  return s;
}

}  // namespace isam
