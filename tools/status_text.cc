#include "status_text.h"

#include "drcatalog.h"

namespace drcat {

std::string StatusText(int status) {
  std::string text = status == DR_BAD_ARGUMENT
                         ? "missing or invalid argument to the catalogue library"
                         : isam_status_text(status);
  return text + " (status " + std::to_string(status) + ")";
}

}  // namespace drcat
