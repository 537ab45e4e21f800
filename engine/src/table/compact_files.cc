#include "table/compact_files.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace isam {
namespace {

constexpr size_t kNameMax = 255;  // bytes in one path component (NAME_MAX)
constexpr char kSuffix[] = ".compact";

// FNV-1a, 64 bits: stable across builds and machines, as the name must be.
uint64_t NameHash(const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::string CompactTempPath(const std::string& real_path) {
  const size_t slash = real_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : real_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? real_path : real_path.substr(slash + 1);
  const size_t suffix = sizeof kSuffix - 1;
  if (name.size() + suffix <= kNameMax) return dir + name + kSuffix;
  char hash[18];
  std::snprintf(hash, sizeof hash, ".%016llx", static_cast<unsigned long long>(NameHash(name)));
  const size_t keep = kNameMax - suffix - (sizeof hash - 1);
  return dir + name.substr(0, keep) + hash + kSuffix;
}

void RemoveCompactLeftover(Env* env, DataFile* data) {
  std::string real;
  if (!data->RealPath(&real).ok()) return;
  const std::string path = CompactTempPath(real);
  if (!env->Exists(path)) return;
  uint8_t pairing[kPairingIdLength];
  bool creation_stub = false;
  const Status peek = DataFile::PeekPairingId(env, path, pairing, &creation_stub);
  // Ours: a data file of this very table, or what a compaction killed while
  // it was creating the file leaves before either header copy is whole.
  const bool stub = peek.is(ISAM_CORRUPT) && creation_stub;
  if (!peek.ok() && !stub) return;
  if (peek.ok() && std::memcmp(pairing, data->pairing_id(), kPairingIdLength) != 0) return;
  // A failure leaves the file; the next compaction then reports the name.
  env->Remove(path).IgnoreError();
}

Status CreateCompactionFile(Env* env, DataFile* data, const std::string& data_path,
                            const TableSchema& schema, const DataFileOptions& options,
                            uint64_t last_sequence, std::string* real_path, std::string* tmp_path,
                            std::unique_ptr<DataFile>* out) {
  FileStat identity;
  ISAM_RETURN_IF_ERROR(data->Stat(&identity));
  if (identity.links > 1)
    return Status::Error(ISAM_ACCESS_DENIED, data_path + " has " + std::to_string(identity.links) +
                                                 " hard links; compaction would split them");
  ISAM_RETURN_IF_ERROR(data->RealPath(real_path));
  *tmp_path = CompactTempPath(*real_path);
  RemoveCompactLeftover(env, data);
  // The new file keeps the table's pairing id: the index, rebuilt below,
  // pairs with it as before, and a crash before the rebuild leaves a pair
  // that the next open recognises and rebuilds.
  DataFileOptions dopt = options;
  dopt.sync_points = DataFileOptions::SyncPoints::kOwner;  // one sync at the end is enough
  dopt.private_file = true;  // given the old file's identity before a record goes in
  std::unique_ptr<DataFile> fresh;
  ISAM_RETURN_IF_ERROR(DataFile::Create(env, *tmp_path, schema, data->pairing_id(), dopt, &fresh));
  Status st = fresh->SetOwnerAndMode(identity);
  if (!st.ok()) {
    fresh.reset();
    env->Remove(*tmp_path).IgnoreError();
    return Status::Error(st.code(),
                         "the compacted " + data_path +
                             " could not keep the owner, group and mode: " + st.context());
  }
  fresh->RaiseLastSequence(last_sequence);
  *out = std::move(fresh);
  return Status::OK();
}

Status WriteCompactedFile(Env* env, DataFile* data, const std::string& data_path,
                          const TableSchema& schema, const DataFileOptions& options,
                          const std::vector<LiveRecord>& live, const StageProgress& progress,
                          uint64_t slots, uint64_t last_sequence, std::string* real_path,
                          std::string* tmp_path) {
  // A sync point first, while a failure still leaves the table whole: a
  // failed sync then disables its writes and it goes on answering reads,
  // where the same failure in the close before the swap would leave it
  // without a data file.
  ISAM_RETURN_IF_ERROR(data->Sync());
  std::unique_ptr<DataFile> fresh;
  ISAM_RETURN_IF_ERROR(CreateCompactionFile(env, data, data_path, schema, options, last_sequence,
                                            real_path, tmp_path, &fresh));
  Status st;
  const uint64_t total = slots + 4 * uint64_t{live.size()};
  uint64_t copied = 0;
  progress.Report(slots, total);
  for (const LiveRecord& r : live) {
    if (++copied % StageProgress::kEvery == 0) progress.Report(slots + copied, total);
    const uint8_t* image;
    uint32_t id;
    st = data->Read(r.slot, &image, &id);
    if (!st.ok()) break;
    uint32_t rid = r.record_id;
    uint64_t slot;
    st = fresh->Append(image, &rid, &slot);
    if (!st.ok()) break;
  }
  if (st.ok()) {
    fresh->RaiseNextRecordId(uint64_t{data->last_record_id()} + 1);
    st = fresh->Close();
  }
  fresh.reset();
  if (!st.ok()) env->Remove(*tmp_path).IgnoreError();
  return st;
}

}  // namespace isam
