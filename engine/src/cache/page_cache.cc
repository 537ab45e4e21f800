// PageCache: a file's pages in the frames of its pool, reads checked on
// the way in, dirty pages written on eviction and at FlushAll.
#include "cache/page_cache.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace isam {

// Serves one file's pages out of pool frames, where page_to_frame_ gives a page's frame and the
// frame's own page field points back; the two have to change together. A miss takes a frame, fills
// and checks it, and only then maps and pins it. Page writes pass GateWrites first and are sealed
// before they go out. Pins guard a frame's bytes: eviction skips pinned frames, and the calls that
// reuse or release a frame test or assert its pin count.
PageCache::PageCache(File* file, PageHooks* hooks, uint32_t page_size)
    : file_(file), hooks_(hooks), page_size_(page_size) {}

Status PageCache::Make(File* file, PageHooks* hooks, uint32_t page_size, size_t cache_bytes,
                       std::unique_ptr<PageCache>* out, CachePool* pool) {
  if (pool != nullptr && pool->page_size() != page_size)
    return Status::Error(ISAM_BAD_ARGUMENT, file->path() + ": cache page size " +
                                                std::to_string(page_size) + " in a pool of " +
                                                std::to_string(pool->page_size()));
  std::unique_ptr<PageCache> c(new PageCache(file, hooks, page_size));
  if (pool == nullptr) {
    c->own_pool_ = std::make_unique<CachePool>(page_size, cache_bytes);
    c->pool_ = c->own_pool_.get();
    c->bound_frames_ = c->pool_->budget_frames();
  } else {
    c->pool_ = pool;
    // With 4096-byte pages, 16384 cache bytes would give 4 frames and are raised to 8.
    c->bound_frames_ = std::max(kMinFrames, cache_bytes / page_size);
  }
  Status st = c->pool_->Attach(c.get());
  if (!st.ok()) {
    c->pool_ = nullptr;  // nothing to detach
    return Status::Error(st.code(), file->path() + ": " + st.context());
  }
  *out = std::move(c);
  return Status::OK();
}

PageCache::~PageCache() {
  if (pool_ != nullptr) pool_->Detach(this);
}

void PageCache::MapPage(uint64_t page, uint32_t f) {
  if (page >= page_to_frame_.size()) {
    // Grow geometrically so appends do not reallocate on every page.
    size_t want = std::max<size_t>(page + 1, page_to_frame_.size() * 2);
    // New entries must read kNoFrame, since 0 is a valid frame. Page 64 on a table of 64 grows it
    // to 128; page 200 on an empty one gives 201.
    page_to_frame_.resize(std::max<size_t>(want, 64), kNoFrame);
  }
  page_to_frame_[page] = f;
  pool_->frames_[f].page = page;
}

Status PageCache::GateWrites() {
  // Tested before writes_gated_, so holding pages also stops a cache that has written before.
  if (hold_dirty_)
    return Status::Error(ISAM_ACCESS_DENIED, file_->path() + ": changed pages are held in memory");
  if (writes_gated_) return Status::OK();
  ISAM_RETURN_IF_ERROR(hooks_->BeforeFirstWrite());
  // Set only on success, so a failed hook runs again at the next write.
  writes_gated_ = true;
  return Status::OK();
}

Status PageCache::WriteFrame(uint32_t f) {
  assert(!frozen_);
  ISAM_RETURN_IF_ERROR(GateWrites());
  Frame& fr = pool_->frames_[f];
  uint8_t* d = FrameData(f);
  hooks_->Seal(fr.page, d);
  ISAM_RETURN_IF_ERROR(file_->Write(fr.page * page_size_, d, page_size_));
  ++writes_;
  // Cleared only after the write succeeded; a failed one leaves the page dirty, its frame holding
  // the only current bytes.
  fr.dirty = false;
  return Status::OK();
}

Status PageCache::EvictOwn(uint32_t* frame, bool* found) {
  *found = false;
  // CLOCK: two full sweeps clear every reference bit, so a third finds an
  // unpinned frame if there is one.
  const size_t n = own_.size();
  for (size_t step = 0; step < 3 * n; ++step) {
    // own_ may have shrunk since the last call, leaving the hand past its end.
    if (hand_ >= own_.size()) hand_ = 0;
    const uint32_t f = own_[hand_++];
    Frame& fr = pool_->frames_[f];
    if (fr.pins != 0 || (fr.dirty && hold_dirty_)) continue;
    if (fr.referenced) {
      fr.referenced = false;
      continue;
    }
    if (fr.dirty) ISAM_RETURN_IF_ERROR(WriteFrame(f));
    *frame = f;
    *found = true;
    return Status::OK();
  }
  // Finding no frame is still OK, so the caller must look at *found.
  return Status::OK();
}

