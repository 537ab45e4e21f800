#include "output_failure.h"

#include <cstring>

#include "exit_codes.h"
#include "fd_output.h"

namespace drcat {
namespace {

// The system's reason when the stream is drcat's standard output; another
// stream (a test's) says only that it failed.
std::string Reason(const std::ostream& out) {
  const auto* fd_out = dynamic_cast<const FdOutputBuffer*>(out.rdbuf());
  if (fd_out != nullptr && fd_out->error() != 0) return std::strerror(fd_out->error());
  return "the output stream failed";
}

}  // namespace

int FinishOutput(const Io& io, int code) {
  io.out.flush();
  if (!OutputFailed(io)) return code;
  io.err << "drcat: cannot write the output: " << Reason(io.out) << '\n';
  return code == kExitOk || code == kExitNegative ? kExitFailed : code;
}

}  // namespace drcat
