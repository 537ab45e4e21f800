// Damage planted in a file by the tests: bytes overwritten with their
// complement, or with given bytes, at an offset.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace isam::testing {

// Overwrites `n` bytes at `offset` of a file with their complement.
inline void FlipBytes(const std::string& path, long offset, size_t n = 1) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  std::vector<char> bytes(n);
  f.seekg(offset);
  f.read(bytes.data(), static_cast<std::streamsize>(n));
  ASSERT_EQ(f.gcount(), static_cast<std::streamsize>(n)) << path << " too short";
  for (char& c : bytes) c = static_cast<char>(~c);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(n));
}

// Overwrites bytes at `offset` of a file with `bytes`.
inline void PatchBytes(const std::string& path, long offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace isam::testing