Status PageCache::FetchMiss(uint64_t page, PageRef* out) {
  uint32_t f;
  ISAM_RETURN_IF_ERROR(pool_->TakeFrame(this, &f));
  uint8_t* d = FrameData(f);
  size_t got = 0;
  Status st = file_->Read(page * page_size_, d, page_size_, &got);
  ++reads_;
  if (st.ok() && got != page_size_) {
    st = Status::Corrupt(file_->path() + " page " + std::to_string(page) +
                         ": past the end of the file");
  }
  if (st.ok()) st = hooks_->Check(page, d);
  if (!st.ok()) {
    pool_->Release(f);
    return st;
  }
  // Mapped only now, so a page that failed its read or check can never be hit by a later Fetch.
  MapPage(page, f);
  Pin(f, out);
  return Status::OK();
}

Status PageCache::Create(uint64_t page, PageRef* out) {
  uint32_t f;
  if (page < page_to_frame_.size() && page_to_frame_[page] != kNoFrame) {
    f = page_to_frame_[page];
    assert(pool_->frames_[f].pins == 0);
  } else {
    ISAM_RETURN_IF_ERROR(pool_->TakeFrame(this, &f));
    MapPage(page, f);
  }
  std::memset(FrameData(f), 0, page_size_);
  // Set here because the caller may never call mutable_data(), and the zeros must still reach the
  // file.
  pool_->frames_[f].dirty = true;
  Pin(f, out);
  return Status::OK();
}

void PageCache::Discard(PageRef* ref) {
  assert(ref->cache_ == this && pool_->frames_[ref->frame_].pins == 1);
  uint32_t f = ref->frame_;
  // Unpinned before the release, as a pinned frame must stay owned.
  ref->Reset();
  pool_->Release(f);
}

void PageCache::ForgetFrame(uint64_t page) {
  const uint32_t f = page_to_frame_[page];
  Frame& fr = pool_->frames_[f];
  if (fr.pins != 0 || fr.dirty) {
    // Without its reference bit the frame gets no second chance when the hand next reaches it.
    fr.referenced = false;
    return;
  }
  pool_->Release(f);
}

bool PageCache::Move(PageRef* ref, uint64_t to) {
  assert(ref->cache_ == this);
  const uint32_t f = ref->frame_;
  Frame& fr = pool_->frames_[f];
  if (fr.pins != 1 || fr.dirty) return false;
  if (to < page_to_frame_.size() && page_to_frame_[to] != kNoFrame) {
    const uint32_t stale = page_to_frame_[to];
    // Tested before anything changes, so false leaves both pages alone. Moving a page to itself
    // also ends here, on the caller's own pin.
    if (pool_->frames_[stale].pins != 0) return false;
    pool_->Release(stale);
  }
  // Must come before MapPage, which overwrites fr.page and with it the old page number.
  page_to_frame_[fr.page] = kNoFrame;
  MapPage(to, f);
  fr.dirty = true;
  return true;
}

Status PageCache::WriteThrough(uint64_t first, uint8_t* pages, size_t count) {
  ISAM_RETURN_IF_ERROR(GateWrites());
  for (size_t i = 0; i < count; ++i) {
    assert(first + i >= page_to_frame_.size() || page_to_frame_[first + i] == kNoFrame);
    // Seals in place, so the caller's buffer is changed.
    hooks_->Seal(first + i, pages + i * page_size_);
  }
  ISAM_RETURN_IF_ERROR(file_->Write(first * page_size_, pages, count * page_size_));
  writes_ += count;
  return Status::OK();
}

Status PageCache::FlushAll() {
  std::vector<uint32_t> dirty;
  // Pinned dirty frames are taken too, unlike in FlushSome.
  for (uint32_t f : own_) {
    if (pool_->frames_[f].dirty) dirty.push_back(f);
  }
  ISAM_RETURN_IF_ERROR(WriteRuns(&dirty));
  assert(CheckInvariants());
  return Status::OK();
}

void PageCache::Drop() {
  // Ends only because Release takes the frame out of own_.
  while (!own_.empty()) {
    assert(pool_->frames_[own_.back()].pins == 0);
    pool_->Release(own_.back());
  }
  std::fill(page_to_frame_.begin(), page_to_frame_.end(), kNoFrame);
  hand_ = 0;
}

bool PageCache::CheckInvariants() const {
  const std::vector<Frame>& frames = pool_->frames_;
  for (size_t i = 0; i < own_.size(); ++i) {
    const uint32_t f = own_[i];
    if (f >= frames.size()) return false;
    const Frame& fr = frames[f];
    if (fr.owner != this || fr.slot != i) return false;
    if (fr.page >= page_to_frame_.size() || page_to_frame_[fr.page] != f) return false;
  }
  size_t mapped = 0;
  for (uint64_t p = 0; p < page_to_frame_.size(); ++p) {
    const uint32_t f = page_to_frame_[p];
    if (f == kNoFrame) continue;
    ++mapped;
    if (f >= frames.size() || frames[f].owner != this || frames[f].page != p) return false;
  }
  // The first loop shows that each owned frame is mapped; equal counts rule out a mapped frame
  // missing from own_.
  return mapped == own_.size();
}

}  // namespace isam
