/*
 * Puts a status into words, the engine's own except for DR_BAD_ARGUMENT, and appends the number in
 * parentheses.
 */
#include "status_text.h"

#include "drcatalog.h"

namespace drcat {

std::string StatusText(int status) {
  std::string text =
      status == DR_BAD_ARGUMENT
          ? "the catalogue library refused the call (missing argument, or table not open)"
          : isam_status_text(status);
  return text + " (status " + std::to_string(status) + ")";
}

}  // namespace drcat
