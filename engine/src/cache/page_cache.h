// PageCache: the cached pages of one File, in frames of a CachePool
// (cache_pool.h) shared with other caches or of a pool of its own, with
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
//  - Dirty pages are written on eviction (whichever cache of the pool the
//    eviction serves, always by this cache, to its own file) and by
//    FlushAll(), in page order there, runs of adjacent pages in one
//    gathered write (page_writeback.cc).  Before the first write of all,
//    PageHooks::BeforeFirstWrite() runs (the index marks its header dirty
//    there); a failure stops the write.  Only a page the owner dirtied is
//    ever written, so an owner that dirties only pages it may overwrite
//    (the index's fresh pages) keeps every other page of its file as it is.
//  - Frames are bounded by the pool's budget and by the cache's own bound,
//    except that when every frame is pinned a new one is added instead of
//    failing (see kMinFrames).
//  - Frame memory comes from TryAllocate (util/alloc.h): when it is refused,
//    Make() or the Fetch()/Create() that needed the frame is ISAM_NO_MEMORY
//    and the cache is as it was.
//  - Drop() forgets every frame without writing (used when the file is cut
//    back); no PageRef may be alive then.  Destruction writes nothing
//    either.
//  - Threads: as its pool (cache_pool.h): one thread at a time over all the
//    caches of a shared pool.
//  - After HoldDirtyPages() a dirty page is never written nor evicted: it
//    lives in its frame until the cache is destroyed, and every write
//    (eviction, FlushAll, WriteThrough) is refused.  For changes that must
//    never reach the file; the owner bounds how many pages it dirties.
//
// Invariants (CheckInvariants(), asserted in debug builds):
//  1. page_to_frame_[p] == f  <=>  the pool's frame f is owned by this
//     cache and holds page p; own_ lists exactly the frames it owns.
//  2. A pinned frame is owned.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache_pool.h"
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
  bool TEST_valid() const { return cache_ != nullptr; }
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

  // `file`, `hooks` and `pool` must outlive the cache.  With a pool, the
  // cache takes its frames from the pool's budget and holds at most
  // max(kMinFrames, cache_bytes / page_size) of them (a pool's page size
  // differing from `page_size` is ISAM_BAD_ARGUMENT).  Without one, the
  // cache gets a pool of its own with a budget of cache_bytes.  Frames are
  // made as pages first need them.  ISAM_NO_MEMORY when the memory of a
  // first frame cannot be had.
  static Status Make(File* file, PageHooks* hooks, uint32_t page_size, size_t cache_bytes,
                     std::unique_ptr<PageCache>* out, CachePool* pool = nullptr);
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  uint32_t page_size() const { return page_size_; }
  size_t TEST_frame_count() const { return own_.size(); }  // frames held now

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

  // The owner no longer uses `page` (it freed it): a clean, unpinned
  // cached copy gives its frame back to the pool at once, so dead pages
  // do not crowd out live ones of any file; a dirty or pinned one is only
  // left for the CLOCK to take first.  Writes nothing.
  void Forget(uint64_t page) {
    if (page < page_to_frame_.size() && page_to_frame_[page] != kNoFrame) ForgetFrame(page);
  }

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

  // Writes up to `max_pages` dirty, unpinned pages numbered `from` or more,
  // lowest first, as FlushAll does, and asks the file to start writing them
  // to the disk.  *next: the page to go on from, kNoPage when no dirty page
  // numbered `from` or more was left.  Does not sync.
  Status FlushSome(uint64_t from, size_t max_pages, uint64_t* next);

  // Forgets every frame without writing.  No PageRef may be alive.
  void Drop();

  // From now on keeps every dirty page in memory, never writing it (see
  // the contract above).  Irreversible for this cache.
  void HoldDirtyPages() { hold_dirty_ = true; }
  // The frames this cache may hold: its own bound, within the pool's
  // budget (the pool adds more only while every frame is pinned or held).
  size_t frame_bound() const { return std::min(bound_frames_, pool_->budget_frames()); }

  // Counters for tests and benchmarks.
  uint64_t TEST_reads() const { return reads_; }
  uint64_t TEST_writes() const { return writes_; }

  bool CheckInvariants() const;

 private:
  friend class PageRef;
  friend class CachePool;
  using Frame = CachePool::Frame;
  PageCache(File* file, PageHooks* hooks, uint32_t page_size);

  uint8_t* FrameData(uint32_t f) { return pool_->FrameData(f); }
  void Pin(uint32_t f, PageRef* out) {
    Frame& fr = pool_->frames_[f];
    ++fr.pins;
    fr.referenced = true;
    out->Reset();
    out->cache_ = this;
    out->frame_ = f;
    out->data_ = FrameData(f);
  }
  void Unpin(uint32_t f) { --pool_->frames_[f].pins; }
  Status FetchMiss(uint64_t page, PageRef* out);
  void ForgetFrame(uint64_t page);
  Status WriteFrame(uint32_t f);
  // Writes the dirty frames `frames` (any order; sorted here) in runs of
  // adjacent pages and marks them clean (page_writeback.cc).
  Status WriteRuns(std::vector<uint32_t>* frames);
  Status GateWrites();
  void MapPage(uint64_t page, uint32_t f);
  // CLOCK over this cache's own frames; *found false when all are pinned.
  Status EvictOwn(uint32_t* frame, bool* found);

  File* file_;
  PageHooks* hooks_;
  uint32_t page_size_;
  std::unique_ptr<CachePool> own_pool_;  // when made without a pool
  CachePool* pool_ = nullptr;
  size_t bound_frames_ = 0;  // the most frames of the pool this cache holds
  bool frozen_ = false;      // inherited across fork: never evicted, never written
  std::vector<uint32_t> page_to_frame_;
  std::vector<uint32_t> own_;  // the pool's frames this cache holds
  size_t hand_ = 0;            // into own_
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
  cache_->pool_->frames_[frame_].dirty = true;
  return data_;
}

inline uint64_t PageRef::page() const { return cache_->pool_->frames_[frame_].page; }

}  // namespace isam
