// IndexFile::Impl: the state of an open index file, shared by the file's
// operations and its trees.  Private to btree/.
//
// Invariants:
//  1. dirty_marked is true once the header on disk says "not clean" in this
//     open; the page cache writes no page before that (its BeforeFirstWrite
//     hook runs MarkDirty).
//  2. header.trees has one entry per schema key and trees[k] is the tree of
//     key k; header.page_count pages are allocated, page 0 the header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "btree/index_header.h"
#include "btree/tree.h"
#include "cache/page_cache.h"

namespace isam {

struct IndexFile::Impl final : public PageHooks {
  Env* env = nullptr;
  std::string path;
  std::unique_ptr<File> file;
  IndexFileOptions options;
  bool temporary = false;
  bool clean_at_open = false;
  bool dirty_marked = false;
  bool closed = false;
  IndexHeader header;
  std::unique_ptr<PageCache> cache;
  std::vector<std::unique_ptr<Tree>> trees;

  // PageHooks.
  Status BeforeFirstWrite() override { return MarkDirty(); }
  void Seal(uint64_t page, uint8_t* data) override;
  Status Check(uint64_t page, const uint8_t* data) override;

  Status MarkDirty() {
    if (dirty_marked) return Status::OK();
    return MarkDirtySlow();
  }
  Status MarkDirtySlow();
  // Encodes `header` into page 0 and writes it (no sync).
  Status WriteHeader();
  uint64_t AllocatePage() { return header.page_count++; }
  // Tree versions come from one process-wide counter, so a cursor kept
  // from another tree, an earlier open or before a reset never matches.
  static uint64_t NextVersion();
  // Makes trees match header.trees (after open or reset).
  void AttachTrees();
  Status CorruptPage(uint64_t page, const std::string& what) const {
    return Status::Corrupt(path + " page " + std::to_string(page) + ": " + what);
  }
};

}  // namespace isam
