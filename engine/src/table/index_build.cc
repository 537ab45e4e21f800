// IndexBuild: extract, sort and build, install.  The worker threads write
// disjoint parts of the buffers; the index file is written from the
// calling thread only.
#include "table/index_build.h"

#include <algorithm>

#include "btree/node_format.h"
#include "util/alloc.h"
#include "util/parallel.h"

namespace isam {

// An uninitialised array of n trivially copyable T: the rebuild's buffers
// are large and written in full by the runs that fill them, so their pages
// are first touched there, in parallel, and never cleared first.  Made by
// Allocate, which is ISAM_NO_MEMORY when the memory cannot be had.
template <typename T>
class IndexBuild::Buffer {
 public:
  static Status Allocate(size_t n, std::unique_ptr<Buffer>* out) {
    void* p = TryAllocate(n * sizeof(T), alignof(T));
    if (p == nullptr)
      return Status::Error(
          ISAM_NO_MEMORY, "index rebuild: a buffer of " + std::to_string(n * sizeof(T)) + " bytes");
    out->reset(new Buffer(static_cast<T*>(p), n));
    return Status::OK();
  }
  ~Buffer() { FreeAllocation(p_, n_ * sizeof(T)); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  T* get() const { return p_; }
  T& operator[](size_t i) const { return p_[i]; }

 private:
  Buffer(T* p, size_t n) : p_(p), n_(n) {}
  T* p_;
  size_t n_;
};

IndexBuild::IndexBuild(DataFile* data, IndexFile* index, const TableSchema& schema,
                       unsigned threads, const std::vector<uint64_t>& newest, std::string data_path)
    : data_(data),
      index_(index),
      schema_(schema),
      threads_(threads),
      newest_(newest),
      data_path_(std::move(data_path)) {}

IndexBuild::~IndexBuild() = default;

Status IndexBuild::Extract() {
  const size_t nk = schema_.keys.size();
  const size_t ids = newest_.size();
  size_t max_len = 0;
  for (const auto& key : schema_.keys) max_len = std::max<size_t>(max_len, key.length);
  const unsigned id_runs = RunsFor(ids, 1u << 16, threads_);
  const size_t per_run = (ids + id_runs - 1) / id_runs;
  std::vector<size_t> first_at(id_runs + 1, 0);  // packed position of each run's first record
  ISAM_RETURN_IF_ERROR(RunParallel(id_runs, [&](unsigned run) {
    const size_t end = std::min(ids, per_run * (run + 1));
    size_t c = 0;
    for (size_t id = std::max<size_t>(1, per_run * run); id < end; ++id) c += newest_[id] != 0;
    first_at[run + 1] = c;
  }));
  for (unsigned r = 0; r < id_runs; ++r) first_at[r + 1] += first_at[r];
  records_ = first_at[id_runs];
  const size_t n = records_;

  handles_.resize(nk);
  tails_.resize(nk);
  for (size_t k = 0; k < nk; ++k) {
    const uint64_t pages = MostPages(k, n);
    const size_t page_room = (pages * kIndexPageSize + sizeof(SortEntry) - 1) / sizeof(SortEntry);
    ISAM_RETURN_IF_ERROR(Buffer<SortEntry>::Allocate(std::max<size_t>(n, page_room), &handles_[k]));
    ISAM_RETURN_IF_ERROR(Buffer<uint8_t>::Allocate(ids * tail_length(k), &tails_[k]));
  }
  std::vector<Status> failed(id_runs);
  ISAM_RETURN_IF_ERROR(RunParallel(id_runs, [&](unsigned run) {
    std::vector<uint8_t> buf(max_len);
    size_t at = first_at[run];
    const size_t end = std::min(ids, per_run * (run + 1));
    for (size_t id = std::max<size_t>(1, per_run * run); id < end; ++id) {
      if (newest_[id] == 0) continue;
      const uint64_t slot = newest_[id] - 1;
      const uint8_t* image;
      uint32_t rid;
      Status st = data_->Read(slot, &image, &rid);  // verified by the scan
      if (!st.ok()) {
        failed[run] = st;
        return;
      }
      for (size_t k = 0; k < nk; ++k) {
        const size_t len = schema_.keys[k].length;
        schema_.BuildKey(k, image, rid, buf.data());
        (*handles_[k])[at] = MakeSortEntry(buf.data(), len, len > 16 ? id : slot);
        if (len > 16) std::memcpy(tails_[k]->get() + id * (len - 16), buf.data() + 16, len - 16);
      }
      ++at;
    }
  }));
  for (const Status& st : failed) ISAM_RETURN_IF_ERROR(st);
  return Status::OK();
}

namespace {

// The share of a page the rebuilt trees leave filled where later adds are
// expected between their values: room for a host's next adds before a
// leaf splits in two half-full ones (docs/benchmarks.md, "Figures behind
// constants of the code").
constexpr uint32_t kRoomFillPercent = 85;

// How full key k's pages are built, from the order the records were added
// in: `sorted` (n handles in key order) carries in aux the slot of the
// record (or its number, for longer keys), and both grow as records are
// added.  Where aux falls from one handle to the next by more than a
// leaf's worth of adds, later adds went between values that were there
// before: a place the next adds are likely to go to again.  (A smaller
// fall is one add of many records, a backup's chunks, in an order of its
// own: those land in one leaf or the next whichever way the pages are
// built.)  A leaf packed full that takes an add at such a place splits into
// two halves; a leaf left with room costs that room whether adds come or
// not.  So the pages are packed full when half a leaf per place costs
// less than the room over all the leaves (keys that grow with the adds:
// record numbers, jobs, times, whose adds go past the last leaf, where a
// split keeps the full leaf full; or that grow within a few groups), and
// are left with room otherwise.
uint32_t FillFor(const SortEntry* sorted, size_t n, uint32_t capacity) {
  uint64_t places = 0;
  for (size_t i = 1; i < n; ++i) places += sorted[i].aux + capacity < sorted[i - 1].aux ? 1 : 0;
  const uint64_t leaves = (n + capacity - 1) / capacity;
  return places * 50 < leaves * (100 - kRoomFillPercent) ? 100 : kRoomFillPercent;
}

}  // namespace

uint64_t IndexBuild::MostPages(size_t k, size_t n) const {
  return std::max(index_->tree(k)->BulkPages(n, 100),
                  index_->tree(k)->BulkPages(n, kRoomFillPercent));
}

Status IndexBuild::SortKey(size_t k, unsigned runs) {
  const size_t n = records_;
  ISAM_RETURN_IF_ERROR(Buffer<SortEntry>::Allocate(n, &sorted_[k]));
  const size_t tl = tail_length(k);
  const uint8_t* tail = tails_[k]->get();
  ISAM_RETURN_IF_ERROR(SortEntries(handles_[k]->get(), sorted_[k]->get(), n, {tail, tl}, runs));
  fill_[k] = FillFor(sorted_[k]->get(), n, NodeCapacity(index_->tree(k)->key_length()));
  return Status::OK();
}

Status IndexBuild::BuildKey(size_t k, unsigned runs, uint64_t first_page, uint64_t* unordered_at) {
  const size_t n = records_;
  const SortEntry* order = sorted_[k]->get();
  const size_t len = schema_.keys[k].length;
  const size_t tl = tail_length(k);
  const uint8_t* tail = tails_[k]->get();
  // The handles have been moved out: their buffer takes the tree's pages.
  const Status st = index_->tree(k)->BuildBulkPages(
      n, fill_[k],
      [&](uint64_t i, uint8_t* key, uint64_t* value) {
        const SortEntry& e = order[i];
        PutSortEntryPrefix(e, len, key);
        if (tl > 0) std::memcpy(key + 16, tail + e.aux * tl, tl);
        *value = tl > 0 ? newest_[e.aux] - 1 : e.aux;
      },
      first_page, reinterpret_cast<uint8_t*>(handles_[k]->get()), runs, &built_[k]);
  ISAM_RETURN_IF_ERROR(st);
  // Sorted, the keys fail to ascend only where a value repeats; the sorted
  // handles stay to name the records.
  *unordered_at = built_[k].unordered_at;
  if (*unordered_at == 0) sorted_[k].reset();  // handed back here, in parallel
  return Status::OK();
}

Status IndexBuild::SortAndBuild() {
  const size_t nk = schema_.keys.size();
  sorted_.resize(nk);
  fill_.assign(nk, 100);
  built_.assign(nk, BTree::BulkResult{});
  std::vector<Status> failed(nk);
  std::vector<uint64_t> unordered(nk, 0);
  const unsigned sort_runs =
      std::max<unsigned>(1, RunsFor(records_, 1u << 16, threads_) / std::max<unsigned>(1, nk));
  ISAM_RETURN_IF_ERROR(RunParallel(static_cast<unsigned>(nk),
                                   [&](unsigned k) { failed[k] = SortKey(k, sort_runs); }));
  for (const Status& st : failed) ISAM_RETURN_IF_ERROR(st);
  // Each key's fill is known now, so where its pages start: the first page
  // of key k follows the pages of the keys before it.
  std::vector<uint64_t> first_page(nk, index_->pages_in_use());
  for (size_t k = 1; k < nk; ++k)
    first_page[k] = first_page[k - 1] + index_->tree(k - 1)->BulkPages(records_, fill_[k - 1]);
  ISAM_RETURN_IF_ERROR(RunParallel(static_cast<unsigned>(nk), [&](unsigned k) {
    failed[k] = BuildKey(k, sort_runs, first_page[k], &unordered[k]);
  }));
  for (size_t k = 0; k < nk; ++k) {
    if (unordered[k] != 0) return RepeatedValue(k, unordered[k]);
  }
  for (const Status& st : failed) ISAM_RETURN_IF_ERROR(st);
  return Status::OK();
}

Status IndexBuild::RepeatedValue(size_t k, uint64_t i) {
  const bool by_record = tail_length(k) > 0;  // aux is the record number, else the slot
  auto record_of = [&](const SortEntry& e) {
    if (by_record) return std::to_string(e.aux);
    const uint8_t* image;
    uint32_t id = 0;
    return data_->Read(e.aux, &image, &id).ok() ? std::to_string(id) : "?";
  };
  return Status::Corrupt(data_path_ + ": records " + record_of((*sorted_[k])[i - 1]) + " and " +
                         record_of((*sorted_[k])[i]) + " share a value of unique key " +
                         std::to_string(k + 1));
}

Status IndexBuild::Install() {
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    ISAM_RETURN_IF_ERROR(index_->tree(k)->InstallBulkPages(
        built_[k], reinterpret_cast<uint8_t*>(handles_[k]->get())));
    handles_[k].reset();  // give the memory back before the next key
  }
  return Status::OK();
}

}  // namespace isam
