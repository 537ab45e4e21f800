// Byte order in one place.  Every header field on disk is little-endian;
// the duplicate-key suffix alone is big-endian, so that record numbers sort
// in numeric order as unsigned bytes.  Key bytes read as big-endian
// numbers (the rebuild's sort handles) order as the bytes do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace isam {

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Big-endian 32-bit, for the duplicate-key suffix.
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The first min(len, 8) bytes at p as the high bytes of a big-endian
// 64-bit number, the bytes past them zero: numbers so read from two byte
// strings compare as their first 8 bytes do under memcmp.
inline uint64_t GetBE64Prefix(const uint8_t* p, size_t len) {
  if (len >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
  }
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) v = (v << 8) | p[i];
  return len == 0 ? 0 : v << (8 * (8 - len));
}
// The first `len` (<= 8) bytes of v's big-endian image: undoes GetBE64Prefix.
inline void PutBE64Prefix(uint8_t* p, uint64_t v, size_t len) {
  if (len == 8) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
    return;
  }
  for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace isam
