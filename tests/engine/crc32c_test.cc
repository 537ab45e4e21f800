// CRC32C against a bit-at-a-time reference: every length and start offset
// around the block sizes of the multi-stream loop, and split extensions,
// since a wrong join of the streams only shows at some lengths.
#include "util/crc32c.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace isam {
namespace {

// Takes and returns a finished CRC: the inversion on entry undoes the one on return, so a result
// can be passed back in to continue, and 0 starts afresh.
uint32_t Reference(uint32_t crc, const uint8_t* p, size_t n) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // One step per bit, lowest first, which is why the polynomial constant is in its bit-reversed
    // form.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
  }
  return ~c;
}

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc32cTest, KnownValues) {
  const char* digits = "123456789";
  EXPECT_EQ(crc32c::Value(digits, 9), 0xe3069283u);
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xff);
  EXPECT_EQ(crc32c::Value(zeros.data(), zeros.size()), 0x8a9136aau);
  EXPECT_EQ(crc32c::Value(ones.data(), ones.size()), 0x62a8ab43u);
}

TEST(Crc32cTest, MatchesReferenceAtEveryLengthAndOffset) {
  const std::vector<uint8_t> data = RandomBytes(40000, 7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 1200; ++n) lengths.push_back(n);
  for (size_t base : {3 * 2048, 2 * 3 * 2048, 3 * 3 * 2048, 19312, 16384}) {
    // With base 6144 this gives 6121 to 6167; each base is far above 23, so the unsigned
    // subtraction cannot wrap.
    for (size_t d = 0; d < 24; ++d) {
      lengths.push_back(base - d);
      lengths.push_back(base + d);
    }
  }
  for (size_t n : lengths) {
    for (size_t offset : {0, 1, 3, 8, 13}) {
      // The longest case, 19335 bytes at offset 13, ends at 19348 of 40000; a larger base would
      // need more data or be skipped silently here.
      if (offset + n > data.size()) continue;
      const uint8_t* p = data.data() + offset;
      // A nonzero starting value also checks that the incoming CRC is carried into the result.
      ASSERT_EQ(crc32c::Extend(0x1234567u, p, n), Reference(0x1234567u, p, n))
          << "length " << n << " offset " << offset;
    }
  }
}

TEST(Crc32cTest, ExtendingInPiecesEqualsOnePass) {
  const std::vector<uint8_t> data = RandomBytes(20000, 11);
  const uint32_t whole = crc32c::Value(data.data(), data.size());
  // Cuts must stay within the 20000 bytes, or the remaining length would wrap; 6143 to 6145
  // straddle 3 * 2048.
  for (size_t cut : {1, 7, 384, 6143, 6144, 6145, 12288, 19311}) {
    const uint32_t first = crc32c::Value(data.data(), cut);
    EXPECT_EQ(crc32c::Extend(first, data.data() + cut, data.size() - cut), whole) << "cut " << cut;
  }
}

}  // namespace
}  // namespace isam
