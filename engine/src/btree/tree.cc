// Tree: lookups and changes of single entries, with splits.
#include "btree/tree.h"

#include <endian.h>

#include <cstring>

#include "btree/index_file_impl.h"
#include "btree/node_format.h"

namespace isam {

namespace {

// Unpins refs[0 .. n) when it goes out of scope: the pinned path of one
// tree operation, held in the tree's reused PageRefs.
struct PathPins {
  PageRef* refs;
  uint32_t n;
  ~PathPins() {
    for (uint32_t i = 0; i < n; ++i) refs[i].Reset();
  }
};

}  // namespace

Tree::Tree(IndexFile::Impl* file, uint8_t key_index, uint16_t key_length)
    : file_(file), k_(key_index), kl_(0), cap_(0), version_(0), hint_(0) {
  Reinit(key_length);
}

void Tree::Reinit(uint16_t key_length) {
  kl_ = key_length;
  cap_ = NodeCapacity(key_length);
  version_ = file_->NextVersion();
  hint_ = 0;
  hint_last_ = false;
  sep_.assign(kl_, 0);
  scratch_.assign(size_t{kl_} + 8, 0);
  last_insert_.assign(kl_, 0);
  has_last_insert_ = false;
  walk_key_.assign(kl_, 0);
  walk_bound_.assign(kl_, 0);
  share_.assign((size_t{cap_} * 2 + 1) * (size_t{kl_} + 8), 0);
}

void Tree::ForgetPages() {
  hint_ = 0;
  hint_last_ = false;
  version_ = file_->NextVersion();
}

TreeMeta& Tree::meta() { return file_->header.trees[k_]; }
const TreeMeta& Tree::meta() const { return file_->header.trees[k_]; }
uint64_t Tree::entry_count() const { return meta().entries; }

namespace {

// What is wrong with a page that failed FetchNode's combined check, in
// the order the checks are documented.  Out of line: it only words a
// failure.
[[gnu::noinline, gnu::cold]] const char* NodeProblem(const NodeView& v, uint32_t level,
                                                     uint8_t key_index, uint16_t key_length) {
  if (v.type() != (level == 0 ? kLeafPage : kInternalPage)) return "wrong page type";
  if (v.key_index() != key_index) return "page of another key";
  if (v.level() != level) return "wrong level";
  if (v.stored_key_length() != key_length) return "wrong key length";
  return "impossible entry count";  // above the capacity, or an empty internal page
}

}  // namespace

Status Tree::FetchNode(uint64_t page, uint32_t level, PageRef* out) {
  const uint64_t page_count = file_->header.page_count;
  if (page == 0 || page >= page_count) [[unlikely]] {
    return file_->CorruptPage(page, "page number out of range in key " + std::to_string(k_));
  }
  ISAM_RETURN_IF_ERROR(file_->cache->Fetch(page, out));
  // Bytes 4..11 hold type, key number, level, count and key length: all but
  // the count must be what this tree expects at `level`, so one masked
  // compare of the eight bytes does those four checks at once.
  const uint8_t* d = out->data();
  uint64_t fields;
  std::memcpy(&fields, d + 4, sizeof fields);
  fields = le64toh(fields);
  const uint64_t expected = uint64_t{level == 0 ? kLeafPage : kInternalPage} | uint64_t{k_} << 8 |
                            uint64_t{level} << 16 | uint64_t{kl_} << 48;
  const uint32_t count = static_cast<uint32_t>(fields >> 32) & 0xffff;
  constexpr uint64_t kCountBits = uint64_t{0xffff} << 32;
  if (level <= 0xffff && (fields & ~kCountBits) == expected && count <= cap_ &&
      (level == 0 || count != 0)) [[likely]] {
    return Status::OK();
  }
  const char* bad = NodeProblem(NodeView(d, kl_), level, k_, kl_);
  out->Reset();
  return file_->CorruptPage(page, bad);
}

bool Tree::HintHolds(const uint8_t* key, PageRef* leaf) {
  if (hint_ == 0) return false;
  if (!FetchNode(hint_, 0, leaf).ok()) {
    // Let the full descent meet (and report) whatever is wrong.
    hint_ = 0;
    return false;
  }
  NodeView v(leaf->data(), kl_);
  const uint32_t n = v.count();
  if (n != 0 && CompareKeys(key, v.key(0), kl_) >= 0 &&
      (hint_last_ || CompareKeys(key, v.key(n - 1), kl_) <= 0)) {
    return true;
  }
  leaf->Reset();
  return false;
}

Status Tree::FindLeaf(const uint8_t* key, PageRef* leaf) {
  // Searches do not try the hint (for random keys it misses and costs more
  // than it saves) but leave it for an Insert that follows, as the table's
  // Get-then-Insert of a unique key does.
  const TreeMeta& m = meta();
  uint64_t page = m.root;
  bool last = true;
  for (uint32_t level = m.height - 1; level > 0; --level) {
    ISAM_RETURN_IF_ERROR(FetchNode(page, level, leaf));
    NodeView v(leaf->data(), kl_);
    const uint32_t ci = v.ChildFor(key);
    last = last && ci + 1 == v.count();
    page = v.value(ci);
  }
  ISAM_RETURN_IF_ERROR(FetchNode(page, 0, leaf));
  hint_ = page;
  hint_last_ = last;
  return Status::OK();
}

Status Tree::FindEntry(const uint8_t* key, PageRef* leaf, uint32_t* index) {
  if (meta().root == 0) return Status::NoRecord();
  ISAM_RETURN_IF_ERROR(FindLeaf(key, leaf));
  NodeView v(leaf->data(), kl_);
  const uint32_t i = v.LowerBound(key, false);
  if (i >= v.count() || std::memcmp(v.key(i), key, kl_) != 0) return Status::NoRecord();
  *index = i;
  return Status::OK();
}

Status Tree::Get(const uint8_t* key, uint64_t* value) {
  PageRef leaf;
  uint32_t i;
  ISAM_RETURN_IF_ERROR(FindEntry(key, &leaf, &i));
  *value = NodeView(leaf.data(), kl_).value(i);
  return Status::OK();
}

Status Tree::CopyForWrite(PageRef* ref) {
  const uint64_t page = ref->page();
  if (file_->writable(page)) return Status::OK();
  const uint64_t copy = file_->AllocatePage();
  // Nothing reads the old page again (cursors re-seek once the version
  // moves), so its frame becomes the copy's where the cache allows.
  if (!file_->cache->Move(ref, copy)) {
    PageRef fresh;
    Status st = file_->cache->Create(copy, &fresh);
    if (!st.ok()) {
      file_->GiveBack(copy);
      return st;
    }
    std::memcpy(fresh.mutable_data(), ref->data(), kIndexPageSize);
    *ref = std::move(fresh);
  }
  file_->Release(page);
  if (hint_ == page) hint_ = copy;
  version_ = file_->NextVersion();
  return Status::OK();
}

Status Tree::MakeWritable(uint32_t h, PageRef* path, const uint32_t* child_index) {
  TreeMeta& m = meta();
  for (uint32_t level = h; level-- > 0;) {
    if (file_->writable(path[level].page())) continue;
    // The pages copied so far stand: the tree reads the same through them.
    ISAM_RETURN_IF_ERROR(CopyForWrite(&path[level]));
    const uint64_t copy = path[level].page();
    if (level + 1 == h) {
      m.root = copy;
    } else {
      NodeWriter(path[level + 1].mutable_data(), kl_).set_value(child_index[level + 1], copy);
    }
  }
  return Status::OK();
}

Status Tree::DescendPinned(const uint8_t* key, uint32_t h, PageRef* path, uint32_t* child_index,
                           bool* rightmost) {
  uint64_t page = meta().root;
  bool right_so_far = true;
  for (uint32_t level = h - 1;; --level) {
    ISAM_RETURN_IF_ERROR(FetchNode(page, level, &path[level]));
    if (level == 0) break;
    NodeView v(path[level].data(), kl_);
    child_index[level] = v.ChildFor(key);
    right_so_far = right_so_far && child_index[level] + 1 == v.count();
    page = v.value(child_index[level]);
  }
  *rightmost = right_so_far;
  return Status::OK();
}

Status Tree::WritableLeaf(const uint8_t* key, PageRef* leaf) {
  ISAM_RETURN_IF_ERROR(FindLeaf(key, leaf));
  if (file_->writable(leaf->page())) return Status::OK();
  leaf->Reset();
  const uint32_t h = meta().height;
  PageRef* const path = path_refs_;
  const PathPins unpin{path, h};
  uint32_t child_index[kMaxTreeHeight];
  bool rightmost;
  ISAM_RETURN_IF_ERROR(DescendPinned(key, h, path, child_index, &rightmost));
  ISAM_RETURN_IF_ERROR(MakeWritable(h, path, child_index));
  *leaf = std::move(path[0]);
  hint_ = leaf->page();
  return Status::OK();
}

Status Tree::Update(const uint8_t* key, uint64_t value) {
  // One descent with the path pinned: a leaf the last checkpoint uses is
  // copied along with its path without a second descent to find them.
  const TreeMeta& m = meta();
  if (m.root == 0) return Status::NoRecord();
  const uint32_t h = m.height;
  PageRef* const path = path_refs_;
  const PathPins unpin{path, h};
  uint32_t child_index[kMaxTreeHeight];
  bool last;
  ISAM_RETURN_IF_ERROR(DescendPinned(key, h, path, child_index, &last));
  const uint64_t page = path[0].page();
  hint_ = page;
  hint_last_ = last;
  uint32_t i;
  {
    const NodeView leaf(path[0].data(), kl_);
    i = leaf.LowerBound(key, false);
    if (i >= leaf.count() || std::memcmp(leaf.key(i), key, kl_) != 0) return Status::NoRecord();
  }
  ISAM_RETURN_IF_ERROR(file_->MarkDirty());
  // Copying moves no entry: i stays the entry's index in the copy.
  if (!file_->writable(page)) ISAM_RETURN_IF_ERROR(MakeWritable(h, path, child_index));
  hint_ = path[0].page();
  NodeWriter(path[0].mutable_data(), kl_).set_value(i, value);
  return Status::OK();
}

Status Tree::Erase(const uint8_t* key) {
  PageRef leaf;
  uint32_t i;
  ISAM_RETURN_IF_ERROR(FindEntry(key, &leaf, &i));
  ISAM_RETURN_IF_ERROR(file_->MarkDirty());
  if (!file_->writable(leaf.page())) ISAM_RETURN_IF_ERROR(WritableLeaf(key, &leaf));
  NodeWriter(leaf.mutable_data(), kl_).RemoveAt(i);
  --meta().entries;
  version_ = file_->NextVersion();
  if (meta().height > 1 && NodeView(leaf.data(), kl_).count() < cap_ / 4) {
    leaf.Reset();
    MergeUnderfull(key);
  }
  return Status::OK();
}

void Tree::MergeUnderfull(const uint8_t* key) {
  TreeMeta& m = meta();
  const uint32_t h = m.height;
  PageRef* const path = path_refs_;
  const PathPins unpin{path, h};
  uint32_t child_index[kMaxTreeHeight];
  bool rightmost;
  if (!DescendPinned(key, h, path, child_index, &rightmost).ok()) return;
  const uint32_t ci = child_index[1];
  const uint32_t children = NodeView(path[1].data(), kl_).count();
  if (children < 2) return;
  // The neighbour before it first (deletes that sweep a key range upwards
  // have thinned that one already), else the one after it.
  const uint32_t n = NodeView(path[0].data(), kl_).count();
  bool take_right = false;
  uint64_t other_page = 0;
  PageRef other;
  for (const bool right : {false, true}) {
    if (right ? ci + 1 >= children : ci == 0) continue;
    const uint64_t page = NodeView(path[1].data(), kl_).value(right ? ci + 1 : ci - 1);
    if (!FetchNode(page, 0, &other).ok()) return;
    if (n + NodeView(other.data(), kl_).count() <= cap_ / 4 * 3) {
      take_right = right;
      other_page = page;
      break;
    }
    other.Reset();
  }
  if (other_page == 0) return;
  const uint32_t o = NodeView(other.data(), kl_).count();
  // Only this leaf and its parent change: the neighbour is read, then freed.
  if (!MakeWritable(h, path, child_index).ok()) return;
  const size_t es = size_t{kl_} + 8;
  NodeWriter leaf(path[0].mutable_data(), kl_);
  const uint8_t* from = NodeView(other.data(), kl_).entry(0);
  if (take_right) {
    std::memcpy(leaf.mutable_entry(n), from, o * es);
  } else {
    std::memmove(leaf.mutable_entry(o), leaf.mutable_entry(0), n * es);
    std::memcpy(leaf.mutable_entry(0), from, o * es);
  }
  leaf.set_count(n + o);
  other.Reset();
  NodeWriter parent(path[1].mutable_data(), kl_);
  if (take_right) {
    parent.RemoveAt(ci + 1);
  } else {
    // The merged leaf takes the neighbour's place, whose key bounds it.
    parent.set_value(ci - 1, path[0].page());
    parent.RemoveAt(ci);
  }
  file_->Release(other_page);
  hint_ = path[0].page();
  hint_last_ = false;
  if (h == 2 && parent.count() == 1) {
    const uint64_t old_root = path[1].page();
    path[1].Reset();
    m.root = path[0].page();
    m.height = 1;
    file_->Release(old_root);
  }
  version_ = file_->NextVersion();
}

namespace {

// Splits full page `left` (n == capacity entries) while inserting (key, v)
// at `pos`: the upper part moves to the empty page `right`.  Normally the
// n + 1 entries are shared half and half; an insert past the last entry of
// the rightmost page keeps `left` full and starts `right` with the new
// entry alone, so ascending inserts fill pages.  An insert that follows
// the one before it (`follows`: entry pos - 1 is the key inserted last)
// splits where it goes instead: `left` keeps what is before it and takes
// it as its last entry, or, at the end of `left`, stays full and `right`
// starts with it, so ascending inserts at a place inside the tree (the
// next records of one group of many) fill pages too, rather than leaving
// a half-full page behind at every split there.
void SplitInsert(NodeWriter& left, NodeWriter& right, uint32_t pos, const uint8_t* key, uint64_t v,
                 bool rightmost, bool follows, uint32_t key_length) {
  const uint32_t n = left.count();
  const size_t es = size_t{key_length} + 8;
  uint32_t m = (n + 1) / 2;  // entries left keeps
  if (pos == n && (rightmost || follows)) {
    m = n;
  } else if (follows) {
    m = pos + 1;
  }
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

bool Tree::ShareWithNeighbour(PageRef* path, const uint32_t* child_index, uint32_t pos,
                              const uint8_t* key, uint64_t value) {
  const uint32_t ci = child_index[1];
  const uint32_t children = NodeView(path[1].data(), kl_).count();
  // The neighbour with the most room, the one before first on a tie.
  PageRef other;
  bool before = false;
  uint32_t best = 0;
  for (const bool left : {true, false}) {
    if (left ? ci == 0 : ci + 1 >= children) continue;
    PageRef ref;
    if (!FetchNode(NodeView(path[1].data(), kl_).value(left ? ci - 1 : ci + 1), 0, &ref).ok()) {
      continue;
    }
    const uint32_t count = NodeView(ref.data(), kl_).count();
    if (cap_ - count > best) {
      best = cap_ - count;
      before = left;
      other = std::move(ref);
    }
  }
  if (best < ShareRoom(cap_)) return false;
  const uint32_t oi = before ? ci - 1 : ci + 1;  // the neighbour's entry in the parent
  if (!CopyForWrite(&other).ok()) return false;
  // From here on nothing can fail.
  NodeWriter parent(path[1].mutable_data(), kl_);
  parent.set_value(oi, other.page());
  NodeWriter leaf(path[0].mutable_data(), kl_);
  NodeWriter nb(other.mutable_data(), kl_);
  NodeWriter& low = before ? nb : leaf;
  NodeWriter& high = before ? leaf : nb;
  // The entries of both pages in key order with the new one in its place,
  // then shared half and half, the lower half to the page before.
  const size_t es = size_t{kl_} + 8;
  const uint32_t n = leaf.count();
  const uint32_t o = nb.count();
  uint8_t* at = share_.data();
  if (before) {
    std::memcpy(at, nb.entry(0), o * es);
    at += o * es;
  }
  std::memcpy(at, leaf.entry(0), pos * es);
  at += pos * es;
  std::memcpy(at, key, kl_);
  PutU64(at + kl_, value);
  at += es;
  std::memcpy(at, leaf.entry(pos), (n - pos) * es);
  at += (n - pos) * es;
  if (!before) std::memcpy(at, nb.entry(0), o * es);
  const uint32_t total = n + o + 1;
  const uint32_t lower = total / 2;
  std::memcpy(low.mutable_entry(0), share_.data(), lower * es);
  low.set_count(lower);
  std::memcpy(high.mutable_entry(0), share_.data() + lower * es, (total - lower) * es);
  high.set_count(total - lower);
  // The higher page's bound in the parent is its new first key; the
  // lower page's stays what it was (every key of both is at or above it).
  std::memcpy(parent.mutable_entry(before ? ci : ci + 1), high.key(0), kl_);
  // The hinted leaf (path[0]) now holds another range; the next insert
  // finds its leaf by a descent.
  hint_ = 0;
  hint_last_ = false;
  ++meta().entries;
  version_ = file_->NextVersion();
  NoteInsert(key);
  return true;
}

Status Tree::Insert(const uint8_t* key, uint64_t value) {
  TreeMeta& m = meta();
  if (m.root == 0) {
    ISAM_RETURN_IF_ERROR(file_->MarkDirty());
    uint64_t page = file_->AllocatePage();
    PageRef ref;
    Status st = file_->cache->Create(page, &ref);
    if (!st.ok()) {
      file_->GiveBack(page);
      return st;
    }
    NodeWriter w(ref.mutable_data(), kl_);
    w.Init(kLeafPage, k_, 0);
    w.InsertAt(0, key, value);
    m.root = page;
    m.height = 1;
    m.entries = 1;
    version_ = file_->NextVersion();
    NoteInsert(key);
    return Status::OK();
  }

  // The leaf of the last search takes the key without a descent when it
  // has room.
  {
    PageRef hinted;
    if (HintHolds(key, &hinted) && NodeView(hinted.data(), kl_).count() < cap_ &&
        file_->writable(hint_)) {
      NodeView v(hinted.data(), kl_);
      uint32_t pos = v.LowerBound(key, false);
      if (pos < v.count() && std::memcmp(v.key(pos), key, kl_) == 0) {
        return Status::Error(ISAM_DUPLICATE_KEY);
      }
      ISAM_RETURN_IF_ERROR(file_->MarkDirty());
      NodeWriter(hinted.mutable_data(), kl_).InsertAt(pos, key, value);
      ++m.entries;
      version_ = file_->NextVersion();
      NoteInsert(key);
      return Status::OK();
    }
  }

  // Descend with the whole path pinned, noting each child index and
  // whether the path so far is the rightmost one.
  const uint32_t h = m.height;
  // Pins live in members reused by every insert (building and tearing down
  // 129 PageRefs per call would cost more than a short insert); the guard
  // unpins whatever this call pinned.
  PageRef* const path = path_refs_;
  PageRef* const fresh = fresh_refs_;
  struct Unpin {
    PageRef* refs;
    PageRef* more;
    uint32_t n;
    ~Unpin() {
      for (uint32_t i = 0; i < n; ++i) {
        refs[i].Reset();
        more[i].Reset();
      }
      more[n].Reset();
    }
  } unpin{path, fresh, h};
  uint32_t child_index[kMaxTreeHeight];
  bool rightmost[kMaxTreeHeight];
  uint64_t page = m.root;
  bool right_so_far = true;
  for (uint32_t level = h - 1;; --level) {
    ISAM_RETURN_IF_ERROR(FetchNode(page, level, &path[level]));
    rightmost[level] = right_so_far;
    if (level == 0) break;
    NodeView v(path[level].data(), kl_);
    uint32_t ci = v.ChildFor(key);
    child_index[level] = ci;
    right_so_far = right_so_far && ci + 1 == v.count();
    page = v.value(ci);
  }
  hint_ = page;
  hint_last_ = right_so_far;
  uint32_t pos;
  {
    NodeView leaf(path[0].data(), kl_);
    pos = leaf.LowerBound(key, false);
    if (pos < leaf.count() && std::memcmp(leaf.key(pos), key, kl_) == 0) {
      return Status::Error(ISAM_DUPLICATE_KEY);
    }
  }
  ISAM_RETURN_IF_ERROR(file_->MarkDirty());
  ISAM_RETURN_IF_ERROR(MakeWritable(h, path, child_index));
  NodeView leaf(path[0].data(), kl_);
  if (leaf.count() < cap_) {
    NodeWriter(path[0].mutable_data(), kl_).InsertAt(pos, key, value);
    ++m.entries;
    version_ = file_->NextVersion();
    NoteInsert(key);
    return Status::OK();
  }

  // Ascending inserts fill pages by splitting where they go (SplitInsert):
  // at the right end, or right after the key inserted last (a run inside
  // the tree).  Any other insert into a full leaf tries its neighbours
  // first.
  const bool follows =
      has_last_insert_ && pos > 0 && std::memcmp(leaf.key(pos - 1), last_insert_.data(), kl_) == 0;
  if (h > 1 && !(rightmost[0] && pos == cap_) && !follows &&
      ShareWithNeighbour(path, child_index, pos, key, value)) {
    return Status::OK();
  }

  // The full pages from the leaf up split; a full root adds a new root.
  // Every new page is made before anything changes, so a failure (a cache
  // eviction that cannot write) leaves the tree as it was.
  uint32_t splits = 1;
  while (splits < h && NodeView(path[splits].data(), kl_).count() == cap_) ++splits;
  const bool new_root = splits == h;
  if (new_root && h >= kMaxTreeHeight) return file_->CorruptPage(m.root, "tree too high");
  const uint32_t needed = splits + (new_root ? 1 : 0);
  uint64_t fresh_page[kMaxTreeHeight + 1];
  for (uint32_t j = 0; j < needed; ++j) {
    fresh_page[j] = file_->AllocatePage();
    Status st = file_->cache->Create(fresh_page[j], &fresh[j]);
    if (!st.ok()) {
      file_->GiveBack(fresh_page[j]);
      for (uint32_t i = j; i-- > 0;) {
        file_->cache->Discard(&fresh[i]);
        file_->GiveBack(fresh_page[i]);
      }
      return st;
    }
  }

  // From here on nothing can fail.
  {
    NodeWriter left(path[0].mutable_data(), kl_);
    NodeWriter right(fresh[0].mutable_data(), kl_);
    right.Init(kLeafPage, k_, 0);
    SplitInsert(left, right, pos, key, value, rightmost[0], follows, kl_);
    std::memcpy(sep_.data(), right.key(0), kl_);
  }
  // The hinted leaf (path[0]) now ends where the new page starts.
  hint_last_ = false;
  uint64_t child = fresh_page[0];
  for (uint32_t level = 1; level < splits; ++level) {
    NodeWriter left(path[level].mutable_data(), kl_);
    NodeWriter right(fresh[level].mutable_data(), kl_);
    right.Init(kInternalPage, k_, static_cast<uint16_t>(level));
    std::memcpy(scratch_.data(), sep_.data(), kl_);
    SplitInsert(left, right, child_index[level] + 1, scratch_.data(), child, rightmost[level],
                false, kl_);
    std::memcpy(sep_.data(), right.key(0), kl_);
    child = fresh_page[level];
  }
  if (new_root) {
    NodeWriter r(fresh[splits].mutable_data(), kl_);
    r.Init(kInternalPage, k_, static_cast<uint16_t>(h));
    r.InsertAt(0, NodeView(path[h - 1].data(), kl_).key(0), m.root);
    r.InsertAt(1, sep_.data(), child);
    m.root = fresh_page[splits];
    ++m.height;
  } else {
    NodeWriter(path[splits].mutable_data(), kl_)
        .InsertAt(child_index[splits] + 1, sep_.data(), child);
  }
  ++m.entries;
  version_ = file_->NextVersion();
  NoteInsert(key);
  return Status::OK();
}

}  // namespace isam
