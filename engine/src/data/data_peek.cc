// DataFile: the file's identity (owner, mode, real path), a look at
// another data file's pairing id, for compaction and its clean-up, and
// whether a header copy is a fresh one, for a create's.
#include <algorithm>
#include <cstring>

#include "data/data_file_impl.h"

namespace isam {

// A closed file (a compaction whose close of the old file failed leaves
// the table holding one) has no descriptor to ask: the close's cause.
Status DataFile::Stat(FileStat* stat) {
  if (impl_->file == nullptr) return impl_->Unreadable();
  return impl_->file->Stat(stat);
}

Status DataFile::SetOwnerAndMode(const FileStat& stat) {
  if (impl_->file == nullptr) return impl_->Unreadable();
  return impl_->file->SetOwnerAndMode(stat);
}

Status DataFile::RealPath(std::string* real) {
  if (impl_->file == nullptr) return impl_->Unreadable();
  return impl_->file->RealPath(real);
}

void DataFile::TookName(const std::string& path) {
  impl_->path = path;
  if (impl_->file != nullptr) impl_->file->set_path(path);
}

bool DataFile::IsFreshHeader(const uint8_t* copy, size_t n) {
  DataHeader h;
  return n == kHeaderLength && DecodeHeader(copy, n, &h).ok() && h.durable_slots == 0 &&
         h.durable_sequence == 0 && h.next_record_id == 1;
}

Status DataFile::PeekPairingId(Env* env, const std::string& path, uint8_t out[kPairingIdLength],
                               bool* creation_stub) {
  std::unique_ptr<File> file;
  ISAM_RETURN_IF_ERROR(env->Open(path, OpenMode::kExistingReadOnlyNoFollow, &file));
  ISAM_RETURN_IF_ERROR(file->Lock(false));
  uint8_t buf[kSlotsOffset];
  size_t got = 0;
  ISAM_RETURN_IF_ERROR(file->Read(0, buf, sizeof buf, &got));
  if (creation_stub != nullptr) {
    uint64_t size = 0;
    ISAM_RETURN_IF_ERROR(file->Size(&size));
    *creation_stub = size == 0 || (size <= kSlotsOffset && got >= sizeof kDataMagic &&
                                   std::memcmp(buf, kDataMagic, sizeof kDataMagic) == 0);
  }
  DataHeader h;
  Status st = DecodeHeader(buf, std::min<size_t>(got, kHeaderLength), &h);
  if (!st.ok() && got > kHeaderLength)
    st = DecodeHeader(buf + kHeaderLength, got - kHeaderLength, &h);
  if (!st.ok()) return Status::Corrupt(path + ": no header copy checks out");
  std::memcpy(out, h.pairing_id, kPairingIdLength);
  return Status::OK();
}

}  // namespace isam
