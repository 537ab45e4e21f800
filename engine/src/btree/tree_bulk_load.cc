// Tree: bottom-up build from sorted entries.  The leaves, then each
// internal level over the one below, each page but a level's last given
// the same number of entries (its capacity, or the share of it the caller
// asks for), every page written once, in page
// order: straight to the file in batches (TEST_BulkLoad), or into a caller's
// buffer on any thread, the leaves on several at once, and written later
// (BuildBulkPages, InstallBulkPages).
// Both make the same pages with the same numbers.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "btree/index_file_impl.h"
#include "btree/node_format.h"
#include "btree/tree.h"
#include "util/parallel.h"

namespace isam {
namespace {

constexpr size_t kBatchPages = 256;  // 1 MiB writes

// Collects finished pages and writes them in runs of consecutive numbers.
class PageWriter {
 public:
  explicit PageWriter(IndexFile::Impl* file) : file_(file), buf_(kBatchPages * kIndexPageSize) {}
  // The next page to fill, numbered `*page`; zeroed.
  uint8_t* Next(uint64_t* page) {
    *page = file_->AllocateAtEnd();
    if (used_ == 0) first_ = *page;
    uint8_t* p = buf_.data() + used_ * kIndexPageSize;
    std::memset(p, 0, kIndexPageSize);
    ++used_;
    return p;
  }
  bool full() const { return used_ == kBatchPages; }
  Status Drain() {
    if (used_ == 0) return Status::OK();
    Status st = file_->cache->WriteThrough(first_, buf_.data(), used_);
    used_ = 0;
    return st;
  }

 private:
  IndexFile::Impl* file_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint64_t first_ = 0;
};

// Pages into a caller's buffer, numbered from `first` on.
class PageBuffer {
 public:
  // `used` pages are already filled.
  PageBuffer(uint8_t* pages, uint64_t first, uint64_t used = 0)
      : pages_(pages), first_(first), used_(used) {}
  uint8_t* Next(uint64_t* page) {
    *page = first_ + used_;
    uint8_t* p = pages_ + used_ * kIndexPageSize;
    std::memset(p, 0, kIndexPageSize);
    ++used_;
    return p;
  }
  bool full() const { return false; }
  Status Drain() { return Status::OK(); }

