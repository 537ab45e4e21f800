// IndexFile checkpoints: the changed pages, the free list and the header
// that names them, in that order, each synced; and the free list read back
// at open.
//
// A free-list page (type 3), little-endian:
//   offset size  field
//   0      4     CRC32C, masked, as for a tree page (node_format.h)
//   4      1     type: 3
//   5      3     zero
//   8      4     entries n on this page (at most kFreeListCapacity)
//   12     4     zero
//   16     8     next free-list page, 0 for the last
//   24     8*n   free page numbers
#include <algorithm>
#include <cstring>
#include <new>

#include "btree/index_file_impl.h"
#include "btree/node_format.h"
#include "io/lock_layout.h"
#include "util/coding.h"

namespace isam {
namespace {

constexpr uint8_t kFreeListPage = 3;
constexpr uint32_t kFreeListCapacity = (kIndexPageSize - 24) / 8;

}  // namespace

Status IndexFile::Impl::WriteHeaderWith(const HeaderFields& f) {
  // Encoded from the header itself with the new fields put in for the
  // while (a copy would copy the schema and the trees, allocations the
  // sync thread must not make); the caller decides what the header keeps.
  const HeaderFields kept{header.mark,      header.clean,      header.checkpoint,
                          header.free_head, header.free_count, header.free_pages};
  auto put = [&](const HeaderFields& v) {
    header.mark = v.mark;
    header.clean = v.clean;
    header.checkpoint = v.checkpoint;
    header.free_head = v.free_head;
    header.free_count = v.free_count;
    header.free_pages = v.free_pages;
  };
  alignas(8) uint8_t page[kIndexPageSize];
  put(f);
  header.Encode(page);
  put(kept);
  Status st = file->Write(0, page, kIndexPageSize);
  if (st.ok()) st = file->Sync();
  return st;
}

void IndexFile::Impl::HoldForReaders(uint64_t freed_at, const std::vector<uint64_t>& pages) {
  if (pages.empty()) return;
  waiting.insert(waiting.end(), pages.begin(), pages.end());
  if (!batches.empty() && batches.back().freed_at == freed_at) {
    batches.back().end = waiting.size();
  } else {
    batches.push_back({freed_at, waiting.size()});
  }
}

void IndexFile::Impl::ReleaseUnread() {
  using lock_layout::ReaderSlot;
  size_t batches_free = 0;
  size_t pages_free = 0;
  for (const WaitingBatch& b : batches) {
    // No checkpoint is older than 0 (and a lock range of length 0 would
    // reach to the end of all ranges).
    if (b.freed_at != 0) {
      bool found = true;
      const Status st =
          file->FindLock(ReaderSlot(0, 0), ReaderSlot(b.freed_at, 0) - ReaderSlot(0, 0),
                         /*exclusive=*/true, &found, nullptr, nullptr);
      // A lookup that fails is taken for a reader: the pages wait.
      if (!st.ok() || found) break;
    }
    ++batches_free;
    pages_free = b.end;
  }
  if (batches_free == 0) return;
  try {
    free_now.reserve(free_now.size() + pages_free);
  } catch (const std::bad_alloc&) {
    return;  // they wait for the next probe
  }
  const auto cut = waiting.begin() + static_cast<std::ptrdiff_t>(pages_free);
  free_now.insert(free_now.end(), waiting.begin(), cut);
  waiting.erase(waiting.begin(), cut);
  batches.erase(batches.begin(), batches.begin() + static_cast<std::ptrdiff_t>(batches_free));
  for (WaitingBatch& b : batches) b.end -= pages_free;
  SortFreePages();
}

Status IndexFile::Impl::LoadFreeList() {
  // Read whole before anything changes: a list that does not check out
  // leaves the lists held as they were.
  std::vector<uint64_t> listed;
  std::vector<uint64_t> pages;
  std::vector<uint8_t> page(kIndexPageSize);
  uint64_t at = header.free_head;
  while (at != 0) {
    if (at >= header.page_count || pages.size() >= header.free_pages)
      return CorruptPage(at, "free list runs past its count");
    pages.push_back(at);
    size_t got = 0;
    ISAM_RETURN_IF_ERROR(file->Read(at * kIndexPageSize, page.data(), kIndexPageSize, &got));
    if (got != kIndexPageSize) return CorruptPage(at, "free list page past the end of the file");
    if (GetU32(page.data()) != PageChecksum(at, page.data(), header.pairing_id))
      return CorruptPage(at, "free list page checksum mismatch");
    const uint32_t n = GetU32(page.data() + 8);
    if (page[4] != kFreeListPage || n > kFreeListCapacity)
      return CorruptPage(at, "not a free list page");
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t p = GetU64(page.data() + 24 + size_t{i} * 8);
      if (p == 0 || p >= header.page_count) return CorruptPage(at, "free page out of range");
      listed.push_back(p);
    }
    at = GetU64(page.data() + 16);
  }
  if (pages.size() != header.free_pages || listed.size() != header.free_count)
    return CorruptPage(header.free_head, "free list shorter than its count");
  // Each page once, and none of them a page of the list itself.
  std::vector<uint64_t> all = listed;
  all.insert(all.end(), pages.begin(), pages.end());
  std::sort(all.begin(), all.end());
  if (std::adjacent_find(all.begin(), all.end()) != all.end())
    return CorruptPage(header.free_head, "a page listed free twice");
  list_pages = std::move(pages);
  if (options.read_only) {
    // Put off until a check asked for it: a replay may have freed pages of
    // its own meanwhile, which stay free beside these (page_count only
    // grew, so the checks above hold for the pages the checkpoint counts).
    free_now.insert(free_now.end(), listed.begin(), listed.end());
  } else {
    free_now.clear();
    free_later.clear();
    waiting.clear();
    batches.clear();
    // A reader may hold a checkpoint older than the loaded one, whose
    // trees may use any of these pages: they count as freed at it.
    HoldForReaders(header.checkpoint, listed);
    ReleaseUnread();
  }
  SortFreePages();
  return Status::OK();
}

