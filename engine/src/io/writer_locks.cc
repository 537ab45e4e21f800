// The writer's locks (writer_locks.h).
#include "io/writer_locks.h"

#include <unistd.h>

#include <string>

#include "io/lock_layout.h"

namespace isam {

uint64_t WriterPid(File* file) {
  bool found = false;
  uint64_t start = 0;
  // Probing as exclusive makes even a shared lock count as a conflict. Locks held through `file`
  // itself are not reported, so a writer asking about its own file gets 0.
  const Status st = file->FindLock(lock_layout::kWriterPidBase, lock_layout::kPidSpan,
                                   /*exclusive=*/true, &found, &start, nullptr);
  // The lock found is reported whole and may begin before the probed range; the subtraction below
  // would then wrap around. A lock starting at kWriterPidBase + 4711 yields 4711.
  if (!st.ok() || !found || start < lock_layout::kWriterPidBase) return 0;
  return start - lock_layout::kWriterPidBase;
}

Status TakeWriterLocks(File* file, TableFileKind kind, bool exclusive) {
  using lock_layout::kPresenceByte;
  using lock_layout::kWriterByte;
  Status st = file->LockRange(kWriterByte, 1, /*exclusive=*/true, /*patient=*/true);
  if (st.is(ISAM_LOCKED)) {
    // The holder takes its process id byte only after the writer byte, so a lookup in between
    // finds 0 and the plain refusal is returned.
    const uint64_t pid = kind == TableFileKind::kData ? WriterPid(file) : 0;
    if (pid != 0)
      return Status::Error(ISAM_LOCKED,
                           file->path() + ": held for writing by process " + std::to_string(pid));
    return st;
  }
  ISAM_RETURN_IF_ERROR(st);
  if (kind == TableFileKind::kData) {
    const auto pid = static_cast<uint64_t>(::getpid());
    // The modulo keeps the byte inside the span that WriterPid searches.
    ISAM_RETURN_IF_ERROR(file->LockRange(lock_layout::kWriterPidBase + pid % lock_layout::kPidSpan,
                                         1, /*exclusive=*/true, /*patient=*/false));
  }
  if (!exclusive) return Status::OK();
  st = file->LockRange(kPresenceByte, 1, /*exclusive=*/true, /*patient=*/true);
  if (st.is(ISAM_LOCKED))
    return Status::Error(ISAM_LOCKED, file->path() +
                                          ": read by another process, and a writer that needs "
                                          "the table to itself cannot open it meanwhile");
  return st;
}

}  // namespace isam
