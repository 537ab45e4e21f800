// Status: the result of every fallible engine operation below the C
// boundary.  It carries one of the codes of isam_status.def and, for
// failures, a context string (file, page or slot) for people.  The 16-bit C
// status is produced from it in one place, the C boundary (api/).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "isam.h"

namespace isam {

// The message of a status code, from isam_status.def.
const char* StatusMessage(int code);

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(int16_t code, std::string context = {}) {
    return Status(code, std::move(context));
  }
  static Status NoRecord() { return Status(ISAM_NO_RECORD, {}); }
  static Status Corrupt(std::string context) { return Status(ISAM_CORRUPT, std::move(context)); }
  static Status IoError(std::string context) { return Status(ISAM_IO_ERROR, std::move(context)); }
  // Maps an errno value of a failed system call to a status.
  static Status FromErrno(int err, const std::string& what);

  bool ok() const { return code_ == ISAM_OK; }
  bool is(int16_t code) const { return code_ == code; }
  int16_t code() const { return code_; }
  const std::string& context() const { return context_; }
  // "message: context", for people.
  std::string ToString() const;

  // Marks a status as deliberately ignored.
  void IgnoreError() const {}

 private:
  Status(int16_t code, std::string context) : code_(code), context_(std::move(context)) {}
  int16_t code_ = ISAM_OK;
  std::string context_;
};

// Returns from the enclosing function if `expr` is not OK.
#define ISAM_RETURN_IF_ERROR(expr) \
  do {                             \
    ::isam::Status _st = (expr);   \
    if (!_st.ok()) return _st;     \
  } while (0)

}  // namespace isam
