// Helpers for the index tests: schemas with given key lengths, keys made
// from numbers, and raw page access to an index file on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "io/env.h"
#include "support/temp_dir.h"
#include "util/coding.h"

namespace isam::testing {

inline TableSchema SchemaWithKeys(const std::vector<uint16_t>& lengths) {
  TableSchema s;
  uint16_t longest = 1;
  for (uint16_t l : lengths) longest = std::max(longest, l);
  s.record_length = longest;
  for (uint16_t l : lengths) {
    KeySchema k;
    k.length = l;
    k.segments.push_back({0, l});
    s.keys.push_back(k);
  }
  return s;
}

inline const uint8_t* TestPairing() {
  static const uint8_t id[kIndexPairingIdLength] = {1, 2,  3,  4,  5,  6,  7,  8,
                                                    9, 10, 11, 12, 13, 14, 15, 16};
  return id;
}

// Key number n as key_length bytes; distinct n give distinct keys and
// numeric order is key order.  Longer keys get a filler so comparisons run
// over many equal bytes before the number decides.
inline std::vector<uint8_t> KeyOf(uint32_t n, uint16_t key_length) {
  std::vector<uint8_t> k(key_length, 0x5a);
  if (key_length >= 4) {
    PutBE32(k.data() + key_length - 4, n);
  } else {
    for (int i = key_length - 1; i >= 0; --i, n >>= 8) k[i] = static_cast<uint8_t>(n);
  }
  return k;
}

inline std::string KeyString(const uint8_t* k, size_t n) {
  return std::string(reinterpret_cast<const char*>(k), n);
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline IndexFileOptions TinyCache() {
  IndexFileOptions o;
  o.cache_bytes = 8 * kIndexPageSize;
  return o;
}

// Collects Verify findings.
struct Findings {
  std::vector<std::pair<uint64_t, std::string>> items;
  std::function<void(uint64_t, const std::string&)> sink() {
    return [this](uint64_t p, const std::string& m) { items.emplace_back(p, m); };
  }
  std::string Text() const {
    std::string s;
    for (auto& [p, m] : items) s += "page " + std::to_string(p) + ": " + m + "\n";
    return s;
  }
};

}  // namespace isam::testing
