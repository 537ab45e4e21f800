// PageCache: a bounded set of fixed-size page frames over one File, with
// CLOCK eviction, pin counts and dirty flags.  The cache knows nothing of
// what a page holds; the owner supplies PageHooks that seal a page before it
// is written (checksum) and check it after it is read.
//
// Contract:
//  - Fetch() hands out a pinned PageRef; while any PageRef to a frame lives
//    the frame is never evicted, so its bytes stay put.  A hit makes no
//    system call and no allocation.
//  - A page read from the file is checked by PageHooks::Check before anyone
//    sees it; a failure (or a short read) is ISAM_CORRUPT naming file and
//    page and leaves nothing cached.
//  - Dirty pages are written on eviction and by FlushAll(), in page order
//    there.  Before the first write of all, PageHooks::BeforeFirstWrite()
//    runs (the index marks its header dirty there); a failure stops the
//    write.
//  - Frames are bounded by the byte budget, except that when every frame is
//    pinned a new one is added instead of failing (see kMinFrames).
//  - Frame memory comes from TryAllocate (util/alloc.h): when it is refused,
//    Make() or the Fetch()/Create() that needed the frame is ISAM_NO_MEMORY
//    and the cache is as it was.
//  - Drop() forgets every frame without writing (used when the file is cut
//    back); no PageRef may be alive then.
//  - After HoldDirtyPages() a dirty page is never written nor evicted: it
//    lives in its frame until the cache is destroyed, and every write
//    (eviction, FlushAll, WriteThrough) is refused.  For changes that must
//    never reach the file; the owner bounds how many pages it dirties.
//
// Invariants (CheckInvariants(), asserted in debug builds):
//  1. page_to_frame_[p] == f  <=>  frames_[f].page == p, for every resident
//     page p; a free frame has page == kNoPage and is neither dirty nor
//     pinned.
//  2. A pinned frame is resident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/env.h"
#include "util/alloc.h"
#include "util/status.h"

namespace isam {

class PageHooks {
 public:
  virtual ~PageHooks() = default;
  // Runs once before the cache first writes a page to the file.
  virtual Status BeforeFirstWrite() = 0;
  // Fills in the page's checksum just before it is written.
  virtual void Seal(uint64_t page, uint8_t* data) = 0;
  // Judges a page just read; ISAM_CORRUPT with context if it does not check out.
  virtual Status Check(uint64_t page, const uint8_t* data) = 0;
};

class PageCache;

// A pinned page.  Movable, not copyable; unpins when destroyed or reset.
class PageRef {
 public:
  PageRef() = default;
  PageRef(PageRef&& o) noexcept : cache_(o.cache_), frame_(o.frame_), data_(o.data_) {
    o.cache_ = nullptr;
  }
  PageRef& operator=(PageRef&& o) noexcept;
  PageRef(const PageRef&) = delete;
  PageRef& operator=(const PageRef&) = delete;
  ~PageRef() { Reset(); }

  void Reset();
  bool valid() const { return cache_ != nullptr; }
  const uint8_t* data() const { return data_; }
  // Writable bytes; marks the page dirty.
  uint8_t* mutable_data();
  uint64_t page() const;

 private:
  friend class PageCache;
  PageCache* cache_ = nullptr;
  uint32_t frame_ = 0;
  uint8_t* data_ = nullptr;
};

class PageCache {
 public:
  static constexpr uint64_t kNoPage = ~uint64_t{0};
  static constexpr uint32_t kNoFrame = ~uint32_t{0};
  // The fewest frames a cache gets whatever the byte bound says.  A tree
  // change pins its whole path and the pages a split adds; should that ever
  // exceed the frames, the cache adds a frame rather than fail, so it can
  // pass its bound by the pins of one operation.
  static constexpr size_t kMinFrames = 8;

  // `file` and `hooks` must outlive the cache.  Holds up to max(kMinFrames,
  // cache_bytes / page_size) frames, made as pages first need them; eviction
  // starts once all of them are in use.  ISAM_NO_MEMORY when the memory of
  // the frames cannot be had.
  static Status Make(File* file, PageHooks* hooks, uint32_t page_size, size_t cache_bytes,
                     std::unique_ptr<PageCache>* out);
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  uint32_t page_size() const { return page_size_; }
  size_t frame_count() const { return frames_.size(); }  // frames made so far

  // Pins page `page`, reading and checking it if it is not cached.
  Status Fetch(uint64_t page, PageRef* out) {
    if (page < page_to_frame_.size()) {
      uint32_t f = page_to_frame_[page];
      if (f != kNoFrame) {
        Pin(f, out);
        return Status::OK();
      }
    }
    return FetchMiss(page, out);
  }

