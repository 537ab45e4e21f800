// PageCache: frames, CLOCK eviction, reads checked on the way in, dirty
// pages written on eviction and at FlushAll.
#include "cache/page_cache.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace isam {

// Frames live in plain 4 KiB pages; no transparent huge pages are asked
// for.  Huge pages spare lookups TLB misses, but each is cleared 2 MiB at a
// time at first touch, and on the benchmark machine (a VM whose freed
// memory goes back to the host) a fresh huge page is slow to come by: with
// them, 1M chunk map adds ran at 0.62-0.82M/s against 1.27-1.73M/s without,
// and 10^7 at 0.54M/s against 1.0M/s, while exact reads differed by noise
// at 10^6 and were 16% faster with them at 10^7.
PageCache::FrameBuffer PageCache::FrameMemory(size_t bytes) {
  return FrameBuffer(static_cast<uint8_t*>(TryAllocate(bytes, 4096)));
}

PageCache::PageCache(File* file, PageHooks* hooks, uint32_t page_size)
    : file_(file), hooks_(hooks), page_size_(page_size) {}

Status PageCache::Make(File* file, PageHooks* hooks, uint32_t page_size, size_t cache_bytes,
                       std::unique_ptr<PageCache>* out) {
  std::unique_ptr<PageCache> c(new PageCache(file, hooks, page_size));
  const size_t n = std::max(kMinFrames, cache_bytes / page_size);
  c->base_ = FrameMemory(n * size_t{page_size});
  if (c->base_ == nullptr)
    return Status::Error(ISAM_NO_MEMORY, file->path() + ": " + std::to_string(n) +
                                             " cache frames of " + std::to_string(page_size) +
                                             " bytes");
  c->base_frames_ = n;
  // Frame records are made as the frames are first needed, so opening a
  // table with a large cache costs no more than opening it with a small one.
  *out = std::move(c);
  return Status::OK();
}

PageCache::~PageCache() = default;

void PageCache::MapPage(uint64_t page, uint32_t f) {
  if (page >= page_to_frame_.size()) {
    // Grow geometrically so appends do not reallocate on every page.
    size_t want = std::max<size_t>(page + 1, page_to_frame_.size() * 2);
    page_to_frame_.resize(std::max<size_t>(want, 64), kNoFrame);
  }
  page_to_frame_[page] = f;
  frames_[f].page = page;
}

void PageCache::UnmapFrame(uint32_t f) {
  Frame& fr = frames_[f];
  if (fr.page != kNoPage) page_to_frame_[fr.page] = kNoFrame;
  fr.page = kNoPage;
  fr.dirty = false;
  fr.referenced = false;
}

Status PageCache::GateWrites() {
  if (hold_dirty_)
    return Status::Error(ISAM_ACCESS_DENIED, file_->path() + ": changed pages are held in memory");
  if (writes_gated_) return Status::OK();
  ISAM_RETURN_IF_ERROR(hooks_->BeforeFirstWrite());
  writes_gated_ = true;
  return Status::OK();
}

Status PageCache::WriteFrame(uint32_t f) {
  ISAM_RETURN_IF_ERROR(GateWrites());
  Frame& fr = frames_[f];
  uint8_t* d = FrameData(f);
  hooks_->Seal(fr.page, d);
  ISAM_RETURN_IF_ERROR(file_->Write(fr.page * page_size_, d, page_size_));
  ++writes_;
  fr.dirty = false;
  return Status::OK();
}

Status PageCache::TakeFrame(uint32_t* frame) {
  if (!free_frames_.empty()) {
    *frame = free_frames_.back();
    free_frames_.pop_back();
    return Status::OK();
  }
  if (frames_.size() < base_frames_) {
    Frame fr;
    fr.data = base_.get() + frames_.size() * size_t{page_size_};
    frames_.push_back(fr);
    *frame = static_cast<uint32_t>(frames_.size() - 1);
    return Status::OK();
  }
  // CLOCK: two full sweeps clear every reference bit, so a third finds an
  // unpinned frame if there is one.
  const size_t n = frames_.size();
  for (size_t step = 0; step < 3 * n; ++step) {
    uint32_t f = hand_;
    hand_ = static_cast<uint32_t>((hand_ + 1) % n);
    Frame& fr = frames_[f];
    if (fr.pins != 0 || (fr.dirty && hold_dirty_)) continue;
    if (fr.referenced) {
      fr.referenced = false;
      continue;
    }
    if (fr.dirty) ISAM_RETURN_IF_ERROR(WriteFrame(f));
    UnmapFrame(f);
    *frame = f;
    return Status::OK();
  }
  // Every frame is pinned (or held): grow by one rather than fail the
  // operation.
  FrameBuffer extra = FrameMemory(page_size_);
  if (extra == nullptr)
    return Status::Error(ISAM_NO_MEMORY,
                         file_->path() + ": a cache frame past " + std::to_string(n) + " pinned");
  overflow_.push_back(std::move(extra));
  Frame fr;
  fr.data = overflow_.back().get();
  frames_.push_back(fr);
  *frame = static_cast<uint32_t>(frames_.size() - 1);
  return Status::OK();
}

