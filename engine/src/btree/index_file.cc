// IndexFile: page checksums, the dirty/clean protocol, reset, flush, close
// and verify.
#include "btree/index_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "btree/index_file_impl.h"
#include "btree/node_format.h"
#include "io/lock_layout.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace isam {
namespace {

std::atomic<uint64_t> g_versions{0};

}  // namespace

uint32_t PageChecksum(uint64_t page, const uint8_t* data, const uint8_t* pairing_id) {
  uint8_t salt[8];
  PutU64(salt, page);
  uint32_t c = crc32c::Value(data + 4, kIndexPageSize - 4);
  c = crc32c::Extend(c, salt, sizeof salt);
  c = crc32c::Extend(c, pairing_id, kIndexPairingIdLength);
  return crc32c::Mask(c);
}

uint64_t IndexFile::Impl::NextVersion() {
  return g_versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

void IndexFile::Impl::Seal(uint64_t page, uint8_t* data) {
  PutU32(data, PageChecksum(page, data, header.pairing_id));
}

Status IndexFile::Impl::Check(uint64_t page, const uint8_t* data) {
  if (GetU32(data) != PageChecksum(page, data, header.pairing_id)) {
    return CorruptPage(page, "checksum mismatch");
  }
  // A page that checks out is still judged once on its way in, so that
  // lookups, which trust the order of a cached page, cannot give a wrong
  // answer from impossible contents.
  NodeView v(data, 0);
  if (v.type() != kLeafPage && v.type() != kInternalPage) return CorruptPage(page, "unknown type");
  if (v.key_index() >= header.schema.keys.size()) return CorruptPage(page, "no such key");
  const uint32_t kl = header.schema.keys[v.key_index()].length;
  if (v.stored_key_length() != kl) return CorruptPage(page, "wrong key length");
  NodeView n(data, kl);
  if (n.count() > NodeCapacity(kl) || (v.type() == kInternalPage && n.count() == 0)) {
    return CorruptPage(page, "impossible entry count");
  }
  // key(0) of an internal page is not ordered (node_format.h).
  for (uint32_t i = v.type() == kLeafPage ? 1 : 2; i < n.count(); ++i) {
    if (std::memcmp(n.key(i - 1), n.key(i), kl) >= 0) {
      return CorruptPage(page, "keys out of order at entry " + std::to_string(i));
    }
  }
  return Status::OK();
}

Status IndexFile::Impl::WriteHeader() {
  std::vector<uint8_t> page(kIndexPageSize);
  header.Encode(page.data());
  return file->Write(0, page.data(), kIndexPageSize);
}

Status IndexFile::Impl::MarkDirtySlow() {
  if (closed) return Status::Error(ISAM_NOT_OPEN, path + " is closed");
  if (options.read_only && !hold_changes)
    return Status::Error(ISAM_ACCESS_DENIED, path + " opened read-only");
  // One change makes at most a few pages (its path and a split's), so the
  // bound is passed by at most one change's pages.
  if (hold_changes && pages_made >= hold_limit)
    return Status::Error(ISAM_NO_MEMORY, path + ": more than " + std::to_string(hold_limit) +
                                             " changed pages to hold in memory");
  changed = true;
  return Status::OK();
}

Status IndexFile::Impl::DropCheckpoint() {
  if (options.read_only) return Status::Error(ISAM_ACCESS_DENIED, path + " opened read-only");
  if (closed) return Status::Error(ISAM_NOT_OPEN, path + " is closed");
  changed = true;
  IndexHeader h = header;
  h.clean = false;
  h.checkpoint = 0;
  h.free_head = h.free_count = h.free_pages = 0;
  std::vector<uint8_t> page(kIndexPageSize);
  h.Encode(page.data());
  ISAM_RETURN_IF_ERROR(file->Write(0, page.data(), kIndexPageSize));
  disk_clean = false;
  return file->Sync();
}

void IndexFile::Impl::AttachTrees() {
  const size_t n = header.schema.keys.size();
  for (size_t k = 0; k < n; ++k) {
    uint16_t kl = header.schema.keys[k].length;
    if (k < trees.size()) {
      trees[k]->Reinit(kl);
    } else {
      trees.push_back(std::make_unique<Tree>(this, static_cast<uint8_t>(k), kl));
    }
  }
  trees.resize(n);
}

IndexFile::IndexFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IndexFile::~IndexFile() {
  // A file made beside another and never installed goes with its build.
  if (impl_ != nullptr && !impl_->beside.empty()) impl_->env->Remove(impl_->beside).IgnoreError();
}

void IndexFile::KeepBesideFile() { impl_->beside.clear(); }

const TableSchema& IndexFile::schema() const { return impl_->header.schema; }
const uint8_t* IndexFile::pairing_id() const { return impl_->header.pairing_id; }
bool IndexFile::clean() const { return impl_->clean_at_open; }
bool IndexFile::older_format() const { return impl_->header.version < kIndexFormatVersion; }
DataMark IndexFile::mark() const { return impl_->header.mark; }
size_t IndexFile::TEST_key_count() const { return impl_->trees.size(); }
uint64_t IndexFile::file_bytes() const { return impl_->header.page_count * kIndexPageSize; }
uint64_t IndexFile::pages_in_use() const { return impl_->header.page_count; }
BTree* IndexFile::tree(size_t k) {
  return k < impl_->trees.size() ? impl_->trees[k].get() : nullptr;
}

Status IndexFile::RealPath(std::string* real) const { return impl_->file->RealPath(real); }

Status IndexFile::MarkDirty() {
  if (impl_->temporary) return impl_->MarkDirty();
  return impl_->DropCheckpoint();
}

Status IndexFile::Checkpoint(const DataMark& mark) {
  Impl& f = *impl_;
  if (f.options.read_only || f.closed || f.temporary) return Status::OK();
  if (!f.changed && f.header.checkpoint != 0 && f.header.mark == mark) return Status::OK();
  return f.Checkpoint(mark, false);
}

bool IndexFile::has_checkpoint() const { return impl_->header.checkpoint != 0; }
uint64_t IndexFile::checkpoint() const { return impl_->header.checkpoint; }

Status IndexFile::AnchorReader(uint64_t pid, bool* still) {
  Impl& f = *impl_;
  *still = false;
  const uint64_t slot = lock_layout::ReaderSlot(f.header.checkpoint, pid);
  ISAM_RETURN_IF_ERROR(f.file->LockRange(slot, 1, false, false));
  // A header the writer is writing at this moment does not check out:
  // read it again (it writes one page, one call).
  std::vector<uint8_t> page(kIndexPageSize);
  IndexHeader now;
  Status st;
  for (int attempt = 0; attempt < 3; ++attempt) {
    size_t got = 0;
    st = f.file->Read(0, page.data(), kIndexPageSize, &got);
    if (st.ok() && got != kIndexPageSize) st = Status::Corrupt(f.path + " header: file too short");
    if (st.ok()) st = IndexHeader::Decode(page.data(), f.path, &now);
    if (!st.is(ISAM_CORRUPT)) break;
  }
  if (st.ok() && now.checkpoint == f.header.checkpoint) {
    *still = true;
    return Status::OK();
  }
  f.file->UnlockRange(slot, 1).IgnoreError();
  return st.is(ISAM_CORRUPT) ? Status::OK() : st;
}
bool IndexFile::changed_since_checkpoint() const { return impl_->changed; }

Status IndexFile::Reset(const TableSchema& schema,
                        const uint8_t pairing_id[kIndexPairingIdLength]) {
  Impl& f = *impl_;
  if (schema.keys.size() > ISAM_MAX_KEYS) {
    return Status::Error(ISAM_BAD_DEFINITION, "too many keys for an index file");
  }
  if (f.temporary) {
    ISAM_RETURN_IF_ERROR(f.MarkDirty());
  } else {
    ISAM_RETURN_IF_ERROR(f.DropCheckpoint());
  }
  f.cache->Drop();
  std::memcpy(f.header.pairing_id, pairing_id, kIndexPairingIdLength);
  f.header.schema = schema;
  f.header.page_count = 1;
  f.header.mark = DataMark{};
  f.header.clean = false;
  f.header.checkpoint = 0;
  f.header.free_head = f.header.free_count = f.header.free_pages = 0;
  f.header.trees.assign(schema.keys.size(), TreeMeta{});
  f.free_now.clear();
  f.free_later.clear();
  f.waiting.clear();
  f.batches.clear();
  f.list_pages.clear();
  f.writable_bits.clear();
  f.AttachTrees();
  // The header on disk stays dirty; rewrite it to match the cut file.
  ISAM_RETURN_IF_ERROR(f.WriteHeader());
  ISAM_RETURN_IF_ERROR(f.file->Truncate(kIndexPageSize));
  return f.file->Sync();
}

Status IndexFile::HoldChangesInMemory(uint64_t max_pages) {
  Impl& f = *impl_;
  if (!f.options.read_only || f.temporary)
    return Status::Error(ISAM_BAD_ARGUMENT, f.path + ": only a read-only file holds its changes");
  f.cache->HoldDirtyPages();
  f.hold_changes = true;
  f.hold_limit = std::min<uint64_t>(max_pages, f.cache->frame_bound() / 2);
  f.pages_made = 0;
  return Status::OK();
}

Status IndexFile::Flush() {
  Impl& f = *impl_;
  if (f.options.read_only || f.closed) return Status::OK();
  if (!f.changed) return Status::OK();  // nothing was ever written
  ISAM_RETURN_IF_ERROR(f.cache->FlushAll());
  return f.file->Sync();
}

Status IndexFile::WriteSome(size_t max_pages, bool* done) {
  Impl& f = *impl_;
  *done = true;
  if (f.options.read_only || f.closed || f.temporary || !f.changed) return Status::OK();
  uint64_t next = PageCache::kNoPage;
  Status st = f.cache->FlushSome(f.write_from, max_pages, &next);
  if (!st.ok()) return st;
  *done = next == PageCache::kNoPage;
  f.write_from = *done ? 0 : next;
  return Status::OK();
}

Status IndexFile::Close(const DataMark& mark) {
  Impl& f = *impl_;
  if (f.closed) return Status::OK();
  if (f.options.read_only) {
    f.closed = true;
    return Status::OK();
  }
  if (f.temporary) {  // never clean, gone when destroyed
    f.closed = true;
    return Status::OK();
  }
  // Nothing changed and the header on disk already says clean over this
  // mark: nothing to write.
  if (!f.changed && f.disk_clean && f.header.mark == mark) {
    f.closed = true;
    return Status::OK();
  }
  // An open that found no checkpoint and changed nothing (a broken or
  // skipped rebuild) has no trees worth vouching for.
  if (!f.changed && f.header.checkpoint == 0) {
    f.closed = true;
    return Status::OK();
  }
  Status st = f.Checkpoint(mark, true);
  f.closed = true;
  return st;
}

Status IndexFile::Verify(
    const std::function<void(uint64_t page, const std::string& message)>& report) {
  Impl& f = *impl_;
  size_t findings = 0;
  auto note = [&](uint64_t page, const std::string& msg) {
    ++findings;
    report(page, msg);
  };
  // The header on disk must decode (its trees may lag while the file is dirty).
  {
    std::vector<uint8_t> page(kIndexPageSize);
    size_t got = 0;
    Status st = f.file->Read(0, page.data(), kIndexPageSize, &got);
    IndexHeader disk;
    if (st.ok() && got != kIndexPageSize) st = Status::Corrupt(f.path + " header: file too short");
    if (st.ok()) st = IndexHeader::Decode(page.data(), f.path, &disk);
    if (!st.ok()) note(0, st.ToString());
  }
  // The free list of a read-only open, put off until now: a list that
  // does not check out is a finding, and says nothing of which pages are
  // spare.
  Status listed = f.LoadFreeListIfPutOff();
  if (!listed.ok()) {
    if (!listed.is(ISAM_CORRUPT)) return listed;
    note(f.header.free_head, listed.ToString());
  }
  // Every page checks out and has a known type, apart from the free ones
  // and the free list's own, which hold anything.
  std::vector<bool> spare(f.header.page_count, false);
  for (const auto* list : {&f.free_now, &f.free_later, &f.waiting, &f.list_pages})
    for (uint64_t p : *list)
      if (p < spare.size()) spare[p] = true;
  for (uint64_t p = 1; listed.ok() && p < f.header.page_count; ++p) {
    if (spare[p]) continue;
    PageRef ref;
    Status st = f.cache->Fetch(p, &ref);
    // No memory says nothing of the page: the check fails instead.
    if (st.is(ISAM_NO_MEMORY)) return st;
    if (!st.ok()) {
      note(p, st.ToString());
      continue;
    }
    uint8_t type = NodeView(ref.data(), 0).type();
    if (type != kLeafPage && type != kInternalPage) note(p, "unknown page type");
  }
  for (auto& t : f.trees) {
    Status failed;
    findings += t->Verify(report, &failed);
    if (!failed.ok()) return failed;
  }
  if (findings != 0) {
    return Status::Corrupt(f.path + ": " + std::to_string(findings) + " findings");
  }
  return Status::OK();
}

}  // namespace isam
