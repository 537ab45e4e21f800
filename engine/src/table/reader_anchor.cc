// ReaderAnchor: the presence byte, the reader slot of an index of its own,
// and the count of reader slots (info).
#include "table/reader_anchor.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "io/lock_layout.h"

namespace isam {

uint64_t ReaderAnchor::Pid() { return static_cast<uint64_t>(::getpid()); }

Status ReaderAnchor::Open(Env* env, const std::string& index_path) {
  std::unique_ptr<File> file;
  ISAM_RETURN_IF_ERROR(env->Open(index_path, OpenMode::kExistingReadOnly, &file));
  ISAM_RETURN_IF_ERROR(file->LockRange(lock_layout::kPresenceByte, 1, false, true));
  file_ = std::move(file);
  own_ = false;
  return Status::OK();
}

Status ReaderAnchor::OwnIndex(bool own) {
  if (file_ == nullptr || own == own_) return Status::OK();
  const uint64_t slot = lock_layout::ReaderSlot(lock_layout::kMaxSlotCheckpoint, Pid());
  ISAM_RETURN_IF_ERROR(own ? file_->LockRange(slot, 1, false, false) : file_->UnlockRange(slot, 1));
  own_ = own;
  return Status::OK();
}

Status ReaderAnchor::CountReaders(uint32_t* count) {
  *count = 0;
  if (file_ == nullptr) return Status::OK();
  // One lock found at [x, x + l) in [a, b): counted, then [a, x) and
  // [x + l, b) are searched in turn.
  std::vector<std::pair<uint64_t, uint64_t>> ranges{
      {lock_layout::ReaderSlot(0, 0),
       lock_layout::ReaderSlot(lock_layout::kMaxSlotCheckpoint, 0) + lock_layout::kPidSpan}};
  while (!ranges.empty()) {
    const auto [a, b] = ranges.back();
    ranges.pop_back();
    if (a >= b) continue;
    bool found = false;
    uint64_t start = 0;
    uint64_t length = 0;
    ISAM_RETURN_IF_ERROR(file_->FindLock(a, b - a, true, &found, &start, &length));
    if (!found) continue;
    ++*count;
    const uint64_t end = length == 0 || start + length > b ? b : start + length;
    ranges.emplace_back(a, start > a ? start : a);
    ranges.emplace_back(end, b);
  }
  return Status::OK();
}

}  // namespace isam
