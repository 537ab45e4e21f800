// How full splits leave the leaves, by the order of the inserts: records
// added group after group, each group's next ones in a run of ascending
// keys inside the tree (a key that starts with a group, then grows), fill
// their leaves as ascending inserts at the end do; scattered inserts
// fill a neighbour or split half and half.  Every case ends with the same entries in
// order and a clean Verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree/node_format.h"
#include "engine/index_test_util.h"

namespace isam::testing {
namespace {

constexpr uint16_t kKeyLength = 8;
constexpr uint32_t kGroups = 16;

struct SplitCase {
  const char* name;
  uint32_t run;     // inserts per group in a row, in ascending order; 0: scattered
  double max_fill;  // leaves at most entries / capacity times this
  double min_fill;  // and at least
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitFillTest : public ::testing::TestWithParam<SplitCase> {};

// The key of entry `seq` of group g: the group in the high byte.
uint32_t KeyNumber(uint32_t g, uint32_t seq) { return (g << 24) | seq; }

TEST_P(SplitFillTest, LeavesAfterInsertsInGroups) {
  const SplitCase& sc = GetParam();
  TempDir dir;
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), dir.File("s.idx"), SchemaWithKeys({kKeyLength}),
                                TestPairing(), TinyCache(), &f)
                  .ok());
  BTree* t = f->tree(0);
  std::map<std::string, uint64_t> model;
  auto insert = [&](uint32_t number) {
    auto k = KeyOf(number, kKeyLength);
    ASSERT_TRUE(t->Insert(k.data(), number).ok()) << number;
    model[KeyString(k.data(), kKeyLength)] = number;
  };
  const uint32_t cap = NodeCapacity(kKeyLength);
  const uint32_t per_group = 20 * cap;
  std::vector<uint32_t> next(kGroups, 0);
  std::mt19937 rng(5);
  if (sc.run == 0) {
    std::vector<uint32_t> all;
    for (uint32_t g = 0; g < kGroups; ++g) {
      for (uint32_t s = 0; s < per_group; ++s) all.push_back(KeyNumber(g, s));
    }
    std::shuffle(all.begin(), all.end(), rng);
    for (uint32_t n : all) {
      insert(n);
      if (HasFatalFailure()) return;
    }
  } else {
    // Runs of one group after another, the group picked at random.
    for (uint32_t done = 0; done < kGroups * per_group;) {
      const uint32_t g = rng() % kGroups;
      for (uint32_t i = 0; i < sc.run && next[g] < per_group; ++i, ++done) {
        insert(KeyNumber(g, next[g]++));
        if (HasFatalFailure()) return;
      }
    }
  }
  uint64_t leaves = 0, last = 0;
  BTree::Cursor c;
  ASSERT_TRUE(t->First(&c).ok());
  for (const auto& [k, v] : model) {
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(KeyString(c.key.data(), kKeyLength), k);
    ASSERT_EQ(c.value, v);
    if (leaves == 0 || c.page != last) ++leaves;
    last = c.page;
    ASSERT_TRUE(t->Next(&c).ok());
  }
  EXPECT_FALSE(c.valid);
  const double full = static_cast<double>(model.size()) / cap;
  EXPECT_LE(static_cast<double>(leaves), full / sc.min_fill) << leaves << " leaves";
  EXPECT_GE(static_cast<double>(leaves), full / sc.max_fill) << leaves << " leaves";
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
}

// Runs of ascending inserts fill the leaves (but the last of each group
// and those a run's first insert splits, half and half); scattered
// inserts, which a full leaf shares with a neighbour before it splits,
// leave them between half and nine tenths full.
const SplitCase kCases[] = {
    {"RunsOfTen", 10, 1.0, 0.85}, {"RunsOfAThousand", 1000, 1.0, 0.9}, {"Scattered", 0, 0.9, 0.5}};

INSTANTIATE_TEST_SUITE_P(Orders, SplitFillTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SplitCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace isam::testing