Status PageCache::FetchMiss(uint64_t page, PageRef* out) {
  uint32_t f;
  ISAM_RETURN_IF_ERROR(TakeFrame(&f));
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
    free_frames_.push_back(f);
    return st;
  }
  MapPage(page, f);
  frames_[f].dirty = false;
  Pin(f, out);
  return Status::OK();
}

Status PageCache::Create(uint64_t page, PageRef* out) {
  uint32_t f;
  if (page < page_to_frame_.size() && page_to_frame_[page] != kNoFrame) {
    f = page_to_frame_[page];
    assert(frames_[f].pins == 0);
  } else {
    ISAM_RETURN_IF_ERROR(TakeFrame(&f));
    MapPage(page, f);
  }
  std::memset(FrameData(f), 0, page_size_);
  frames_[f].dirty = true;
  Pin(f, out);
  return Status::OK();
}

void PageCache::Discard(PageRef* ref) {
  assert(ref->cache_ == this && frames_[ref->frame_].pins == 1);
  uint32_t f = ref->frame_;
  ref->Reset();
  UnmapFrame(f);
  free_frames_.push_back(f);
}

bool PageCache::Move(PageRef* ref, uint64_t to) {
  assert(ref->cache_ == this);
  const uint32_t f = ref->frame_;
  Frame& fr = frames_[f];
  if (fr.pins != 1 || fr.dirty) return false;
  if (to < page_to_frame_.size() && page_to_frame_[to] != kNoFrame) {
    const uint32_t stale = page_to_frame_[to];
    if (frames_[stale].pins != 0) return false;
    UnmapFrame(stale);
    free_frames_.push_back(stale);
  }
  page_to_frame_[fr.page] = kNoFrame;
  MapPage(to, f);
  fr.dirty = true;
  return true;
}

Status PageCache::WriteThrough(uint64_t first, uint8_t* pages, size_t count) {
  ISAM_RETURN_IF_ERROR(GateWrites());
  for (size_t i = 0; i < count; ++i) {
    assert(first + i >= page_to_frame_.size() || page_to_frame_[first + i] == kNoFrame);
    hooks_->Seal(first + i, pages + i * page_size_);
  }
  ISAM_RETURN_IF_ERROR(file_->Write(first * page_size_, pages, count * page_size_));
  writes_ += count;
  return Status::OK();
}

Status PageCache::FlushAll() {
  std::vector<uint32_t> dirty;
  for (uint32_t f = 0; f < frames_.size(); ++f) {
    if (frames_[f].dirty) dirty.push_back(f);
  }
  std::sort(dirty.begin(), dirty.end(),
            [this](uint32_t a, uint32_t b) { return frames_[a].page < frames_[b].page; });
  for (uint32_t f : dirty) ISAM_RETURN_IF_ERROR(WriteFrame(f));
  assert(CheckInvariants());
  return Status::OK();
}

void PageCache::Drop() {
  free_frames_.clear();
  for (size_t f = frames_.size(); f-- > 0;) {
    assert(frames_[f].pins == 0);
    UnmapFrame(static_cast<uint32_t>(f));
    free_frames_.push_back(static_cast<uint32_t>(f));
  }
  std::fill(page_to_frame_.begin(), page_to_frame_.end(), kNoFrame);
}

bool PageCache::CheckInvariants() const {
  for (uint32_t f = 0; f < frames_.size(); ++f) {
    const Frame& fr = frames_[f];
    if (fr.page == kNoPage) {
      if (fr.dirty || fr.pins != 0) return false;
    } else if (fr.page >= page_to_frame_.size() || page_to_frame_[fr.page] != f) {
      return false;
    }
  }
  for (uint64_t p = 0; p < page_to_frame_.size(); ++p) {
    uint32_t f = page_to_frame_[p];
    if (f != kNoFrame && (f >= frames_.size() || frames_[f].page != p)) return false;
  }
  return true;
}

}  // namespace isam
