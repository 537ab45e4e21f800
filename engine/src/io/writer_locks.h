// The locks a writer of a table takes on its files, and the text of a
// refusal (the bytes are in lock_layout.h).
//
// A host (a writable open) takes kWriterByte exclusive on both files and,
// on the data file, kWriterPidBase + its process id, so that a refusal of
// a second writer can name it.  A maintenance writer (exclusive) also takes
// kPresenceByte exclusive on both files, which no reader then shares.
// Every file that replaces one of a writer's files by rename (a rebuilt
// index, a compacted data file) takes the same locks before the rename, so
// that the table is never unguarded under its name.
#pragma once

#include <cstdint>

#include "io/env.h"
#include "util/status.h"

namespace isam {

enum class TableFileKind : uint8_t { kData, kIndex };

// Takes the writer's locks on `file` in the order above: the writer byte
// (patient, File::LockRange), the process id byte (data file only), the
// presence byte when `exclusive` (patient).  ISAM_LOCKED naming the file
// and, when the system can tell, the process that holds it for writing,
// or saying that another process is reading it; the locks taken before
// the refusal stay with `file` (a caller drops the file on failure).
Status TakeWriterLocks(File* file, TableFileKind kind, bool exclusive);

// The process id of the writer of the data file `file` (the byte it holds
// in [kWriterPidBase, kWriterPidBase + kPidSpan)), or 0 when none holds
// one or the lookup fails.
uint64_t WriterPid(File* file);

}  // namespace isam
