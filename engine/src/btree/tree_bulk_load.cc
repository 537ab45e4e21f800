// Tree: bottom-up build from sorted entries.  Leaves are packed full, then
// each internal level over the one below, every page written once, in page
// order, straight to the file in batches.
#include <algorithm>
#include <cstring>
#include <vector>

#include "btree/index_file_impl.h"
#include "btree/node_format.h"
#include "btree/tree.h"

namespace isam {
namespace {

constexpr size_t kBatchPages = 256;  // 1 MiB writes

// Collects finished pages and writes them in runs of consecutive numbers.
class PageWriter {
 public:
  explicit PageWriter(IndexFile::Impl* file) : file_(file), buf_(kBatchPages * kIndexPageSize) {}
  // The next page to fill, numbered `*page`; zeroed.
  uint8_t* Next(uint64_t* page) {
    *page = file_->AllocatePage();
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

}  // namespace

Status Tree::BulkLoad(uint64_t n,
                      const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get) {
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

  // Level 0: the leaves.  Each leaf's first key and page go to `keys` and
  // `children` for the level above.
  std::vector<uint8_t> keys;
  std::vector<uint64_t> children;
  keys.reserve((n / cap_ + 1) * kl_);
  children.reserve(n / cap_ + 1);
  std::vector<uint8_t> prev(kl_);
  PageWriter out(file_);
  {
    uint64_t done = 0;
    while (done < n) {
      uint64_t page;
      uint8_t* p = out.Next(&page);
      NodeWriter w(p, kl_);
      w.Init(kLeafPage, k_, 0);
      uint32_t fill = static_cast<uint32_t>(std::min<uint64_t>(cap_, n - done));
      for (uint32_t j = 0; j < fill; ++j) {
        uint8_t* e = w.mutable_entry(j);
        uint64_t v = 0;
        get(done + j, e, &v);
        PutU64(e + kl_, v);
        if ((done + j > 0) && CompareKeys(prev.data(), e, kl_) >= 0) {
          // Write what was allocated so every counted page exists.
          out.Drain().IgnoreError();
          return Status::Error(ISAM_BAD_ARGUMENT, "bulk load keys not strictly ascending");
        }
        std::memcpy(prev.data(), e, kl_);
      }
      w.set_count(fill);
      done += fill;
      // Leaves take consecutive page numbers, so the next one is page + 1.
      w.set_right(done < n ? page + 1 : 0);
      keys.insert(keys.end(), w.key(0), w.key(0) + kl_);
      children.push_back(page);
      if (out.full()) {
        Status st = out.Drain();
        if (!st.ok()) return st;
      }
    }
  }

  // Internal levels until one page holds them all.
  uint32_t level = 0;
  while (children.size() > 1) {
    ++level;
    if (level >= kMaxTreeHeight) return file_->CorruptPage(0, "bulk load too high");
    std::vector<uint8_t> up_keys;
    std::vector<uint64_t> up_children;
    for (size_t done = 0; done < children.size();) {
      uint64_t page;
      uint8_t* p = out.Next(&page);
      NodeWriter w(p, kl_);
      w.Init(kInternalPage, k_, static_cast<uint16_t>(level));
      uint32_t fill = static_cast<uint32_t>(std::min<size_t>(cap_, children.size() - done));
      for (uint32_t j = 0; j < fill; ++j) {
        uint8_t* e = w.mutable_entry(j);
        std::memcpy(e, keys.data() + (done + j) * kl_, kl_);
        PutU64(e + kl_, children[done + j]);
      }
      w.set_count(fill);
      done += fill;
      up_keys.insert(up_keys.end(), w.key(0), w.key(0) + kl_);
      up_children.push_back(page);
      if (out.full()) {
        Status st = out.Drain();
        if (!st.ok()) return st;
      }
    }
    keys.swap(up_keys);
    children.swap(up_children);
  }
  Status st = out.Drain();
  if (!st.ok()) return st;
  m.root = children[0];
  m.height = level + 1;
  m.entries = n;
  return Status::OK();
}

}  // namespace isam
