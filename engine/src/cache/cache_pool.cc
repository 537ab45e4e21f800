// CachePool: the shared budget of frames, their memory in chunks, and the
// CLOCK that picks a victim across every cache of the pool.
#include "cache/cache_pool.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "cache/page_cache.h"

namespace isam {
namespace {

size_t FramesFor(size_t budget_bytes, uint32_t page_size) {
  return std::max(PageCache::kMinFrames, budget_bytes / page_size);
}

}  // namespace

CachePool::CachePool(uint32_t page_size, size_t budget_bytes)
    : page_size_(page_size), budget_frames_(FramesFor(budget_bytes, page_size)) {}

CachePool::~CachePool() { assert(caches_.empty()); }

void CachePool::SetBudget(size_t budget_bytes) {
  budget_frames_ = FramesFor(budget_bytes, page_size_);
}

size_t CachePool::mapped_bytes() const {
  return (chunks_.size() << chunk_shift_) * size_t{page_size_};
}

// Frames live in plain 4 KiB pages; no transparent huge pages are asked
// for.  Huge pages spare lookups TLB misses, but each is cleared 2 MiB at a
// time at first touch, and on the benchmark machine (a VM whose freed
// memory goes back to the host) a fresh huge page is slow to come by: with
// them, chunk map adds ran at about half the rate, while exact reads gained
// only at the largest size measured (docs/benchmarks.md, "Figures behind
// constants of the code").
Status CachePool::MakeFrame(const PageCache& cache, uint32_t* frame) {
  const size_t f = frames_.size();
  if (chunks_.empty()) {
    const size_t per_chunk = std::bit_ceil(std::min(kChunkFrames, budget_frames_));
    chunk_shift_ = static_cast<uint32_t>(std::countr_zero(per_chunk));
    chunk_mask_ = static_cast<uint32_t>(per_chunk - 1);
  }
  const size_t per_chunk = size_t{1} << chunk_shift_;
  if (f == chunks_.size() * per_chunk) {
    const size_t bytes = per_chunk * page_size_;
    Chunk c(static_cast<uint8_t*>(TryAllocate(bytes, 4096)), FreeChunk{bytes});
    if (c == nullptr)
      return Status::Error(ISAM_NO_MEMORY, cache.file_->path() + ": " + std::to_string(per_chunk) +
                                               " cache frames of " + std::to_string(page_size_) +
                                               " bytes past " + std::to_string(f));
    chunks_.push_back(std::move(c));
  }
  frames_.emplace_back();
  *frame = static_cast<uint32_t>(f);
  return Status::OK();
}

Status CachePool::Attach(PageCache* cache) {
  if (frames_.empty() && free_.empty()) {
    // The first chunk now, so that an open learns at once when there is no
    // memory for a cache at all.
    uint32_t f;
    ISAM_RETURN_IF_ERROR(MakeFrame(*cache, &f));
    free_.push_back(f);
  }
  caches_.push_back(cache);
  return Status::OK();
}

void CachePool::Detach(PageCache* cache) {
  while (!cache->own_.empty()) Release(cache->own_.back());
  caches_.erase(std::find(caches_.begin(), caches_.end(), cache));
  if (caches_.empty()) {
    // Nothing cached any more: the memory goes back, and the next cache
    // starts from a first chunk again.
    free_.clear();
    frames_.clear();
    chunks_.clear();
    hand_ = 0;
  }
}

void CachePool::Own(PageCache* cache, uint32_t f) {
  Frame& fr = frames_[f];
  fr.owner = cache;
  fr.slot = static_cast<uint32_t>(cache->own_.size());
  cache->own_.push_back(f);
}

void CachePool::Disown(uint32_t f) {
  Frame& fr = frames_[f];
  PageCache* owner = fr.owner;
  if (fr.page != kNoPage) owner->page_to_frame_[fr.page] = PageCache::kNoFrame;
  // Out of the owner's list: its last frame takes the place.
  const uint32_t last = owner->own_.back();
  owner->own_[fr.slot] = last;
  frames_[last].slot = fr.slot;
  owner->own_.pop_back();
  fr = Frame{};
}

void CachePool::Release(uint32_t f) {
  Disown(f);
  free_.push_back(f);
}

Status CachePool::EvictAny(PageCache* cache, uint32_t* frame, bool* found) {
  *found = false;
  // A write of another cache's victim that failed: from then on only clean
  // frames of other caches are taken, and with none the failure is ours.
  Status foreign;
  // CLOCK: two full sweeps clear every reference bit, so a third finds an
  // unpinned frame if there is one.
  const size_t n = frames_.size();
  for (size_t step = 0; step < 3 * n; ++step) {
    if (hand_ >= n) hand_ = 0;
    const uint32_t f = hand_++;
    Frame& fr = frames_[f];
    PageCache* owner = fr.owner;
    if (owner == nullptr || owner->frozen_ || fr.pins != 0) continue;
    if (fr.dirty && owner->hold_dirty_) continue;  // a held change never goes
    if (fr.referenced) {
      fr.referenced = false;
      continue;
    }
    if (fr.dirty) {
      if (owner != cache && !foreign.ok()) continue;
      Status st = owner->WriteFrame(f);
      if (!st.ok()) {
        if (owner == cache) return st;
        foreign = std::move(st);
        continue;
      }
    }
    Disown(f);
    *frame = f;
    *found = true;
    return Status::OK();
  }
  return foreign;
}

Status CachePool::TakeFrame(PageCache* cache, uint32_t* frame) {
  uint32_t f = 0;
  bool found = false;
  if (cache->own_.size() >= cache->bound_frames_) {
    // At its own bound: a frame of its own, kept in its list.
    ISAM_RETURN_IF_ERROR(cache->EvictOwn(&f, &found));
    if (found) {
      Frame& fr = frames_[f];
      if (fr.page != kNoPage) cache->page_to_frame_[fr.page] = PageCache::kNoFrame;
      fr.page = kNoPage;
      fr.dirty = false;
      fr.referenced = false;
      *frame = f;
      return Status::OK();
    }
  } else if (!free_.empty()) {
    f = free_.back();
    free_.pop_back();
    found = true;
  } else if (frames_.size() < budget_frames_) {
    ISAM_RETURN_IF_ERROR(MakeFrame(*cache, &f));
    found = true;
  } else {
    ISAM_RETURN_IF_ERROR(EvictAny(cache, &f, &found));
  }
  if (!found) {
    // Every frame that may go is pinned: past the budget by one rather
    // than fail the operation.
    if (!free_.empty()) {
      f = free_.back();
      free_.pop_back();
    } else {
      ISAM_RETURN_IF_ERROR(MakeFrame(*cache, &f));
    }
  }
  Own(cache, f);
  *frame = f;
  return Status::OK();
}

void CachePool::AfterForkInChild() {
  for (PageCache* c : caches_) c->frozen_ = true;
}

bool CachePool::TEST_CheckInvariants() const {
  if (frames_.size() > (chunks_.size() << chunk_shift_)) return false;
  size_t owned = 0;
  for (const Frame& fr : frames_) {
    if (fr.owner == nullptr) {
      if (fr.page != kNoPage || fr.dirty || fr.pins != 0) return false;
    } else {
      ++owned;
      if (fr.slot >= fr.owner->own_.size()) return false;
    }
  }
  if (owned + free_.size() != frames_.size()) return false;
  for (uint32_t f : free_)
    if (f >= frames_.size() || frames_[f].owner != nullptr) return false;
  for (const PageCache* c : caches_)
    if (!c->CheckInvariants()) return false;
  return true;
}

}  // namespace isam
