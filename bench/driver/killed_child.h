// A child process that does some work on the catalogue and is killed with
// SIGKILL once it says the work is acknowledged: how the benchmark makes
// the crash that an open after it recovers from.
#pragma once

#include <functional>

namespace drbench {

// Forks; the child runs `work` (an exception there ends it, reported on
// stderr under `what`), tells the parent, and waits to be killed.  The
// parent kills it once told, or once it ended without telling, which is
// a BackendError naming `what`.
void RunKilledChild(const char* what, const std::function<void()>& work);

}  // namespace drbench
