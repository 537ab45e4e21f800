// Which byte of a table's files each lock of the engine takes.  Locks are
// open-file-description locks on byte ranges far past any real file's
// bytes (File::LockRange): they never change a file, the kernel drops them
// when the process that holds them dies, and two opens of one file in one
// process hold theirs apart, as two processes would.
//
// Roles, on both files of a table (data file and index file):
//   kWriterByte    exclusive: the one writer (a host, or a maintenance
//                  command).  Shared: a short look at a file that must not
//                  be written meanwhile (a peek at a header).
//   kPresenceByte  shared by every reader; exclusive by a writer that needs
//                  the table to itself (a maintenance command), so that it
//                  and a reader never overlap.  A host does not take it: it
//                  writes beside any number of readers.
//   kWriterPidBase + pid  exclusive by the writer, one byte naming its
//                  process id, so that a refusal can say who holds a table.
// On the index file only:
//   ReaderSlot(checkpoint, pid)  shared by a reader that reads the trees of
//                  that checkpoint.  The writer reuses a page freed at
//                  checkpoint f only while no lock lies in
//                  [ReaderSlot(0, 0), ReaderSlot(f, 0)): no reader holds a
//                  checkpoint older than f.
#pragma once

#include <cstdint>

namespace isam::lock_layout {

inline constexpr uint64_t kWriterByte = uint64_t{1} << 62;
inline constexpr uint64_t kPresenceByte = kWriterByte + 1;
// Process ids are below 2^22 (the kernel's largest pid_max).
inline constexpr uint64_t kPidSpan = uint64_t{1} << 22;
inline constexpr uint64_t kWriterPidBase = kWriterByte + 2;

inline constexpr uint64_t kReaderSlotBase = uint64_t{1} << 61;
// Checkpoint numbers past this share the last slot (2^38 checkpoints is
// thousands of years at one a second).
inline constexpr uint64_t kMaxSlotCheckpoint = (uint64_t{1} << 38) - 1;

inline constexpr uint64_t ReaderSlot(uint64_t checkpoint, uint64_t pid) {
  const uint64_t c = checkpoint < kMaxSlotCheckpoint ? checkpoint : kMaxSlotCheckpoint;
  return kReaderSlotBase + c * kPidSpan + pid % kPidSpan;
}
inline constexpr uint64_t CheckpointOfSlot(uint64_t offset) {
  return (offset - kReaderSlotBase) / kPidSpan;
}
inline constexpr uint64_t PidOfSlot(uint64_t offset) {
  return (offset - kReaderSlotBase) % kPidSpan;
}

}  // namespace isam::lock_layout
