// Failed writes of io.out.  A dump is a backup, so output that did not
// reach its file is a failure of the command, never a silent success.
#pragma once

#include <ostream>
#include <string>

#include "io.h"

namespace drcat {

// True once a write or flush of io.out has failed.  Only the stream's state
// is read: cheap enough for every record of a long loop.
inline bool OutputFailed(const Io& io) { return io.out.fail(); }

// Flushes io.out.  When a write or the flush failed, writes
// "drcat: cannot write the output: REASON" to io.err and returns
// kExitFailed in place of a code that says success or a negative answer
// (0, 1); a failure code already set (2, 3, 4) is kept.  Otherwise returns
// `code`.
int FinishOutput(const Io& io, int code);

}  // namespace drcat
