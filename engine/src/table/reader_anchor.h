// ReaderAnchor: what a read-only open of a table holds on its index file so
// that a writer in another process sees it (io/lock_layout.h has the
// bytes, docs/durability.md "Readers beside a writer" the protocol): the
// presence byte, shared, for as long as the table is open, on a descriptor
// of its own (the index the table reads may be a scratch file), and, while
// the table reads an index of its own rather than a checkpoint of the
// file, ReaderSlot(kMaxSlotCheckpoint, pid): the reader is counted and
// holds no page.  The slot of a checkpoint the table reads is held by the
// IndexFile that reads it (IndexFile::AnchorReader), on that file's own
// descriptor, and goes with it.  The kernel drops every one of these locks
// when the process dies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "io/env.h"
#include "util/status.h"

namespace isam {

class ReaderAnchor {
 public:
  // Opens the index file at `index_path` read-only and takes the presence
  // byte (ISAM_LOCKED while a writer has the table to itself).
  Status Open(Env* env, const std::string& index_path);
  // Whether the table now reads an index of its own: takes or drops the
  // last reader slot.
  Status OwnIndex(bool own);
  // The reader slots held on the file by every open but this anchor's own
  // descriptor (a checkpoint slot this process's IndexFile holds is
  // counted; the anchor's last slot is not).
  Status CountReaders(uint32_t* count);
  bool holds_own_slot() const { return own_; }
  void Release() { file_.reset(); }

  // The process id the slots are taken with.
  static uint64_t Pid();

 private:
  std::unique_ptr<File> file_;
  bool own_ = false;
};

}  // namespace isam
