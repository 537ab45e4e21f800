// The layout of a B+tree page, and a thin view over its bytes.
//
// Every B+tree page is kIndexPageSize bytes, little-endian: the fields of
// node_page::kFields (docs/file-format.md repeats them; a test compares
// the two), then the entries, each key_length key bytes then a u64: the
// value in a leaf, the child page number in an internal page.
//
// An internal page's entry i leads to the subtree holding the keys in
// [key_i, key_{i+1}); key_0 is not a bound (the parent's bound is) and may
// be stale, even above key_1: a search takes the last entry i >= 1 whose
// key is <= the key sought, or entry 0.
#pragma once

#include <cstdint>
#include <cstring>

#include "btree/index_file.h"
#include "btree/index_header.h"
#include "util/coding.h"
#include "util/format_field.h"

namespace isam {

inline constexpr uint8_t kLeafPage = 1;
inline constexpr uint8_t kInternalPage = 2;

namespace node_page {
inline constexpr uint32_t kV1 = kIndexVersionFirst;
// masked, of bytes [4, page size) then the page number (u64) and the
// file's pairing id (16 bytes)
inline constexpr FormatField kChecksum{0, 4, "CRC32C", kV1};
inline constexpr FormatField kType{4, 1, "type", kV1};  // kLeafPage or kInternalPage
// 0-based, of the tree the page belongs to
inline constexpr FormatField kKeyNumber{5, 1, "key number", kV1};
// 0 for a leaf, children's level + 1 for an internal page
inline constexpr FormatField kLevel{6, 2, "level", kV1};
inline constexpr FormatField kCount{8, 2, "entry count n", kV1};
inline constexpr FormatField kKeyLength{10, 2, "key length L", kV1};
inline constexpr FormatField kZero{12, 4, "zero", kV1};
// written zero, never read (version 1 kept a leaf's right sibling here)
inline constexpr FormatField kReserved{16, 8, "reserved", kV1};
inline constexpr FormatField kFields[] = {kChecksum, kType,      kKeyNumber, kLevel,
                                          kCount,    kKeyLength, kZero,      kReserved};
}  // namespace node_page

inline constexpr uint32_t kNodeHeaderSize = node_page::kReserved.end();

// The checksum stored at offset 0 of page `page`: CRC32C of bytes
// [4, page size), then the page number (u64) and the pairing id, masked.
uint32_t PageChecksum(uint64_t page, const uint8_t* data, const uint8_t* pairing_id);

// Entries of a page for keys of `key_length` bytes (at least 3 up to the
// longest key, 1024 bytes).
inline constexpr uint32_t NodeCapacity(uint32_t key_length) {
  return (kIndexPageSize - kNodeHeaderSize) / (key_length + 8);
}

// memcmp order of two keys of n bytes, 8 bytes at a time: the hot loop of
// every search, where a libc call per probe costs more than the compare.
inline int CompareKeys(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Read access to a page's fields.  Callers check count() against the
// capacity before touching entries (CheckNode does this for the tree).
class NodeView {
 public:
  NodeView(const uint8_t* p, uint32_t key_length) : p_(p), kl_(key_length) {}
  uint8_t type() const { return p_[node_page::kType.offset]; }
  uint8_t key_index() const { return p_[node_page::kKeyNumber.offset]; }
  uint16_t level() const { return GetU16(p_ + node_page::kLevel.offset); }
  uint32_t count() const { return GetU16(p_ + node_page::kCount.offset); }
  uint16_t stored_key_length() const { return GetU16(p_ + node_page::kKeyLength.offset); }
  const uint8_t* entry(uint32_t i) const { return p_ + kNodeHeaderSize + size_t{i} * (kl_ + 8); }
  const uint8_t* key(uint32_t i) const { return entry(i); }
  uint64_t value(uint32_t i) const { return GetU64(entry(i) + kl_); }

  // First i with key(i) >= key (or > key when `strictly`), in [0, count].
  uint32_t LowerBound(const uint8_t* key, bool strictly) const {
    uint32_t lo = 0, hi = count();
    Prefetch(lo, hi);
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      int c = CompareKeys(this->key(mid), key, kl_);
      if (c < 0 || (strictly && c == 0)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  // The child entry an internal page routes `key` to: the last i >= 1 with
  // key(i) <= key, else 0.  key(0) is never compared (see above).
  uint32_t ChildFor(const uint8_t* key) const {
    uint32_t lo = 1, hi = count();
    Prefetch(lo, hi);
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (CompareKeys(this->key(mid), key, kl_) <= 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo - 1;
  }

 protected:
  // Asks for the cache lines of the first three rounds of a binary search
  // over [lo, hi) at once, so that those misses overlap instead of following
  // one another: a search in a cold page is bound by memory latency.  The
  // rounds after that are nearly free, and asking for every line of the page
  // cost more than it saved in pages already cached.
  void Prefetch(uint32_t lo, uint32_t hi) const {
    const uint32_t n = hi - lo;
    for (uint32_t step = 2; step <= 8; step *= 2) {
      for (uint32_t j = 1; j < step; j += 2) __builtin_prefetch(key(lo + n * j / step));
    }
  }

  const uint8_t* p_;
  uint32_t kl_;
};

// Write access; the caller holds the page through a PageRef::mutable_data.
class NodeWriter : public NodeView {
 public:
  NodeWriter(uint8_t* p, uint32_t key_length) : NodeView(p, key_length), w_(p) {}
  void Init(uint8_t type, uint8_t key_index, uint16_t level) {
    std::memset(w_, 0, kNodeHeaderSize);
    w_[node_page::kType.offset] = type;
    w_[node_page::kKeyNumber.offset] = key_index;
    PutU16(w_ + node_page::kLevel.offset, level);
    PutU16(w_ + node_page::kKeyLength.offset, static_cast<uint16_t>(kl_));
  }
  void set_count(uint32_t n) { PutU16(w_ + node_page::kCount.offset, static_cast<uint16_t>(n)); }
  uint8_t* mutable_entry(uint32_t i) { return w_ + kNodeHeaderSize + size_t{i} * (kl_ + 8); }
  void set_value(uint32_t i, uint64_t v) { PutU64(mutable_entry(i) + kl_, v); }
  // Opens a gap at i (entries i.. move one up) and fills it.
  void InsertAt(uint32_t i, const uint8_t* key, uint64_t v) {
    uint32_t n = count();
    size_t es = kl_ + 8;
    std::memmove(mutable_entry(i + 1), mutable_entry(i), (n - i) * es);
    std::memcpy(mutable_entry(i), key, kl_);
    set_value(i, v);
    set_count(n + 1);
  }
  void RemoveAt(uint32_t i) {
    uint32_t n = count();
    size_t es = kl_ + 8;
    std::memmove(mutable_entry(i), mutable_entry(i + 1), (n - i - 1) * es);
    set_count(n - 1);
  }

 private:
  uint8_t* w_;
};

}  // namespace isam