 private:
  uint8_t* pages_;
  uint64_t first_;
  uint64_t used_;
};

struct Shape {
  uint8_t key_index;
  uint16_t key_length;
  uint32_t per_page;  // entries of every page but a level's last
};

// The entries a page gets at `fill_percent` of `capacity`: at least two,
// so that each internal level is smaller than the one below it, and at
// most the capacity (a percent past 100, or 0, packs full).
uint32_t EntriesPerPage(uint32_t capacity, uint32_t fill_percent) {
  if (fill_percent == 0 || fill_percent >= 100) return capacity;
  const uint32_t share = static_cast<uint32_t>(uint64_t{capacity} * fill_percent / 100);
  return std::max(std::min<uint32_t>(capacity, 2), share);
}

// The internal levels over the pages in `children` (whose first keys are
// in `keys`), until one page holds them all.
template <typename Out>
Status BuildUpperLevels(const Shape& s, const IndexFile::Impl& file, std::vector<uint8_t>* keys_in,
                        std::vector<uint64_t>* children_in, Out* out, uint64_t* root,
                        uint32_t* height) {
  const uint16_t kl = s.key_length;
  const uint32_t per = s.per_page;
  std::vector<uint8_t>& keys = *keys_in;
  std::vector<uint64_t>& children = *children_in;
  uint32_t level = 0;
  while (children.size() > 1) {
    ++level;
    if (level >= kMaxTreeHeight) return file.CorruptPage(0, "bulk load too high");
    std::vector<uint8_t> up_keys;
    std::vector<uint64_t> up_children;
    for (size_t done = 0; done < children.size();) {
      uint64_t page;
      uint8_t* p = out->Next(&page);
      NodeWriter w(p, kl);
      w.Init(kInternalPage, s.key_index, static_cast<uint16_t>(level));
      uint32_t fill = static_cast<uint32_t>(std::min<size_t>(per, children.size() - done));
      for (uint32_t j = 0; j < fill; ++j) {
        uint8_t* e = w.mutable_entry(j);
        std::memcpy(e, keys.data() + (done + j) * kl, kl);
        PutU64(e + kl, children[done + j]);
      }
      w.set_count(fill);
      done += fill;
      up_keys.insert(up_keys.end(), w.key(0), w.key(0) + kl);
      up_children.push_back(page);
      if (out->full()) ISAM_RETURN_IF_ERROR(out->Drain());
    }
    keys.swap(up_keys);
    children.swap(up_children);
  }
  ISAM_RETURN_IF_ERROR(out->Drain());
  *root = children[0];
  *height = level + 1;
  return Status::OK();
}

// Builds the tree of n entries (n > 0) into `out`, leaves first, then each
// level up; *root and *height describe the result.  Keys out of order stop
// it with OK and *unordered_at (left alone otherwise) the first entry not
// greater than the one before.  Touches nothing but `out` and what `get`
// touches.
template <typename Out>
Status BuildTree(const Shape& s, uint64_t n,
                 const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get,
                 const IndexFile::Impl& file, Out* out, uint64_t* root, uint32_t* height,
                 uint64_t* unordered_at) {
  const uint16_t kl = s.key_length;
  const uint32_t per = s.per_page;
  // Level 0: the leaves.  Each leaf's first key and page go to `keys` and
  // `children` for the level above.
  std::vector<uint8_t> keys;
  std::vector<uint64_t> children;
  keys.reserve((n / per + 1) * kl);
  children.reserve(n / per + 1);
  std::vector<uint8_t> prev(kl);
  {
    uint64_t done = 0;
    while (done < n) {
      uint64_t page;
      uint8_t* p = out->Next(&page);
      NodeWriter w(p, kl);
      w.Init(kLeafPage, s.key_index, 0);
      uint32_t fill = static_cast<uint32_t>(std::min<uint64_t>(per, n - done));
      for (uint32_t j = 0; j < fill; ++j) {
        uint8_t* e = w.mutable_entry(j);
        uint64_t v = 0;
        get(done + j, e, &v);
        PutU64(e + kl, v);
        if ((done + j > 0) && CompareKeys(prev.data(), e, kl) >= 0) {
          // Write what was allocated so every counted page exists.
          out->Drain().IgnoreError();
          *unordered_at = done + j;
          return Status::OK();
        }
        std::memcpy(prev.data(), e, kl);
      }
      w.set_count(fill);
      done += fill;
      keys.insert(keys.end(), w.key(0), w.key(0) + kl);
      children.push_back(page);
      if (out->full()) ISAM_RETURN_IF_ERROR(out->Drain());
    }
  }

  return BuildUpperLevels(s, file, &keys, &children, out, root, height);
}

// The leaves of BuildTree straight into `pages` (numbered from `first`),
// spread over `runs` threads: leaf i holds entries [i * per, (i + 1) *
// per), so each run fills a share of the leaves on its own and the joins
// between shares are checked afterwards.  Then the levels above, here.
// Keys out of order as for BuildTree.
Status BuildTreeInRuns(const Shape& s, uint64_t n,
                       const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get,
                       const IndexFile::Impl& file, uint8_t* pages, uint64_t first, unsigned runs,
                       uint64_t* root, uint32_t* height, uint64_t* unordered_at) {
  const uint16_t kl = s.key_length;
  const uint32_t per = s.per_page;
  const uint64_t leaves = (n + per - 1) / per;
  auto leaf_page = [&](uint64_t leaf) { return pages + leaf * kIndexPageSize; };
  auto share = [&](unsigned r) { return leaves * r / runs; };
  // Per run: its first entry not greater than the one before, 0 for none.
  std::vector<uint64_t> unordered(runs, 0);
  ISAM_RETURN_IF_ERROR(RunParallel(runs, [&](unsigned r) {
    std::vector<uint8_t> prev(kl);
    for (uint64_t leaf = share(r); leaf < share(r + 1); ++leaf) {
      uint8_t* p = leaf_page(leaf);
      std::memset(p, 0, kIndexPageSize);
      NodeWriter w(p, kl);
      w.Init(kLeafPage, s.key_index, 0);
      const uint64_t done = leaf * per;
      const uint32_t fill = static_cast<uint32_t>(std::min<uint64_t>(per, n - done));
      for (uint32_t j = 0; j < fill; ++j) {
        uint8_t* e = w.mutable_entry(j);
        uint64_t v = 0;
        get(done + j, e, &v);
        PutU64(e + kl, v);
        if ((j > 0 || leaf > share(r)) && CompareKeys(prev.data(), e, kl) >= 0) {
          unordered[r] = done + j;
          return;
        }
        std::memcpy(prev.data(), e, kl);
      }
      w.set_count(fill);
    }
  }));
  std::vector<uint8_t> keys;
  std::vector<uint64_t> children;
  keys.reserve(leaves * kl);
  children.reserve(leaves);
  // The first entry out of order: the first a run found, unless a join
  // between shares before it is out of order.  A run stops at its first,
  // so the leaves before that are filled, and the joins checked are.
  uint64_t first_unordered = 0;
  for (unsigned r = 0; r < runs && first_unordered == 0; ++r) first_unordered = unordered[r];
  for (unsigned r = 1; r < runs; ++r) {
    const uint64_t leaf = share(r);
    if (leaf == share(r - 1) || leaf >= leaves) continue;
    if (first_unordered != 0 && leaf * per >= first_unordered) break;
    // Every leaf but the last holds `per` entries.
    if (CompareKeys(NodeWriter(leaf_page(leaf - 1), kl).key(per - 1),
                    NodeWriter(leaf_page(leaf), kl).key(0), kl) >= 0) {
      first_unordered = leaf * per;
      break;
    }
  }
  if (first_unordered != 0) {
    *unordered_at = first_unordered;
    return Status::OK();
  }
  for (uint64_t leaf = 0; leaf < leaves; ++leaf) {
    NodeWriter w(leaf_page(leaf), kl);
    keys.insert(keys.end(), w.key(0), w.key(0) + kl);
    children.push_back(first + leaf);
  }
  PageBuffer out(pages, first, leaves);
  return BuildUpperLevels(s, file, &keys, &children, &out, root, height);
}

}  // namespace

Status Tree::TEST_BulkLoad(
    uint64_t n, const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get) {
  ISAM_RETURN_IF_ERROR(file_->MarkDirty());
  TreeMeta& m = meta();
  version_ = file_->NextVersion();
  hint_ = 0;  // the old pages leave the tree
  if (n == 0) {
    m = TreeMeta{};
    return Status::OK();
  }
  // On failure the pages already written stay as unreferenced space and
  // the tree is as it was.
  PageWriter out(file_);
  uint64_t root = 0;
  uint32_t height = 0;
  uint64_t unordered_at = 0;
  ISAM_RETURN_IF_ERROR(
      BuildTree({k_, kl_, cap_}, n, get, *file_, &out, &root, &height, &unordered_at));
  if (unordered_at != 0)
    return Status::Error(ISAM_BAD_ARGUMENT, "bulk load keys not strictly ascending at entry " +
                                                std::to_string(unordered_at));
  m.root = root;
  m.height = height;
  m.entries = n;
  return Status::OK();
}

uint64_t Tree::BulkPages(uint64_t n, uint32_t fill_percent) const {
  const uint32_t per = EntriesPerPage(cap_, fill_percent);
  uint64_t level = (n + per - 1) / per;  // the leaves
  uint64_t total = level;
  while (level > 1) {
    level = (level + per - 1) / per;
    total += level;
  }
  return total;
}

Status Tree::BuildBulkPages(
    uint64_t n, uint32_t fill_percent,
    const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get, uint64_t first,
    uint8_t* pages, unsigned runs, BulkResult* result) const {
  *result = BulkResult{};
  if (n == 0) return Status::OK();
  result->first = first;
  result->pages = BulkPages(n, fill_percent);
  result->entries = n;
  const Shape shape{k_, kl_, EntriesPerPage(cap_, fill_percent)};
  const uint64_t leaves = (n + shape.per_page - 1) / shape.per_page;
  if (runs > 1 && leaves >= uint64_t{runs} * 16) {
    return BuildTreeInRuns(shape, n, get, *file_, pages, first, runs, &result->root,
                           &result->height, &result->unordered_at);
  }
  PageBuffer out(pages, first);
  return BuildTree(shape, n, get, *file_, &out, &result->root, &result->height,
                   &result->unordered_at);
}

Status Tree::InstallBulkPages(const BulkResult& built, uint8_t* pages) {
  if (built.unordered_at != 0)
    return Status::Error(ISAM_BAD_ARGUMENT, "bulk pages built over keys out of order");
  if (built.pages > 0 && built.first != file_->header.page_count)
    return Status::Error(ISAM_BAD_ARGUMENT, "bulk pages built for another place in the file");
  ISAM_RETURN_IF_ERROR(file_->MarkDirty());
  version_ = file_->NextVersion();
  hint_ = 0;  // the old pages leave the tree
  // Allocated all at once, written in batches: on failure the pages
  // written stay as unreferenced space and the tree is as it was.
  for (uint64_t i = 0; i < built.pages; ++i) file_->AllocateAtEnd();
  for (uint64_t done = 0; done < built.pages;) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kBatchPages, built.pages - done));
    ISAM_RETURN_IF_ERROR(
        file_->cache->WriteThrough(built.first + done, pages + done * kIndexPageSize, count));
    done += count;
  }
  TreeMeta& m = meta();
  if (built.entries == 0) {
    m = TreeMeta{};
  } else {
    m.root = built.root;
    m.height = built.height;
    m.entries = built.entries;
  }
  return Status::OK();
}

}  // namespace isam
