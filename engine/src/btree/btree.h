// BTree: one key of a table, a B+tree of fixed-length entries in the
// table's index file.  Every entry is key_length() key bytes and a 64-bit
// value; keys are unique within the tree (a key with duplicates is made
// unique by its record-number suffix before it gets here) and compare as
// unsigned bytes, first byte first (memcmp).
//
// A cursor walks the key in order and stays usable across changes to the
// tree: Next() notices that the tree changed since the cursor was placed
// and re-seeks past the cursor's key.
//
// Errors: ISAM_CORRUPT naming the page when a page does not check out or
// its contents are impossible; I/O errors as the Env gave them.  A failed
// change leaves the tree as it was as far as readers can see.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "util/status.h"

namespace isam {

class IndexFile;

class BTree {
 public:
  // Where a cursor stands.  Filled by First(), Seek() and Next().
  struct Cursor {
    bool valid = false;        // false: past the last entry
    std::vector<uint8_t> key;  // key_length() bytes when valid
    uint64_t value = 0;
    // Position, for a fast Next() while the tree has not changed.
    uint64_t page = 0;
    uint32_t index = 0;
    uint64_t version = 0;
    // The value of the entry after this one when it is in the same leaf
    // (has_following), as the leaf held it then: where a walk will most
    // likely go next, for fetching ahead.  Never trusted for more.
    bool has_following = false;
    uint64_t following = 0;
  };

  virtual ~BTree() = default;

  virtual uint16_t key_length() const = 0;
  virtual uint64_t entry_count() const = 0;

  // The value of the entry with exactly this key; ISAM_NO_RECORD if none.
  virtual Status Get(const uint8_t* key, uint64_t* value) = 0;
  // Adds an entry; ISAM_DUPLICATE_KEY (tree unchanged) if the key exists.
  virtual Status Insert(const uint8_t* key, uint64_t value) = 0;
  // Changes the value of an existing entry; ISAM_NO_RECORD if none.
  virtual Status Update(const uint8_t* key, uint64_t value) = 0;
  // Removes an entry; ISAM_NO_RECORD if none.
  virtual Status Erase(const uint8_t* key) = 0;

  // Places c at the first entry (c->valid false if the tree is empty).
  virtual Status First(Cursor* c) = 0;
  // Places c at the first entry whose key is >= key, or > key when
  // `strictly_greater`; c->valid false if there is none.
  virtual Status Seek(const uint8_t* key, bool strictly_greater, Cursor* c) = 0;
  // Seek for a key likely near the last one searched for in this tree (a
  // skip-scan's next step): tries the leaf of the last search before a
  // descent from the root.  Same result as Seek; for random keys it costs
  // more than it saves.
  virtual Status SeekNear(const uint8_t* key, bool strictly_greater, Cursor* c) = 0;
  // Moves c to the next entry; c->valid false past the last one.
  virtual Status Next(Cursor* c) = 0;

  // Replaces the tree's contents with n entries given in strictly
  // ascending key order by get(i, key_out, value_out), built bottom-up
  // with full pages (no insert one at a time).  Keys that do not strictly
  // ascend are the caller's error: ISAM_BAD_ARGUMENT, the tree as it was.
  virtual Status TEST_BulkLoad(
      uint64_t n, const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get) = 0;

  // TEST_BulkLoad in two steps, so that the pages can be made on another thread
  // than the file's, and with room left in the pages.  BuildBulkPages
  // fills `pages` (BulkPages(n, fill_percent) pages of the index page
  // size) with the tree TEST_BulkLoad would make when page `first` is the
  // file's next free page, except that every page but the last of each
  // level holds fill_percent of a page's capacity (rounded down, at least
  // two entries; 100, or 0, packs full as TEST_BulkLoad does), so that the
  // inserts that follow a rebuild find room before they split; it reads
  // only the tree's shape
  // and what `get` reads, so several trees of a file may build at once.
  // With `runs` > 1 the leaves are filled by that many threads of its own
  // (joined before it returns), so `get` is called from them at once, for
  // different i.
  // Keys that do not strictly ascend are an outcome of their own, not a
  // failure: BuildBulkPages returns OK with result->unordered_at set to
  // the first i whose key is not greater than key i - 1 (a caller that
  // sorted its keys learns where a value repeats), and nothing else of
  // the result or of `pages` is to be used.
  // InstallBulkPages, on the file's thread with `first` then the next free
  // page, writes them and makes them the tree's contents, as TEST_BulkLoad does
  // (ISAM_BAD_ARGUMENT for pages built for another first page or over
  // keys out of order).
  struct BulkResult {
    uint64_t first = 0;  // page number of pages[0]
    uint64_t pages = 0;
    uint64_t entries = 0;
    uint64_t root = 0;
    uint32_t height = 0;
    uint64_t unordered_at = 0;  // 0: the keys strictly ascend
  };
  virtual uint64_t BulkPages(uint64_t n, uint32_t fill_percent) const = 0;
  virtual Status BuildBulkPages(
      uint64_t n, uint32_t fill_percent,
      const std::function<void(uint64_t i, uint8_t* key, uint64_t* value)>& get, uint64_t first,
      uint8_t* pages, unsigned runs, BulkResult* result) const = 0;
  virtual Status InstallBulkPages(const BulkResult& built, uint8_t* pages) = 0;
};

}  // namespace isam
