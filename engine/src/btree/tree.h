// Tree: the BTree of one key in an index file (layout in node_format.h).
// Not thread-safe; the file's Impl owns it and outlives it.
//
// Invariants (Verify checks them on the file):
//  1. Every page reached from the root has this tree's key number, the
//     level its parent implies (leaves 0) and a count within capacity;
//     internal pages have at least one entry.
//  2. Keys strictly ascend within a page, along the leaf chain, and every
//     key of the subtree under internal entry i lies in [key_i, key_{i+1})
//     (the parent's bounds for the ends).
//  3. Leaves may be under-full or empty; walks skip empty ones.  An Erase
//     that leaves a leaf under a quarter full merges it with a neighbour
//     under the same parent when the two fit in three quarters of a page
//     (MergeUnderfull), so deletes give pages back instead of leaving a
//     tree of near-empty leaves; a root left with one child gives way to
//     it.
//  4. version() changes whenever entries or pages move (Insert, Erase,
//     TEST_BulkLoad, a page copied before a change), so a cursor with an older
//     version re-seeks rather than trusting its (page, index).
//  5. Copy-on-write (index_file_impl.h, invariant 1): a change first makes
//     the whole path from the root to its leaf writable, top down, copying
//     each page that is not to a fresh one and pointing the parent (or the
//     root) at the copy; so every ancestor of a writable page is writable,
//     and a writable leaf may be changed without its path.  Leaves carry
//     no sibling links (a copied leaf would have to change its left
//     neighbour too): walks step from leaf to leaf through the parents.
//  6. A full leaf splits only when its neighbours under the same parent
//     have little room (fewer than ShareRoom free entries each); else an
//     Insert evens it out with the neighbour that has the most room and
//     moves the separator between the two.  So a leaf a 50/50 split left
//     half full, which inserts into a key range no longer reach (ascending
//     runs of keys with duplicates, keys of a new prefix between old
//     ones), is filled from its neighbour instead of staying half empty.
//     Ascending inserts at the tree's right end, and runs of inserts
//     inside it (each right after the key inserted last), split where
//     they go instead and keep pages full without it (SplitInsert).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "btree/index_header.h"
#include "cache/page_cache.h"

namespace isam {

class NodeView;

class Tree final : public BTree {
 public:
  // The room (free entries) a neighbour needs for a full leaf to share
  // with it rather than split (invariant 6): a neighbour with less would
  // be full again after a few inserts, each paying for a move of two pages.
  static constexpr uint32_t ShareRoom(uint32_t capacity) { return capacity / 8 + 1; }

  Tree(IndexFile::Impl* file, uint8_t key_index, uint16_t key_length);

  // After the file is reset: a new key length and a new version.
  void Reinit(uint16_t key_length);

  uint16_t key_length() const override { return kl_; }
  uint64_t entry_count() const override;

  Status Get(const uint8_t* key, uint64_t* value) override;
  Status Insert(const uint8_t* key, uint64_t value) override;
  Status Update(const uint8_t* key, uint64_t value) override;
  Status Erase(const uint8_t* key) override;

  Status First(Cursor* c) override;
  Status Seek(const uint8_t* key, bool strictly_greater, Cursor* c) override;
  Status SeekNear(const uint8_t* key, bool strictly_greater, Cursor* c) override;
  Status Next(Cursor* c) override;

  Status TEST_BulkLoad(
      uint64_t n,
      const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get) override;
  uint64_t BulkPages(uint64_t n, uint32_t fill_percent) const override;
  Status BuildBulkPages(uint64_t n, uint32_t fill_percent,
                        const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get,
                        uint64_t first, uint8_t* pages, unsigned runs,
                        BulkResult* result) const override;
  Status InstallBulkPages(const BulkResult& built, uint8_t* pages) override;

  // After a checkpoint: no page is writable any more, so the hinted leaf
  // and every cursor position go.
  void ForgetPages();

  // Walks the whole tree checking the invariants above; reports each
  // finding and returns how many there were.  A page that cannot be read
  // for want of memory stops the walk with *failed set: it is no finding.
  size_t Verify(const std::function<void(uint64_t page, const std::string& message)>& report,
                Status* failed);

