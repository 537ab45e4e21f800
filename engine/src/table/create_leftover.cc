/*
 * Works in two passes over the data file and the index file. The first opens, locks and reads each
 * file that exists, and checks its bytes page by page; a failure there returns before the second
 * pass removes anything. The open handles stay in one array shared by both passes, so the locks
 * are still held during the removal.
 */
#include "table/create_leftover.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "btree/index_file.h"
#include "btree/index_header.h"
#include "data/data_file.h"

namespace isam {
namespace {

enum class Kind { kData, kIndex };

bool AllZero(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Whether one page of a file of `kind` is what a create writes there, or
// nothing yet.
bool IsCreatePage(Kind kind, const uint8_t* page, size_t n, const std::string& path) {
  if (AllZero(page, n)) return true;
  if (kind == Kind::kData) return DataFile::IsFreshHeader(page, n);
  IndexHeader h;
  // Decode is given no length, so the size test must come first; a partial index page passes only
  // when it is all zero.
  if (n != kIndexPageSize || !IndexHeader::Decode(page, path, &h).ok()) return false;
  return std::all_of(h.trees.begin(), h.trees.end(),
                     [](const TreeMeta& t) { return t.entries == 0; });
}

// Opens and locks path and judges it; *file stays open (and locked) for
// the removal.
Status JudgeFile(Env* env, const std::string& path, Kind kind, std::unique_ptr<File>* file) {
  // No symbolic link is followed: the leftover is the file at this name.
  ISAM_RETURN_IF_ERROR(env->Open(path, OpenMode::kExistingReadOnlyNoFollow, file));
  ISAM_RETURN_IF_ERROR((*file)->Lock(false));
  const size_t limit = kind == Kind::kData ? kSlotsOffset : kIndexPageSize;
  const size_t page = kind == Kind::kData ? kHeaderLength : kIndexPageSize;
  uint64_t size = 0;
  ISAM_RETURN_IF_ERROR((*file)->Size(&size));
  // Checked before the allocation, so the buffer never exceeds the limit.
  if (size > limit) return Status::Error(ISAM_FILE_EXISTS, path + ": holds more than a create");
  std::vector<uint8_t> bytes(size);
  size_t got = 0;
  ISAM_RETURN_IF_ERROR((*file)->Read(0, bytes.data(), bytes.size(), &got));
  // The vector starts zeroed, so bytes a short read left unfilled would otherwise pass as zero
  // pages.
  if (got != size) return Status::Error(ISAM_IO_ERROR, path + ": read short");
  // An empty file skips the loop and passes. With 4096-byte pages, a 5000-byte data file is judged
  // as 4096 bytes and then 904.
  for (size_t at = 0; at < size; at += page) {
    if (!IsCreatePage(kind, bytes.data() + at, std::min<size_t>(page, size - at), path))
      return Status::Error(ISAM_FILE_EXISTS, path + ": not what a create leaves");
  }
  return Status::OK();
}

}  // namespace

Status TakeBackCreateLeftover(Env* env, const std::string& data_path, const std::string& index_path,
                              bool remove) {
  const std::array<std::pair<const std::string*, Kind>, 2> files = {
      {{&data_path, Kind::kData}, {&index_path, Kind::kIndex}}};
  // An entry left null marks a missing file, which the removal loop skips.
  std::array<std::unique_ptr<File>, 2> open;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!env->Exists(*files[i].first)) continue;
    ISAM_RETURN_IF_ERROR(JudgeFile(env, *files[i].first, files[i].second, &open[i]));
  }
  if (!remove) return Status::OK();
  bool removed = false;
  for (size_t i = 0; i < files.size(); ++i) {
    if (open[i] == nullptr) continue;
    ISAM_RETURN_IF_ERROR(env->Remove(*files[i].first));
    removed = true;
  }
  return removed ? env->SyncDirectoryOf(data_path) : Status::OK();
}

}  // namespace isam
