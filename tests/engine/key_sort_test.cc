// SortEntries against std::sort of the key values themselves: for every
// case, the values read back in the sorted handles' order must be the
// values std::sort gives, and every handle must come out exactly once.
// The cases cross the insertion-sort limit, values that agree on their
// first 8 or 16 bytes, values longer than 16 bytes whose order lies in the
// tail, values all equal, few distinct values, and several threads.
#include "table/key_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace isam {
namespace {

enum class Values {
  kRandom,        // random bytes
  kFew,           // five distinct values
  kSharedPrefix,  // the first `shared` bytes are the same in every value
  kAllEqual,
};

struct Case {
  const char* name;
  size_t n;
  size_t length;
  Values values;
  size_t shared;  // kSharedPrefix only
  unsigned runs;
};

const Case kCases[] = {
    {"Empty", 0, 8, Values::kRandom, 0, 1},
    {"One", 1, 8, Values::kRandom, 0, 1},
    {"Fifteen", 15, 4, Values::kRandom, 0, 1},
    {"Sixteen", 16, 4, Values::kRandom, 0, 1},
    {"Seventeen", 17, 4, Values::kRandom, 0, 1},
    {"ThirtyThree", 33, 12, Values::kFew, 0, 1},
    {"ShortKeys", 5000, 3, Values::kRandom, 0, 1},
    {"SixteenBytes", 20000, 16, Values::kRandom, 0, 1},
    {"FirstEightShared", 20000, 16, Values::kSharedPrefix, 8, 1},
    {"FirstSixteenShared", 20000, 24, Values::kSharedPrefix, 16, 1},
    {"TailDecides", 3000, 40, Values::kSharedPrefix, 30, 1},
    {"FewValues", 20000, 8, Values::kFew, 0, 1},
    {"AllEqualShort", 1000, 8, Values::kAllEqual, 0, 1},
    {"AllEqualLong", 1000, 20, Values::kAllEqual, 0, 1},
    {"TwoThreads", 50000, 8, Values::kRandom, 0, 2},
    {"FourThreadsSharedPrefix", 80000, 24, Values::kSharedPrefix, 12, 4},
    {"FourThreadsFewValues", 80000, 12, Values::kFew, 0, 4},
    {"FourThreadsAllEqual", 40000, 8, Values::kAllEqual, 0, 4},
    {"EightThreadsLong", 100000, 32, Values::kRandom, 0, 8},
    {"TooFewForThreads", 4000, 8, Values::kRandom, 0, 8},
};

std::vector<std::string> MakeValues(const Case& c) {
  std::mt19937_64 rng(c.n * 31 + c.length);
  std::vector<std::string> few;
  for (int i = 0; i < 5; ++i) {
    std::string v(c.length, '\0');
    for (char& b : v) b = static_cast<char>(rng());
    few.push_back(v);
  }
  std::vector<std::string> out(c.n);
  for (size_t k = 0; k < c.n; ++k) {
    std::string& v = out[k];
    switch (c.values) {
      case Values::kRandom:
      case Values::kSharedPrefix:
        v.assign(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i)
          v[i] = i < c.shared ? static_cast<char>(0x5a + i) : static_cast<char>(rng());
        if (k > 0 && rng() % 10 == 0) v = out[k - 1];  // some ties too
        break;
      case Values::kFew:
        v = few[rng() % few.size()];
        break;
      case Values::kAllEqual:
        v = few[0];
        break;
    }
  }
  return out;
}

class KeySortTest : public ::testing::TestWithParam<Case> {};

TEST_P(KeySortTest, OrdersAsStdSortOfTheValues) {
  const Case& c = GetParam();
  const std::vector<std::string> values = MakeValues(c);
  const size_t tl = c.length > 16 ? c.length - 16 : 0;
  std::vector<uint8_t> tails(c.n * tl + 1);
  std::vector<SortEntry> from(c.n), to(c.n);
  for (size_t i = 0; i < c.n; ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(values[i].data());
    from[i] = MakeSortEntry(bytes, c.length, i);
    if (tl > 0) std::memcpy(tails.data() + i * tl, bytes + 16, tl);
  }
  ASSERT_TRUE(SortEntries(from.data(), to.data(), c.n, {tails.data(), tl}, c.runs).ok());

  std::vector<std::string> expected = values;
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  });
  std::vector<uint64_t> seen(c.n, 0);
  for (size_t i = 0; i < c.n; ++i) {
    ASSERT_LT(to[i].aux, c.n) << "position " << i;
    ++seen[to[i].aux];
    std::string got(c.length, '\0');
    auto* bytes = reinterpret_cast<uint8_t*>(got.data());
    PutSortEntryPrefix(to[i], c.length, bytes);
    if (tl > 0) std::memcpy(bytes + 16, tails.data() + to[i].aux * tl, tl);
    ASSERT_EQ(got, values[to[i].aux]) << "position " << i << ": handle does not match its value";
    ASSERT_EQ(got, expected[i]) << "position " << i;
  }
  for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i], 1u) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, KeySortTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace isam
