// PageCache write-back: dirty pages written in page order, each run of
// adjacent pages in one gathered write, with the disk asked to start on
// them as they go, so that it works while the rest are handed over and the
// sync that follows has less to wait for.
#include <algorithm>
#include <cassert>
#include <cstddef>

#include "cache/page_cache.h"

namespace isam {
namespace {

// Pages gathered into one write at most.
constexpr size_t kRunPages = 64;
// The disk is asked to start writing once this much was written since the
// last ask, so that it works while the rest is still being handed over.
constexpr uint64_t kHintBytes = uint64_t{4} << 20;

}  // namespace

Status PageCache::WriteRuns(std::vector<uint32_t>* frames) {
  if (frames->empty()) return Status::OK();
  assert(!frozen_);
  ISAM_RETURN_IF_ERROR(GateWrites());
  std::vector<Frame>& pool_frames = pool_->frames_;
  std::sort(frames->begin(), frames->end(), [&pool_frames](uint32_t a, uint32_t b) {
    return pool_frames[a].page < pool_frames[b].page;
  });
  File::Piece pieces[kRunPages];
  uint64_t hint_from = pool_frames[(*frames)[0]].page * page_size_;
  uint64_t hint_to = hint_from;
  for (size_t i = 0; i < frames->size();) {
    const uint64_t first = pool_frames[(*frames)[i]].page;
    size_t n = 0;
    while (i + n < frames->size() && n < kRunPages &&
           pool_frames[(*frames)[i + n]].page == first + n) {
      const uint32_t f = (*frames)[i + n];
      uint8_t* d = FrameData(f);
      hooks_->Seal(first + n, d);
      pieces[n] = {d, page_size_};
      ++n;
    }
    ISAM_RETURN_IF_ERROR(file_->WritePieces(first * page_size_, pieces, n));
    for (size_t k = 0; k < n; ++k) pool_frames[(*frames)[i + k]].dirty = false;
    writes_ += n;
    i += n;
    hint_to = (first + n) * page_size_;
    if (hint_to - hint_from >= kHintBytes) {
      file_->StartWriteback(hint_from, hint_to - hint_from);
      hint_from = i < frames->size() ? pool_frames[(*frames)[i]].page * page_size_ : hint_to;
    }
  }
  if (hint_to > hint_from) file_->StartWriteback(hint_from, hint_to - hint_from);
  return Status::OK();
}

Status PageCache::FlushSome(uint64_t from, size_t max_pages, uint64_t* next) {
  std::vector<uint32_t> dirty;
  const std::vector<Frame>& pool_frames = pool_->frames_;
  for (uint32_t f : own_) {
    const Frame& fr = pool_frames[f];
    if (fr.dirty && fr.pins == 0 && fr.page >= from) dirty.push_back(f);
  }
  auto by_page = [&pool_frames](uint32_t a, uint32_t b) {
    return pool_frames[a].page < pool_frames[b].page;
  };
  if (dirty.size() > max_pages) {
    std::nth_element(dirty.begin(), dirty.begin() + static_cast<std::ptrdiff_t>(max_pages),
                     dirty.end(), by_page);
    *next = pool_frames[dirty[max_pages]].page;
    dirty.resize(max_pages);
  } else {
    *next = kNoPage;
  }
  return WriteRuns(&dirty);
}

}  // namespace isam