Status IndexFile::Impl::Checkpoint(const DataMark& mark, bool clean) {
  if (!changed && header.checkpoint != 0) return RestampCheckpoint(mark, clean);
  // The new checkpoint's free list: what is free now, what waits for this
  // checkpoint, what waits for readers, and the pages of the old list.
  // Its own pages are taken from the free ones first (free in the last
  // checkpoint too), then from the end of the file.
  const uint64_t total = free_now.size() + free_later.size() + waiting.size() + list_pages.size();
  uint64_t npages = (total + kFreeListCapacity - 1) / kFreeListCapacity;
  const uint64_t take = std::min<uint64_t>(npages, free_now.size());
  npages = std::max<uint64_t>(take, (total - take + kFreeListCapacity - 1) / kFreeListCapacity);
  // Every list this checkpoint fills or grows gets its room first, before
  // anything changes, so that a refused allocation (the sync thread takes
  // checkpoints too) is a status with the last checkpoint and the free
  // pages as they were, never an exception half-way.
  std::vector<uint64_t> new_list;
  std::vector<uint64_t> listed;
  try {
    new_list.reserve(npages);
    listed.reserve(total);
    free_now.reserve(total + npages);
    free_later.reserve(free_later.size() + list_pages.size());
    waiting.reserve(waiting.size() + free_later.size() + list_pages.size());
    batches.reserve(batches.size() + 1);
    // The list's pages may come from the end of the file (SetWritable).
    writable_bits.reserve(
        std::max<size_t>(writable_bits.size() * 2, (header.page_count + npages) / 64 + 1));
  } catch (const std::bad_alloc&) {
    return Status::Error(ISAM_NO_MEMORY, {});  // no text: that would allocate
  }
  // 1. Every dirty page is a writable one (invariant 1), so writing them
  // all touches no page of the last checkpoint.
  Status st = cache->FlushAll();
  // 2. The free list's pages, and what they list.
  for (uint64_t i = 0; i < npages; ++i) new_list.push_back(AllocatePage());
  listed.insert(listed.end(), free_now.begin(), free_now.end());
  listed.insert(listed.end(), free_later.begin(), free_later.end());
  listed.insert(listed.end(), waiting.begin(), waiting.end());
  listed.insert(listed.end(), list_pages.begin(), list_pages.end());
  if (st.ok() && npages > 0) {
    alignas(8) uint8_t page[kIndexPageSize];
    for (uint64_t i = 0; i < npages && st.ok(); ++i) {
      uint8_t* p = page;
      std::memset(p, 0, kIndexPageSize);
      const uint64_t from = std::min<uint64_t>(listed.size(), i * kFreeListCapacity);
      const uint32_t n =
          static_cast<uint32_t>(std::min<uint64_t>(kFreeListCapacity, listed.size() - from));
      p[4] = kFreeListPage;
      PutU32(p + 8, n);
      PutU64(p + 16, i + 1 < npages ? new_list[i + 1] : 0);
      for (uint32_t j = 0; j < n; ++j) PutU64(p + 24 + size_t{j} * 8, listed[from + j]);
      PutU32(p, PageChecksum(new_list[i], p, header.pairing_id));
      st = file->Write(new_list[i] * kIndexPageSize, p, kIndexPageSize);
    }
  }
  if (st.ok()) st = file->Sync();
  // 3. The header, then its sync.
  HeaderFields h{
      mark,          clean,          header.checkpoint + 1, new_list.empty() ? 0 : new_list[0],
      listed.size(), new_list.size()};
  const bool header_tried = st.ok();
  if (st.ok()) st = WriteHeaderWith(h);
  if (!header_tried) {
    // Only the old checkpoint can be on the disk, and it is whole: nothing
    // of it was written.  The new list's pages are no one's.
    for (uint64_t p : new_list) free_now.push_back(p);
    return st;
  }
  header.checkpoint = h.checkpoint;  // either way, the next one is newer
  // From here either checkpoint may be the durable one.  The pages of
  // both stay untouched until a later checkpoint succeeds: nothing is
  // writable any more, and on failure the old checkpoint's pages keep
  // waiting.
  std::fill(writable_bits.begin(), writable_bits.end(), 0);
  for (auto& t : trees) t->ForgetPages();
  if (!st.ok()) {
    free_later.insert(free_later.end(), list_pages.begin(), list_pages.end());
    list_pages = std::move(new_list);
    disk_clean = false;
    return st;
  }
  // Free from this checkpoint on, once no reader holds an older one.
  HoldForReaders(h.checkpoint, free_later);
  HoldForReaders(h.checkpoint, list_pages);
  free_later.clear();
  ReleaseUnread();
  SortFreePages();
  list_pages = std::move(new_list);
  header.mark = mark;
  header.clean = clean;
  header.free_head = h.free_head;
  header.free_count = h.free_count;
  header.free_pages = h.free_pages;
  changed = false;
  disk_clean = clean;
  write_from = 0;
  return Status::OK();
}

Status IndexFile::Impl::RestampCheckpoint(const DataMark& mark, bool clean) {
  // Nothing changed since the last checkpoint succeeded, so its pages and
  // its free list on the disk are exactly the trees and free pages held
  // now (free_later is empty, free_now and waiting are the list): a header naming the
  // same pages with the new mark and flag is the whole checkpoint.  Both
  // the old header and the new name the same pages, so a failure or a cut
  // here can leave either, or a torn header that the next open rebuilds
  // from the data file, but never pages that do not match it.
  const HeaderFields h{
      mark, clean, header.checkpoint + 1, header.free_head, header.free_count, header.free_pages};
  header.checkpoint = h.checkpoint;
  Status st = WriteHeaderWith(h);
  if (!st.ok()) {
    disk_clean = false;
    return st;
  }
  header.mark = mark;
  header.clean = clean;
  disk_clean = clean;
  ReleaseUnread();
  return Status::OK();
}

}  // namespace isam
