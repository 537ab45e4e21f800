// IndexFile::Impl: the state of an open index file, shared by the file's
// operations and its trees.  Private to btree/.
//
// Invariants:
//  1. No page that a checkpoint which may be durable uses is ever written:
//     a page is changed in place only while writable(p), which holds for
//     pages allocated since the last checkpoint was attempted and nothing
//     else.  A tree copies any other page to a fresh one before changing
//     it (Relocate) and hands the old one to Release.
//  2. Pages [1, header.page_count) are each exactly one of: a page of some
//     tree, listed in free_now (reusable at once: free in every checkpoint
//     that may be durable and in every checkpoint a reader may hold),
//     listed in free_later (used by such a checkpoint, free from the next
//     one on), listed in waiting (free in every checkpoint that may be
//     durable, but freed at a checkpoint f that a reader of an older
//     checkpoint may still read: kept until no reader holds one), a page
//     of the free list of such a checkpoint (list_pages), or a page given
//     back by an allocation that failed (in free_now).
//  3. header.trees has one entry per schema key and trees[k] is the tree of
//     key k; header.page_count pages are allocated, page 0 the header.
//  4. changed is true when a tree changed since the last checkpoint (or
//     since the open, when there was none).
//  5. The page rule for readers (io/lock_layout.h): a page freed at
//     checkpoint f (not used by f, perhaps by f - 1 or older) moves from
//     waiting to free_now only once FindLock finds no lock in
//     [ReaderSlot(0, 0), ReaderSlot(f, 0)) on the file: no reader holds a
//     checkpoint older than f.  A reader takes its slot before it trusts
//     the header it read (and reads the header again), so one that comes
//     after the probe holds a checkpoint of f or newer.  batches are in
//     order of f, and waiting holds their pages in the same order.
//
// A writable index file is never cut below its pages nor reset in place
// (readers may hold it): Reset is for a scratch file, and a writer's
// rebuild makes a new file (IndexFile::Recreate).
//
// Terms (checkpoint, mark): see docs/glossary.md.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "btree/index_header.h"
#include "btree/tree.h"
#include "cache/page_cache.h"

namespace isam {

struct IndexFile::Impl final : public PageHooks {
  Env* env = nullptr;
  std::string path;
  std::unique_ptr<File> file;
  IndexFileOptions options;
  bool temporary = false;
  // Made by CreateBeside and not yet installed: the file's name beside the
  // one it is to replace (install_at), and the old file there, kept open
  // (and locked) until the rename.
  std::string beside;
  std::string install_at;
  std::unique_ptr<File> displaced;
  bool clean_at_open = false;
  bool closed = false;
  bool changed = false;
  // The header on disk is clean with header.mark (so a close over the
  // same mark with nothing changed writes nothing).
  bool disk_clean = false;
  IndexHeader header;
  std::unique_ptr<PageCache> cache;
  std::vector<std::unique_ptr<Tree>> trees;
  std::vector<uint64_t> writable_bits;  // one bit per page: writable(p)
  std::vector<uint64_t> free_now;
  std::vector<uint64_t> free_later;
  std::vector<uint64_t> list_pages;
  // Freed pages held for readers (invariant 5): batches[i] names the
  // checkpoint its pages were freed at and where they end in waiting.
  struct WaitingBatch {
    uint64_t freed_at;
    size_t end;
  };
  std::vector<uint64_t> waiting;
  std::vector<WaitingBatch> batches;
  uint64_t write_from = 0;  // where the next WriteSome goes on from
  // A read-only open whose checkpoint's free list is not read yet: the
  // free lists above are empty, and the pages a replay makes in memory
  // come from past the end (none of them is ever written).
  bool free_list_put_off = false;
  // A read-only file whose changes stay in the cache (HoldChangesInMemory):
  // at most hold_limit pages may be made, pages_made counts them.
  bool hold_changes = false;
  uint64_t hold_limit = 0;
  uint64_t pages_made = 0;

  // PageHooks.
  Status BeforeFirstWrite() override { return Status::OK(); }
  void Seal(uint64_t page, uint8_t* data) override;
  Status Check(uint64_t page, const uint8_t* data) override;