  // Pins a frame for a page that is new (never written): zero-filled and
  // dirty, without reading.  Any cached copy of `page` is discarded.
  Status Create(uint64_t page, PageRef* out);

  // Unpins `ref` and forgets its page without writing it: for a page made
  // by Create() that an operation then did not use.  The frame must have
  // no other pin.
  void Discard(PageRef* ref);

  // Hands the frame of `ref` to page `to`, dirty, its bytes as they are:
  // a copy of the page to a fresh page made without a new frame or a copy
  // of the bytes, for a change that leaves the old page to the file.  `to`
  // must be new (never written; any cached copy is discarded) and the old
  // page is forgotten (a later Fetch reads it from the file).  False,
  // nothing changed, when the frame has another pin or is dirty (its bytes
  // are not the file's), or a cached copy of `to` is pinned.
  bool Move(PageRef* ref, uint64_t to);

  // Writes `count` consecutive new pages starting at `first` straight to the
  // file (sealing each), bypassing the frames; none of them may be cached.
  Status WriteThrough(uint64_t first, uint8_t* pages, size_t count);

  // Writes every dirty page, in page order.  Does not sync.
  Status FlushAll();

  // Forgets every frame without writing.  No PageRef may be alive.
  void Drop();

  // From now on keeps every dirty page in memory, never writing it (see
  // the contract above).  Irreversible for this cache.
  void HoldDirtyPages() { hold_dirty_ = true; }
  // The frames the byte bound allows (the cache may add more only while
  // every frame is pinned or held).
  size_t frame_bound() const { return base_frames_; }

  // Counters for tests and benchmarks.
  uint64_t reads() const { return reads_; }
  uint64_t writes() const { return writes_; }

  bool CheckInvariants() const;

 private:
  friend class PageRef;
  PageCache(File* file, PageHooks* hooks, uint32_t page_size);
  struct Frame {
    uint8_t* data = nullptr;
    uint64_t page = kNoPage;
    uint32_t pins = 0;
    bool dirty = false;
    bool referenced = false;
  };

  // A frame of the base block lies at a computed address, so a caller can
  // load the page without first loading its Frame: the two misses overlap.
  uint8_t* FrameData(uint32_t f) {
    return f < base_frames_ ? base_.get() + size_t{f} * page_size_ : frames_[f].data;
  }
  void Pin(uint32_t f, PageRef* out) {
    Frame& fr = frames_[f];
    ++fr.pins;
    fr.referenced = true;
    out->Reset();
    out->cache_ = this;
    out->frame_ = f;
    out->data_ = FrameData(f);
  }
  void Unpin(uint32_t f) { --frames_[f].pins; }
  Status FetchMiss(uint64_t page, PageRef* out);
  // A frame free for reuse, evicting (and writing) a victim if needed.
  Status TakeFrame(uint32_t* frame);
  Status WriteFrame(uint32_t f);
  Status GateWrites();
  void MapPage(uint64_t page, uint32_t f);
  void UnmapFrame(uint32_t f);

  File* file_;
  PageHooks* hooks_;
  uint32_t page_size_;
  struct FreeFrames {
    void operator()(uint8_t* p) const { FreeAllocation(p); }
  };
  using FrameBuffer = std::unique_ptr<uint8_t, FreeFrames>;
  // Null when the allocation is refused.
  static FrameBuffer FrameMemory(size_t bytes);

  FrameBuffer base_;
  size_t base_frames_ = 0;             // frames [0, base_frames_) live in base_
  std::vector<FrameBuffer> overflow_;  // frames added while every frame was pinned
  std::vector<Frame> frames_;
  std::vector<uint32_t> page_to_frame_;
  std::vector<uint32_t> free_frames_;
  uint32_t hand_ = 0;
  bool writes_gated_ = false;  // BeforeFirstWrite has succeeded
  bool hold_dirty_ = false;    // HoldDirtyPages: dirty frames stay, unwritten
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
};

inline void PageRef::Reset() {
  if (cache_ != nullptr) {
    cache_->Unpin(frame_);
    cache_ = nullptr;
  }
}

inline PageRef& PageRef::operator=(PageRef&& o) noexcept {
  if (this != &o) {
    Reset();
    cache_ = o.cache_;
    frame_ = o.frame_;
    data_ = o.data_;
    o.cache_ = nullptr;
  }
  return *this;
}

inline uint8_t* PageRef::mutable_data() {
  cache_->frames_[frame_].dirty = true;
  return data_;
}

inline uint64_t PageRef::page() const { return cache_->frames_[frame_].page; }

}  // namespace isam
