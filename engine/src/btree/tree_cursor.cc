// Tree: ordered walks.  A cursor remembers (page, index, version); Next()
// trusts the position only while the tree's version is unchanged.
#include <cstring>

#include "btree/index_file_impl.h"
#include "btree/node_format.h"
#include "btree/tree.h"

namespace isam {

void Tree::Place(uint64_t page, const NodeView& v, uint32_t index, Cursor* c) const {
  c->valid = true;
  if (c->key.size() != kl_) c->key.resize(kl_);
  std::memcpy(c->key.data(), v.key(index), kl_);
  c->value = v.value(index);
  c->page = page;
  c->index = index;
  c->version = version_;
}

Status Tree::SettleForward(uint64_t page, uint32_t index, Cursor* c, bool past_current) {
  // The leaf chain cannot be longer than the file; a longer walk means a
  // sibling loop.
  for (uint64_t steps = 0; steps < file_->header.page_count; ++steps) {
    PageRef ref;
    ISAM_RETURN_IF_ERROR(FetchNode(page, 0, &ref));
    NodeView v(ref.data(), kl_);
    if (index < v.count()) {
      // Stepping on from the cursor's key must move up: this catches a
      // sibling pointer that leads back, which would make a walk endless.
      const uint8_t* key = v.key(index);
      if (past_current && CompareKeys(key, c->key.data(), kl_) <= 0) {
        return file_->CorruptPage(page, "key order broken along the leaf chain");
      }
      Place(page, v, index, c);
      return Status::OK();
    }
    page = v.right();
    index = 0;
    if (page == 0) {
      c->valid = false;
      return Status::OK();
    }
  }
  return file_->CorruptPage(page, "leaf chain of key " + std::to_string(k_) + " loops");
}

Status Tree::First(Cursor* c) {
  const TreeMeta& m = meta();
  c->valid = false;
  if (m.root == 0) return Status::OK();
  uint64_t page = m.root;
  for (uint32_t level = m.height - 1; level > 0; --level) {
    PageRef ref;
    ISAM_RETURN_IF_ERROR(FetchNode(page, level, &ref));
    page = NodeView(ref.data(), kl_).value(0);
  }
  return SettleForward(page, 0, c, false);
}

Status Tree::Seek(const uint8_t* key, bool strictly_greater, Cursor* c) {
  if (meta().root == 0) {
    c->valid = false;
    return Status::OK();
  }
  PageRef leaf;
  ISAM_RETURN_IF_ERROR(FindLeaf(key, &leaf));
  const uint64_t page = leaf.page();
  const NodeView v(leaf.data(), kl_);
  const uint32_t i = v.LowerBound(key, strictly_greater);
  // `key` may be c->key itself: it is not read after this point.
  if (i < v.count()) {
    // The common case: the entry is in the leaf already pinned.
    Place(page, v, i, c);
    return Status::OK();
  }
  leaf.Reset();
  return SettleForward(page, i, c, false);
}

Status Tree::Next(Cursor* c) {
  if (!c->valid) return Status::OK();
  if (c->key.size() != kl_) {
    c->valid = false;
    return Status::Error(ISAM_BAD_ARGUMENT, "cursor of another key");
  }
  if (c->version == version_ && c->page != 0) {
    return SettleForward(c->page, c->index + 1, c, true);
  }
  return Seek(c->key.data(), true, c);
}

}  // namespace isam