  // Trees call it before they change anything: refuses a closed file, and
  // a read-only one unless it holds its changes in memory and has room for
  // more, and notes the change for the next checkpoint.
  Status MarkDirty() {
    if (changed && !options.read_only && !closed) [[likely]]
      return Status::OK();
    return MarkDirtySlow();
  }
  Status MarkDirtySlow();
  // Writes a header with no checkpoint and syncs it, so that nothing on
  // the disk vouches for the pages any more (before a reset, and before
  // compaction swaps the data file).
  Status DropCheckpoint();
  // Encodes `header` into page 0 and writes it (no sync).
  Status WriteHeader();

  bool writable(uint64_t page) const {
    return page / 64 < writable_bits.size() && ((writable_bits[page / 64] >> (page % 64)) & 1) != 0;
  }
  void SetWritable(uint64_t page) {
    ++pages_made;
    if (page / 64 >= writable_bits.size())
      writable_bits.resize(std::max<size_t>(page / 64 + 1, writable_bits.size() * 2), 0);
    writable_bits[page / 64] |= uint64_t{1} << (page % 64);
  }
  // Lowest page last, where AllocatePage takes from: pages allocated one
  // after another then lie near each other in the file, and the next
  // checkpoint writes them in long runs.
  void SortFreePages() { std::sort(free_now.begin(), free_now.end(), std::greater<uint64_t>()); }
  // A page for a tree to fill, writable: a free one, or a new one at the end.
  uint64_t AllocatePage() {
    if (!free_now.empty()) {
      const uint64_t p = free_now.back();
      free_now.pop_back();
      SetWritable(p);
      return p;
    }
    return AllocateAtEnd();
  }
  // A new page past the last one (bulk loads take consecutive pages).
  uint64_t AllocateAtEnd() {
    const uint64_t p = header.page_count++;
    SetWritable(p);
    return p;
  }
  // A page from AllocatePage that an operation did not use, never written.
  void GiveBack(uint64_t page) {
    if (page + 1 == header.page_count) {
      --header.page_count;
    } else {
      free_now.push_back(page);
    }
  }
  // A page a tree no longer uses.  One that a checkpoint may use waits for
  // the next checkpoint.  Its cached copy is dead: the cache may drop it.
  void Release(uint64_t page) {
    (writable(page) ? free_now : free_later).push_back(page);
    cache->Forget(page);
  }

  // Pages freed at checkpoint `freed_at` (free_later and the old list's
  // pages after a checkpoint, the loaded free list at a writable open):
  // a new batch of waiting (a checkpoint reserves the room first).
  void HoldForReaders(uint64_t freed_at, const std::vector<uint64_t>& pages);
  // Moves to free_now, oldest first, every batch that no reader holds back
  // (invariant 5): one FindLock per batch, stopping at the first one held.
  // A failed lookup, or no memory to move them, keeps the pages waiting.
  void ReleaseUnread();

  // Writes every changed page, a new free list and a header recording the
  // trees, `mark` and `clean` (invariants above; index_checkpoint.cc).
  // Allocates nothing that can throw: a refused allocation is
  // ISAM_NO_MEMORY before anything changed.
  Status Checkpoint(const DataMark& mark, bool clean);
  // The fields of the header a checkpoint writes anew.
  struct HeaderFields {
    DataMark mark;
    bool clean;
    uint64_t checkpoint;
    uint64_t free_head;
    uint64_t free_count;
    uint64_t free_pages;
  };
  // Writes the header as it is but for `fields` and syncs it; the header
  // held keeps its fields (the caller takes what it needs of `fields`).
  Status WriteHeaderWith(const HeaderFields& fields);
  // The checkpoint over trees unchanged since the last one: a new header
  // only, one sync.
  Status RestampCheckpoint(const DataMark& mark, bool clean);
  // Reads the free list the header names (at a writable open; a read-only
  // one allocates no page of the file and reads it only for Verify).
  Status LoadFreeList();
  // LoadFreeList where a read-only open put it off, until it succeeds (a
  // list that does not check out is reported by every Verify).
  Status LoadFreeListIfPutOff() {
    if (!free_list_put_off) return Status::OK();
    ISAM_RETURN_IF_ERROR(LoadFreeList());
    free_list_put_off = false;
    return Status::OK();
  }
  // Tree versions come from one process-wide counter, so a cursor kept
  // from another tree, an earlier open or before a reset never matches.
  static uint64_t NextVersion();
  // Makes trees match header.trees (after open or reset).
  void AttachTrees();
  Status CorruptPage(uint64_t page, const std::string& what) const {
    return Status::Corrupt(path + " page " + std::to_string(page) + ": " + what);
  }
};

}  // namespace isam
