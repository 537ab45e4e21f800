// IndexBuild: the steps of an index rebuild once the newest slot of every
// record is known (IndexKeeper::Rebuild, rebuild.cc, finds those):
//  - Extract(): per range of record numbers, on worker threads, every
//    key's sort handle (table/key_sort.h) and the bytes past 16 of longer
//    keys, from each record's newest image, packed over the numbers that
//    have an image (those never added leave no gap).
//  - SortAndBuild(): a thread per key sorts the handles and chooses from
//    the order the records were added in how full the tree's pages are
//    made (full for a key whose adds went past its last values, with room
//    for the next adds where they went between them; FillFor in
//    index_build.cc); then a thread per key checks that a unique key holds
//    no value twice and makes the tree's pages in memory.
//  - Install(): writes the pages, key by key, from the calling thread
//    only, and makes them the trees' contents.
// Each step needs the one before to have succeeded.  A key's handle
// buffer, free once the sort has moved the handles out, then takes its
// tree's pages, so it is made with room for both; the trees' pages are
// numbered in key order from the index file's next free page.
//
// Errors: ISAM_NO_MEMORY when a buffer cannot be had; ISAM_CORRUPT naming
// two records that share a value of a unique key; the data file's and the
// index file's own failures.  None of the steps changes the index file
// but Install(), whose failure leaves trees partial (the caller's table
// is then broken).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "data/data_file.h"
#include "table/key_sort.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

class IndexBuild {
 public:
  // newest[id] is the newest slot of record id plus one, 0 for none; it,
  // the files and the schema must outlive the build.  `threads` as
  // TableOptions::rebuild_threads (0: chosen from the machine);
  // `data_path` names the data file in messages.
  IndexBuild(DataFile* data, IndexFile* index, const TableSchema& schema, unsigned threads,
             const std::vector<uint64_t>& newest, std::string data_path);
  ~IndexBuild();
  IndexBuild(const IndexBuild&) = delete;
  IndexBuild& operator=(const IndexBuild&) = delete;

  Status Extract();
  Status SortAndBuild();
  Status Install();

 private:
  template <typename T>
  class Buffer;

  size_t tail_length(size_t k) const {
    return schema_.keys[k].length > 16 ? schema_.keys[k].length - 16u : 0u;
  }
  // The pages key k's tree of n entries may take, however full they are made.
  uint64_t MostPages(size_t k, size_t n) const;
  // Sorts key k's handles into sorted_[k] and sets fill_[k].
  Status SortKey(size_t k, unsigned runs);
  // Builds key k's pages into handles_[k], numbered from first_page.
  Status BuildKey(size_t k, unsigned runs, uint64_t first_page, uint64_t* unordered_at);
  // The ISAM_CORRUPT of unique key k holding a value twice, at positions
  // i - 1 and i of its sorted handles.
  Status RepeatedValue(size_t k, uint64_t i);

  DataFile* data_;
  IndexFile* index_;
  const TableSchema& schema_;
  const unsigned threads_;
  const std::vector<uint64_t>& newest_;
  const std::string data_path_;
  size_t records_ = 0;  // records with an image: handles per key
  std::vector<std::unique_ptr<Buffer<SortEntry>>> handles_;
  std::vector<std::unique_ptr<Buffer<uint8_t>>> tails_;
  std::vector<std::unique_ptr<Buffer<SortEntry>>> sorted_;
  std::vector<uint32_t> fill_;  // per key: percent of a page its tree's pages hold
  std::vector<BTree::BulkResult> built_;
};

}  // namespace isam