 private:
  TreeMeta& meta();
  const TreeMeta& meta() const;
  // Pins `page` and checks it is a page of this tree at `level`.
  Status FetchNode(uint64_t page, uint32_t level, PageRef* out);
  // True, with the page pinned in *leaf, when the hinted leaf is where
  // `key` belongs: a live leaf of this tree holding keys <= key <= its last
  // key (any key above, for the last leaf) is the one a descent would reach,
  // since leaves split the key order into disjoint ranges.
  bool HintHolds(const uint8_t* key, PageRef* leaf);
  // Descends to the leaf that holds `key` or would; *leaf gets it pinned.
  Status FindLeaf(const uint8_t* key, PageRef* leaf);
  // The entry equal to `key`: its leaf pinned in *leaf and its index in
  // *index, or ISAM_NO_RECORD.
  Status FindEntry(const uint8_t* key, PageRef* leaf, uint32_t* index);
  // Places c at entry `index` of leaf `page` or, past its end, at the first
  // entry of the next non-empty leaf.  `routes` is a key whose descent
  // reaches `page` (nullptr: the leftmost leaf).  With `past_current` the
  // entry found must be above c->key (ISAM_CORRUPT otherwise).
  Status SettleForward(uint64_t page, uint32_t index, const uint8_t* routes, Cursor* c,
                       bool past_current);
  // The leaf after the one `x` routes to (x nullptr: the leftmost), found
  // through the parents: *next 0 when there is none, else *bound (kl_
  // bytes) gets a key that routes to *next and is above x.
  Status LeafAfter(const uint8_t* x, uint64_t* next, uint8_t* bound);
  // Makes path[h-1 .. 0] (pinned, root first; child_index[l] the entry of
  // path[l] that leads to path[l-1]) writable, top down (invariant 5).
  Status MakeWritable(uint32_t h, PageRef* path, const uint32_t* child_index);
  // Fetches and pins path[h-1 .. 0] (root first) along the route of `key`,
  // with child_index[l] the entry of path[l] that leads to path[l-1];
  // *rightmost tells whether that route is the tree's rightmost one.  The
  // caller unpins.
  Status DescendPinned(const uint8_t* key, uint32_t h, PageRef* path, uint32_t* child_index,
                       bool* rightmost);
  // After an Erase left the leaf of `key` under a quarter full: takes a
  // neighbour under the same parent (the one before it, else the one after
  // it) into it when both fit in three quarters of a page, frees the
  // neighbour's page and drops its entry from the parent (invariant 3).
  // Best effort, never needed for correctness: when a page cannot be read
  // or copied nothing changes, and the tree is valid either way.
  void MergeUnderfull(const uint8_t* key);
  // Makes the page `ref` pins writable if it is not: copies it to a fresh
  // page, repins *ref on the copy and gives the old page back.  The caller
  // points the parent (or the root) at ref->page() afterwards.  On failure
  // nothing changed.
  Status CopyForWrite(PageRef* ref);
  // Insert's step before a split: full leaf path[0] (writable with its
  // path, `pos` the place of `key` in it) gives entries to the neighbour
  // under the same parent that has the most room, when that is at least
  // ShareRoom(capacity) entries, and takes the key (invariant 6).  False when there
  // is no such neighbour or it could not be read or copied: nothing
  // changed then, and the leaf splits.
  bool ShareWithNeighbour(PageRef* path, const uint32_t* child_index, uint32_t pos,
                          const uint8_t* key, uint64_t value);
  // Pins the leaf that holds `key` or would, writable.
  Status WritableLeaf(const uint8_t* key, PageRef* leaf);
  // Seek's part from the leaf on: places c at the first entry of `leaf`
  // (pinned, reached by `key`) at or after key, or in a leaf further on.
  Status SeekInLeaf(const uint8_t* key, bool strictly_greater, PageRef* leaf, Cursor* c);
  // Remembers `key` as the last one inserted (SplitInsert's `follows`).
  void NoteInsert(const uint8_t* key) {
    std::memcpy(last_insert_.data(), key, kl_);
    has_last_insert_ = true;
  }
  // Places c at entry `index` (< count) of leaf `page`, whose bytes v views.
  void Place(uint64_t page, const NodeView& v, uint32_t index, Cursor* c) const;
  IndexFile::Impl* file_;
  uint8_t k_;
  uint16_t kl_;
  uint32_t cap_;
  uint64_t version_;
  uint64_t hint_;                      // leaf of the last search, 0 for none; reset with the tree
  bool hint_last_ = false;             // the hinted leaf is the tree's last leaf
  PageRef path_refs_[kMaxTreeHeight];  // Insert's pinned path, leaf at 0
  PageRef fresh_refs_[kMaxTreeHeight + 1];  // pages a split makes
  std::vector<uint8_t> sep_;                // separator carried up a split
  std::vector<uint8_t> scratch_;            // one entry, for moves during a split
  std::vector<uint8_t> walk_key_;           // a walk's key routing to its leaf
  std::vector<uint8_t> walk_bound_;
  std::vector<uint8_t> last_insert_;  // the key inserted last, when has_last_insert_
  bool has_last_insert_ = false;
  std::vector<uint8_t> share_;  // two pages' entries and one more, for ShareWithNeighbour
};

}  // namespace isam
