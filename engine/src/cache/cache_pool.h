// CachePool: one budget of page frames shared by every PageCache attached
// to it, with one CLOCK over all their frames, so that a large file may
// take the room that small ones do not use.
//
// Contract:
//  - The budget is a count of frames: max(PageCache::kMinFrames,
//    budget_bytes / page_size).  Frames are made as caches first need
//    them, their memory taken from TryAllocate in chunks of up to
//    kChunkFrames frames; a pool holds the memory of the frames made so
//    far (rounded up to a chunk), never that of its whole budget up front.
//  - A cache that needs a frame takes a free one, else a new one while the
//    pool has made fewer than its budget, else the victim of the pool's
//    CLOCK, whichever cache holds it.  A dirty victim is written first by
//    the cache that holds it, through that cache's own file and hooks.
//    When every frame the CLOCK may take is pinned (or holds a change that
//    must never be written, PageCache::HoldDirtyPages), a frame is made
//    past the budget rather than fail the operation (see
//    PageCache::kMinFrames).
//  - A cache may have a bound of its own inside the budget (PageCache::
//    Make): once it holds that many frames it evicts one of its own.
//  - A refused chunk is ISAM_NO_MEMORY to the Fetch()/Create() that needed
//    the frame, and the caches are as they were.  A victim of another
//    cache whose write fails stays cached and dirty; the sweep then takes
//    only clean frames of other caches, and when it finds none the write's
//    failure is the caller's.
//  - When the last cache detaches, the pool gives back all its memory.
//
// Threads.  A pool, and every cache attached to it, is used by one thread
// at a time: the caller serializes them (the engine's lock, for the
// engine's pool), since a miss of one cache may evict a frame of any other.
// A cache made without a pool has a pool of its own, as private as itself.
//
// Fork.  AfterForkInChild() freezes every cache attached at the fork: the
// CLOCK never takes (and so never writes) a frame of one, so a child never
// writes a page of its parent's files; the frames come back when the
// frozen cache is destroyed.  It flips flags only: no allocation.
//
// Invariants (TEST_CheckInvariants(), checked by the tests):
//  1. A frame is free (on free_, no owner, no page, neither dirty nor
//     pinned) or owned: owner->own_[slot] is the frame and
//     owner->page_to_frame_[page] is the frame.
//  2. Frames made never exceed the chunks' room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/alloc.h"
#include "util/status.h"

namespace isam {

class PageCache;
class PageRef;

class CachePool {
 public:
  // Frames per chunk of memory (1 MiB of 4 KiB pages); a smaller budget
  // has chunks of its own size, rounded up to a power of two.  Small, so
  // that a process that opens a small table costs little: the pool takes
  // its first chunk at the first open and gives all back at the last
  // close, and under a sanitizer every byte of a chunk is poisoned and
  // unpoisoned at both.
  static constexpr size_t kChunkFrames = 256;

  CachePool(uint32_t page_size, size_t budget_bytes);
  ~CachePool();  // REQUIRES: no cache attached
  CachePool(const CachePool&) = delete;
  CachePool& operator=(const CachePool&) = delete;

  uint32_t page_size() const { return page_size_; }
  size_t budget_frames() const { return budget_frames_; }
  // A new budget.  When more frames are made than it allows, misses evict
  // rather than make frames; the memory stays until the pool empties.
  void SetBudget(size_t budget_bytes);
  void TEST_SetBudget(size_t budget_bytes) { SetBudget(budget_bytes); }
  // The memory of the frames made so far (whole chunks), and of those
  // that hold a page now.
  size_t mapped_bytes() const;
  size_t cached_bytes() const { return (frames_.size() - free_.size()) * page_size_; }
  size_t TEST_frames_made() const { return frames_.size(); }
  size_t TEST_frames_free() const { return free_.size(); }
  size_t TEST_caches() const { return caches_.size(); }

  // The fork handler's part in the child (see Fork above).
  void AfterForkInChild();

  bool TEST_CheckInvariants() const;

 private:
  friend class PageCache;
  friend class PageRef;
  static constexpr uint64_t kNoPage = ~uint64_t{0};
  struct Frame {
    PageCache* owner = nullptr;  // null: free
    uint64_t page = kNoPage;
    uint32_t slot = 0;  // position in owner->own_
    uint32_t pins = 0;
    bool dirty = false;
    bool referenced = false;
  };
  struct FreeChunk {
    size_t bytes = 0;
    void operator()(uint8_t* p) const { FreeAllocation(p, bytes); }
  };
  using Chunk = std::unique_ptr<uint8_t, FreeChunk>;

  // A frame's bytes lie at an address computed from its number, so a
  // caller can load the page without first loading its Frame record.
  uint8_t* FrameData(uint32_t f) const {
    return chunks_[f >> chunk_shift_].get() + size_t{f & chunk_mask_} * page_size_;
  }

  // For PageCache.
  Status Attach(PageCache* cache);  // ISAM_NO_MEMORY without a first chunk
  void Detach(PageCache* cache);    // frees every frame it holds
  // A frame for `cache`, owned by it, with no page yet.
  Status TakeFrame(PageCache* cache, uint32_t* frame);
  // Forgets frame f's page and gives it back to the free frames.
  void Release(uint32_t f);

  // Makes frame frames_.size(), taking a chunk when the last is full.
  Status MakeFrame(const PageCache& cache, uint32_t* frame);
  // The pool's CLOCK over every frame; *found false when none may go.
  Status EvictAny(PageCache* cache, uint32_t* frame, bool* found);
  void Own(PageCache* cache, uint32_t f);
  // Takes f away from its owner (unmapped, out of its list), still unowned.
  void Disown(uint32_t f);

  const uint32_t page_size_;
  size_t budget_frames_;
  uint32_t chunk_shift_ = 0;  // log2 of frames per chunk, fixed while chunks exist
  uint32_t chunk_mask_ = 0;
  std::vector<Chunk> chunks_;
  std::vector<Frame> frames_;
  std::vector<uint32_t> free_;
  std::vector<PageCache*> caches_;
  uint32_t hand_ = 0;
};

}  // namespace isam
