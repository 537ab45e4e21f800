#include "util/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace isam::crc32c {
namespace {

constexpr uint32_t kPoly = 0x82f63b78u;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();

// Raw register arithmetic (no inversion before or after).  A CRC register
// is linear over GF(2): the register after bytes A then B is the register
// after A run on through |B| zero bytes, xor the register of B alone from
// 0.  So three streams can run side by side and be joined afterwards.
constexpr uint32_t RawPortable(uint32_t c, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c;
}

// The linear map "run the register through `length` zero bytes", as four
// byte tables: one lookup per byte of the register.  Built at compile time.
class ZeroRun {
 public:
  explicit constexpr ZeroRun(size_t length) {
    uint32_t column[32] = {};
    const uint8_t zeros[64] = {};
    for (int bit = 0; bit < 32; ++bit) {
      uint32_t c = uint32_t{1} << bit;
      for (size_t left = length; left > 0;) {
        const size_t step = left < sizeof zeros ? left : sizeof zeros;
        c = RawPortable(c, zeros, step);
        left -= step;
      }
      column[bit] = c;
    }
    for (int k = 0; k < 4; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (int j = 0; j < 8; ++j) {
          if ((b >> j) & 1) v ^= column[8 * k + j];
        }
        table_[k][b] = v;
      }
    }
  }
  uint32_t Apply(uint32_t c) const {
    return table_[0][c & 0xff] ^ table_[1][(c >> 8) & 0xff] ^ table_[2][(c >> 16) & 0xff] ^
           table_[3][c >> 24];
  }

 private:
  uint32_t table_[4][256] = {};
};

#if defined(__x86_64__)
// Block lengths of the three-stream loops: the crc32 instruction takes
// three cycles but starts one per cycle, so three independent streams keep
// it busy.  The long block serves slots and pages, the short one the rest
// of them.
constexpr size_t kLongBlock = 2048;
constexpr size_t kShortBlock = 128;
constexpr ZeroRun kLongRun(kLongBlock);
constexpr ZeroRun kShortRun(kShortBlock);

__attribute__((target("sse4.2"))) inline uint64_t Word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Runs the register over 3 * block bytes as three streams and joins them.
template <size_t kBlock>
__attribute__((target("sse4.2"))) inline uint64_t ThreeStreams(uint64_t c, const uint8_t* p,
                                                               const ZeroRun& run) {
  uint64_t c1 = 0, c2 = 0;
  for (size_t i = 0; i < kBlock; i += 8) {
    c = _mm_crc32_u64(c, Word(p + i));
    c1 = _mm_crc32_u64(c1, Word(p + kBlock + i));
    c2 = _mm_crc32_u64(c2, Word(p + 2 * kBlock + i));
  }
  c = run.Apply(static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1);
  return run.Apply(static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c2);
}

__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t crc, const uint8_t* p,
                                                          size_t n) {
  uint64_t c = ~crc & 0xffffffffu;
  for (; n >= 3 * kLongBlock; p += 3 * kLongBlock, n -= 3 * kLongBlock)
    c = ThreeStreams<kLongBlock>(c, p, kLongRun);
  for (; n >= 3 * kShortBlock; p += 3 * kShortBlock, n -= 3 * kShortBlock)
    c = ThreeStreams<kShortBlock>(c, p, kShortRun);
  for (; n >= 8; p += 8, n -= 8) c = _mm_crc32_u64(c, Word(p));
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --n;
  }
  return ~c32;
}

bool HasSse42() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_SSE4_2) != 0;
}
const bool kHardware = HasSse42();
#endif

}  // namespace

uint32_t Extend(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (kHardware) return ExtendHardware(crc, p, n);
#endif
  return ~RawPortable(~crc, p, n);
}

}  // namespace isam::crc32c
