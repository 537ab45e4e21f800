// CRC32C (Castagnoli), the checksum of every slot, page and header.
// Uses the SSE4.2 crc32 instruction when the processor has it, a table
// otherwise; both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam::crc32c {

// Extends `crc` (the value of earlier bytes, 0 to start) over n bytes.
uint32_t Extend(uint32_t crc, const void* data, size_t n);

inline uint32_t Value(const void* data, size_t n) { return Extend(0, data, n); }

// Stored checksums are masked so that a checksum of data that itself holds
// checksums does not degenerate, and an all-zero region never checks out.
inline uint32_t Mask(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xa282ead8u; }

}  // namespace isam::crc32c
