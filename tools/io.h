// Io: where a subcommand writes.  Results go to `out`, diagnostics to
// `err`; the streams belong to the caller and outlive the command.
#pragma once

#include <ostream>

namespace drcat {

struct Io {
  std::ostream& out;
  std::ostream& err;
};

}  // namespace drcat
