// Tree: ordered walks.  A cursor remembers (page, index, version); Next()
// trusts the position only while the tree's version is unchanged.  Leaves
// have no sibling links: past a leaf's end, the walk finds the next leaf
// through the parents, one descent per leaf.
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
  c->has_following = index + 1 < v.count();
  if (c->has_following) c->following = v.value(index + 1);
}

Status Tree::LeafAfter(const uint8_t* x, uint64_t* next, uint8_t* bound) {
  const TreeMeta& m = meta();
  *next = 0;
  // The deepest entry to the right of the path x takes: the subtree after
  // the one holding x's leaf.
  uint64_t page = m.root;
  uint64_t after = 0;
  uint32_t after_level = 0;
  for (uint32_t level = m.height - 1; level > 0; --level) {
    PageRef ref;
    ISAM_RETURN_IF_ERROR(FetchNode(page, level, &ref));
    NodeView v(ref.data(), kl_);
    const uint32_t ci = x == nullptr ? 0 : v.ChildFor(x);
    if (ci + 1 < v.count()) {
      after = v.value(ci + 1);
      after_level = level - 1;
      std::memcpy(bound, v.key(ci + 1), kl_);
    }
    page = v.value(ci);
  }
  if (after == 0) return Status::OK();
  // Its leftmost leaf.
  page = after;
  for (uint32_t level = after_level; level > 0; --level) {
    PageRef ref;
    ISAM_RETURN_IF_ERROR(FetchNode(page, level, &ref));
    page = NodeView(ref.data(), kl_).value(0);
  }
  *next = page;
  return Status::OK();
}

Status Tree::SettleForward(uint64_t page, uint32_t index, const uint8_t* routes, Cursor* c,
                           bool past_current) {
  const uint8_t* x = nullptr;
  if (routes != nullptr) {
    std::memcpy(walk_key_.data(), routes, kl_);
    x = walk_key_.data();
  }
  // Each step moves to a leaf further right, so a walk longer than the
  // file has pages means a damaged tree.
  for (uint64_t steps = 0; steps < file_->header.page_count; ++steps) {
    {
      PageRef ref;
      ISAM_RETURN_IF_ERROR(FetchNode(page, 0, &ref));
      NodeView v(ref.data(), kl_);
      if (index < v.count()) {
        // Stepping on from the cursor's key must move up: this catches a
        // damaged parent that leads back, which would make a walk endless.
        const uint8_t* key = v.key(index);
        if (past_current && CompareKeys(key, c->key.data(), kl_) <= 0) {
          return file_->CorruptPage(page, "key order broken from leaf to leaf");
        }
        Place(page, v, index, c);
        return Status::OK();
      }
      // Past this leaf: its last key routes to it as well as any.
      if (v.count() > 0) {
        std::memcpy(walk_key_.data(), v.key(v.count() - 1), kl_);
        x = walk_key_.data();
      }
    }
    ISAM_RETURN_IF_ERROR(LeafAfter(x, &page, walk_bound_.data()));
    if (page == 0) {
      c->valid = false;
      return Status::OK();
    }
    std::memcpy(walk_key_.data(), walk_bound_.data(), kl_);
    x = walk_key_.data();
    index = 0;
  }
  return file_->CorruptPage(page, "leaves of key " + std::to_string(k_) + " loop");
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
  return SettleForward(page, 0, nullptr, c, false);
}

Status Tree::Seek(const uint8_t* key, bool strictly_greater, Cursor* c) {
  if (meta().root == 0) {
    c->valid = false;
    return Status::OK();
  }
  PageRef leaf;
  ISAM_RETURN_IF_ERROR(FindLeaf(key, &leaf));
  return SeekInLeaf(key, strictly_greater, &leaf, c);
}

Status Tree::SeekNear(const uint8_t* key, bool strictly_greater, Cursor* c) {
  if (meta().root == 0) {
    c->valid = false;
    return Status::OK();
  }
  PageRef leaf;
  // The hinted leaf holds keys up to its last, so a key within its range
  // is the one a descent would reach (see HintHolds); past its last entry
  // the walk goes on through the parents as after any descent.
  if (!HintHolds(key, &leaf)) ISAM_RETURN_IF_ERROR(FindLeaf(key, &leaf));
  return SeekInLeaf(key, strictly_greater, &leaf, c);
}

Status Tree::SeekInLeaf(const uint8_t* key, bool strictly_greater, PageRef* leaf, Cursor* c) {
  const uint64_t page = leaf->page();
  const NodeView v(leaf->data(), kl_);
  const uint32_t i = v.LowerBound(key, strictly_greater);
  if (i < v.count()) {
    // The common case: the entry is in the leaf already pinned.  `key` may
    // be c->key itself: it is not read after this point.
    Place(page, v, i, c);
    return Status::OK();
  }
  leaf->Reset();
  // SettleForward copies `key` before it writes c.
  return SettleForward(page, i, key, c, false);
}

Status Tree::Next(Cursor* c) {
  if (!c->valid) return Status::OK();
  if (c->key.size() != kl_) {
    c->valid = false;
    return Status::Error(ISAM_BAD_ARGUMENT, "cursor of another key");
  }
  if (c->version == version_ && c->page != 0) {
    return SettleForward(c->page, c->index + 1, c->key.data(), c, true);
  }
  return Seek(c->key.data(), true, c);
}

}  // namespace isam
