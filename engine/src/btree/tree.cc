// Tree: lookups and changes of single entries, with splits.
#include "btree/tree.h"

#include <cstring>

#include "btree/index_file_impl.h"
#include "btree/node_format.h"

namespace isam {

Tree::Tree(IndexFile::Impl* file, uint8_t key_index, uint16_t key_length)
    : file_(file), k_(key_index), kl_(0), cap_(0), version_(0) {
  Reinit(key_length);
}

void Tree::Reinit(uint16_t key_length) {
  kl_ = key_length;
  cap_ = NodeCapacity(key_length);
  version_ = file_->NextVersion();
  sep_.assign(kl_, 0);
  scratch_.assign(size_t{kl_} + 8, 0);
}

TreeMeta& Tree::meta() { return file_->header.trees[k_]; }
const TreeMeta& Tree::meta() const { return file_->header.trees[k_]; }
uint64_t Tree::entry_count() const { return meta().entries; }

Status Tree::FetchNode(uint64_t page, uint32_t level, PageRef* out) {
  if (page == 0 || page >= file_->header.page_count) {
    return file_->CorruptPage(page, "page number out of range in key " + std::to_string(k_));
  }
  ISAM_RETURN_IF_ERROR(file_->cache->Fetch(page, out));
  NodeView v(out->data(), kl_);
  const char* bad = nullptr;
  if (v.type() != (level == 0 ? kLeafPage : kInternalPage)) {
    bad = "wrong page type";
  } else if (v.key_index() != k_) {
    bad = "page of another key";
  } else if (v.level() != level) {
    bad = "wrong level";
  } else if (v.stored_key_length() != kl_) {
    bad = "wrong key length";
  } else if (v.count() > cap_ || (level > 0 && v.count() == 0)) {
    bad = "impossible entry count";
  } else if (v.right() >= file_->header.page_count) {
    bad = "right sibling out of range";
  }
  if (bad != nullptr) {
    out->Reset();
    return file_->CorruptPage(page, bad);
  }
  return Status::OK();
}

Status Tree::FindLeaf(const uint8_t* key, PageRef* leaf) {
  const TreeMeta& m = meta();
  uint64_t page = m.root;
  for (uint32_t level = m.height - 1; level > 0; --level) {
    ISAM_RETURN_IF_ERROR(FetchNode(page, level, leaf));
    NodeView v(leaf->data(), kl_);
    page = v.value(v.ChildFor(key));
  }
  return FetchNode(page, 0, leaf);
}

Status Tree::Get(const uint8_t* key, uint64_t* value) {
  if (meta().root == 0) return Status::NoRecord();
  PageRef leaf;
  ISAM_RETURN_IF_ERROR(FindLeaf(key, &leaf));
  NodeView v(leaf.data(), kl_);
  uint32_t i = v.LowerBound(key, false);
  if (i < v.count() && std::memcmp(v.key(i), key, kl_) == 0) {
    *value = v.value(i);
    return Status::OK();
  }
  return Status::NoRecord();
}

Status Tree::Update(const uint8_t* key, uint64_t value) {
  if (meta().root == 0) return Status::NoRecord();
  PageRef leaf;
  ISAM_RETURN_IF_ERROR(FindLeaf(key, &leaf));
  NodeView v(leaf.data(), kl_);
  uint32_t i = v.LowerBound(key, false);
  if (i >= v.count() || std::memcmp(v.key(i), key, kl_) != 0) return Status::NoRecord();
  ISAM_RETURN_IF_ERROR(file_->MarkDirty());
  NodeWriter(leaf.mutable_data(), kl_).set_value(i, value);
  return Status::OK();
}

Status Tree::Erase(const uint8_t* key) {
  if (meta().root == 0) return Status::NoRecord();
  PageRef leaf;
  ISAM_RETURN_IF_ERROR(FindLeaf(key, &leaf));
  NodeView v(leaf.data(), kl_);
  uint32_t i = v.LowerBound(key, false);
  if (i >= v.count() || std::memcmp(v.key(i), key, kl_) != 0) return Status::NoRecord();
  ISAM_RETURN_IF_ERROR(file_->MarkDirty());
  NodeWriter(leaf.mutable_data(), kl_).RemoveAt(i);
  --meta().entries;
  version_ = file_->NextVersion();
  return Status::OK();
}

namespace {

// Splits full page `left` (n == capacity entries) while inserting (key, v)
// at `pos`: the upper part moves to the empty page `right`.  Normally the
// n + 1 entries are shared half and half; an insert past the last entry of
// the rightmost page keeps `left` full and starts `right` with the new
// entry alone, so ascending inserts fill pages.
void SplitInsert(NodeWriter& left, NodeWriter& right, uint32_t pos, const uint8_t* key, uint64_t v,
                 bool rightmost, uint32_t key_length) {
  const uint32_t n = left.count();
  const size_t es = size_t{key_length} + 8;
  const uint32_t m = (rightmost && pos == n) ? n : (n + 1) / 2;  // entries left keeps
  if (pos < m) {
    std::memcpy(right.mutable_entry(0), left.mutable_entry(m - 1), (n - m + 1) * es);
    right.set_count(n - m + 1);
    left.set_count(m - 1);
    left.InsertAt(pos, key, v);
  } else {
    std::memcpy(right.mutable_entry(0), left.mutable_entry(m), (n - m) * es);
    right.set_count(n - m);
    left.set_count(m);
    right.InsertAt(pos - m, key, v);
  }
}

}  // namespace

Status Tree::Insert(const uint8_t* key, uint64_t value) {
  TreeMeta& m = meta();
  if (m.root == 0) {
    ISAM_RETURN_IF_ERROR(file_->MarkDirty());
    uint64_t page = file_->AllocatePage();
    PageRef ref;
    Status st = file_->cache->Create(page, &ref);
    if (!st.ok()) {
      --file_->header.page_count;
      return st;
    }
    NodeWriter w(ref.mutable_data(), kl_);
    w.Init(kLeafPage, k_, 0);
    w.InsertAt(0, key, value);
    m.root = page;
    m.height = 1;
    m.entries = 1;
    version_ = file_->NextVersion();
    return Status::OK();
  }

  // Descend, remembering the path and whether it is the rightmost one.
  struct Step {
    uint64_t page;
    uint32_t index;
    bool rightmost;
  };
  Step path[kMaxTreeHeight];
  uint64_t page = m.root;
  bool rightmost = true;
  PageRef ref;
  for (uint32_t level = m.height - 1; level > 0; --level) {
    ISAM_RETURN_IF_ERROR(FetchNode(page, level, &ref));
    NodeView v(ref.data(), kl_);
    uint32_t ci = v.ChildFor(key);
    path[level] = {page, ci, rightmost};
    rightmost = rightmost && ci + 1 == v.count();
    page = v.value(ci);
  }
  ISAM_RETURN_IF_ERROR(FetchNode(page, 0, &ref));
  NodeView leaf(ref.data(), kl_);
  uint32_t pos = leaf.LowerBound(key, false);
  if (pos < leaf.count() && std::memcmp(leaf.key(pos), key, kl_) == 0) {
    return Status::Error(ISAM_DUPLICATE_KEY);
  }
  ISAM_RETURN_IF_ERROR(file_->MarkDirty());
  if (leaf.count() < cap_) {
    NodeWriter(ref.mutable_data(), kl_).InsertAt(pos, key, value);
    ++m.entries;
    version_ = file_->NextVersion();
    return Status::OK();
  }

  // Split the leaf.
  uint64_t right_page = file_->AllocatePage();
  PageRef rref;
  Status st = file_->cache->Create(right_page, &rref);
  if (!st.ok()) {
    --file_->header.page_count;
    return st;
  }
  {
    NodeWriter left(ref.mutable_data(), kl_);
    NodeWriter right(rref.mutable_data(), kl_);
    right.Init(kLeafPage, k_, 0);
    SplitInsert(left, right, pos, key, value, rightmost && left.right() == 0, kl_);
    right.set_right(left.right());
    left.set_right(right_page);
    std::memcpy(sep_.data(), right.key(0), kl_);
  }
  ref.Reset();
  rref.Reset();
  ++m.entries;
  version_ = file_->NextVersion();

  // Carry the separator up.
  uint64_t child = right_page;
  for (uint32_t level = 1; level < m.height; ++level) {
    bool split = false;
    uint64_t split_page = 0;
    ISAM_RETURN_IF_ERROR(InsertInternal(path[level].page, level, path[level].index + 1,
                                        path[level].rightmost, child, &split, &split_page));
    if (!split) return Status::OK();
    child = split_page;
  }

  // The root split: a new root over the old one and its new sibling.
  if (m.height >= kMaxTreeHeight) return file_->CorruptPage(m.root, "tree too high");
  uint64_t old_root = m.root;
  PageRef oref;
  ISAM_RETURN_IF_ERROR(FetchNode(old_root, m.height - 1, &oref));
  uint64_t root = file_->AllocatePage();
  PageRef nref;
  st = file_->cache->Create(root, &nref);
  if (!st.ok()) {
    --file_->header.page_count;
    return st;
  }
  NodeWriter r(nref.mutable_data(), kl_);
  r.Init(kInternalPage, k_, static_cast<uint16_t>(m.height));
  r.InsertAt(0, NodeView(oref.data(), kl_).key(0), old_root);
  r.InsertAt(1, sep_.data(), child);
  m.root = root;
  ++m.height;
  return Status::OK();
}

Status Tree::InsertInternal(uint64_t page, uint32_t level, uint32_t index, bool rightmost,
                            uint64_t child, bool* split, uint64_t* split_page) {
  PageRef ref;
  ISAM_RETURN_IF_ERROR(FetchNode(page, level, &ref));
  if (index > NodeView(ref.data(), kl_).count()) return file_->CorruptPage(page, "path moved");
  NodeWriter w(ref.mutable_data(), kl_);
  // sep_ is read before it is overwritten with the new separator below.
  std::memcpy(scratch_.data(), sep_.data(), kl_);
  if (w.count() < cap_) {
    w.InsertAt(index, scratch_.data(), child);
    *split = false;
    return Status::OK();
  }
  uint64_t right_page = file_->AllocatePage();
  PageRef rref;
  Status st = file_->cache->Create(right_page, &rref);
  if (!st.ok()) {
    --file_->header.page_count;
    return st;
  }
  NodeWriter right(rref.mutable_data(), kl_);
  right.Init(kInternalPage, k_, static_cast<uint16_t>(level));
  SplitInsert(w, right, index, scratch_.data(), child, rightmost, kl_);
  std::memcpy(sep_.data(), right.key(0), kl_);
  *split = true;
  *split_page = right_page;
  return Status::OK();
}

}  // namespace isam
