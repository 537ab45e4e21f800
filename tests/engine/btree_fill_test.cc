// How full inserts leave the leaves, and that every key stays findable
// while full leaves share entries with their neighbours: the insert orders
// of a catalogue (runs of ascending keys under many prefixes at once, keys
// of a new prefix between old ones, random keys), with checkpoints between
// batches so that the neighbours a leaf shares with are copied first,
// against a std::map model.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "btree/node_format.h"
#include "engine/index_test_util.h"

namespace isam::testing {
namespace {

enum class Order {
  kRunsSpread,     // sequence s of every prefix, then s + 1 of every prefix
  kRunsClustered,  // prefixes 16 at a time, each run whole before the next 16
  kRandom,         // random keys
};

struct FillCase {
  const char* name;
  Order order;
  uint16_t key_length;   // 4 prefix bytes, then the sequence (big-endian)
  uint32_t prefixes;     // runs
  uint32_t run;          // keys per run
  uint32_t checkpoint;   // inserts between checkpoints
  double fill_at_least;  // entries over the leaves' capacity
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class BTreeFillTest : public ::testing::TestWithParam<FillCase> {};

// Prefix p scrambled (a bijection), so runs start all over the key space
// in no order.
uint32_t Scramble(uint32_t p) {
  p ^= p >> 16;
  p *= 0x85EBCA6Bu;
  p ^= p >> 13;
  p *= 0xC2B2AE35u;
  return p ^ (p >> 16);
}

std::vector<uint8_t> RunKey(uint32_t prefix, uint32_t seq, uint16_t key_length) {
  std::vector<uint8_t> k(key_length, 0);
  PutBE32(k.data(), Scramble(prefix));
  PutBE32(k.data() + key_length - 4, seq);
  return k;
}

// The leaves of tree 0 in a closed index file, walked from its root as
// the header names it; *entries gets their entries.
uint64_t CountLeaves(const std::string& path, uint64_t* entries) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  std::vector<uint64_t> level{GetU64(bytes.data() + 72)}, next;
  uint64_t leaves = 0;
  *entries = 0;
  while (!level.empty()) {
    next.clear();
    for (const uint64_t page : level) {
      const NodeView v(bytes.data() + page * kIndexPageSize,
                       GetU16(bytes.data() + page * kIndexPageSize + 10));
      if (v.type() == kLeafPage) {
        ++leaves;
        *entries += v.count();
      } else {
        for (uint32_t i = 0; i < v.count(); ++i) next.push_back(v.value(i));
      }
    }
    level.swap(next);
  }
  return leaves;
}

TEST_P(BTreeFillTest, EveryKeyStaysFindableAndLeavesFill) {
  const FillCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("f.idx");
  std::unique_ptr<IndexFile> f;
  // A cache smaller than the tree, so neighbours are read back from the file.
  IndexFileOptions options;
  options.cache_bytes = 64 * kIndexPageSize;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), path, SchemaWithKeys({c.key_length}), TestPairing(),
                                options, &f)
                  .ok());
  std::map<std::string, uint64_t> model;
  std::mt19937 rng(7);
  const uint64_t n = uint64_t{c.prefixes} * c.run;
  uint64_t mark = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::vector<uint8_t> k;
    switch (c.order) {
      case Order::kRunsSpread:
        k = RunKey(static_cast<uint32_t>(i % c.prefixes), static_cast<uint32_t>(i / c.prefixes),
                   c.key_length);
        break;
      case Order::kRunsClustered: {
        const uint64_t group = i / (16 * c.run), r = i % (16 * c.run);
        k = RunKey(static_cast<uint32_t>(group * 16 + r % 16), static_cast<uint32_t>(r / 16),
                   c.key_length);
        break;
      }
      case Order::kRandom:
        k = RunKey(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), c.key_length);
        break;
    }
    const std::string ks = KeyString(k.data(), k.size());
    const Status st = f->tree(0)->Insert(k.data(), i);
    if (model.count(ks)) {
      ASSERT_TRUE(st.is(ISAM_DUPLICATE_KEY)) << st.ToString();
      continue;
    }
    ASSERT_TRUE(st.ok()) << i << ": " << st.ToString();
    model[ks] = i;
    if ((i + 1) % c.checkpoint == 0) {
      ASSERT_TRUE(f->Checkpoint(DataMark{++mark, mark}).ok());
      // Every key so far, by lookup: a separator moved wrongly hides keys.
      for (const auto& [key, value] : model) {
        uint64_t v = 0;
        ASSERT_TRUE(f->tree(0)->Get(reinterpret_cast<const uint8_t*>(key.data()), &v).ok())
            << "after " << i + 1 << " inserts";
        ASSERT_EQ(v, value);
      }
    }
  }
  Findings found;
  ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  ASSERT_TRUE(found.items.empty()) << found.Text();
  BTree::Cursor cur;
  ASSERT_TRUE(f->tree(0)->First(&cur).ok());
  for (const auto& [key, value] : model) {
    ASSERT_TRUE(cur.valid);
    ASSERT_EQ(KeyString(cur.key.data(), cur.key.size()), key);
    ASSERT_EQ(cur.value, value);
    ASSERT_TRUE(f->tree(0)->Next(&cur).ok());
  }
  EXPECT_FALSE(cur.valid);
  ASSERT_EQ(f->tree(0)->entry_count(), model.size());
  ASSERT_TRUE(f->Close(DataMark{++mark, mark}).ok());
  f.reset();
  uint64_t entries = 0;
  const uint64_t leaves = CountLeaves(path, &entries);
  ASSERT_EQ(entries, model.size());
  const double fill =
      static_cast<double>(entries) / (static_cast<double>(leaves) * NodeCapacity(c.key_length));
  EXPECT_GE(fill, c.fill_at_least) << leaves << " leaves";
}

// With 50/50 splits alone these fill 65-69% of the leaves.
INSTANTIATE_TEST_SUITE_P(
    Orders, BTreeFillTest,
    ::testing::Values(FillCase{"runs_spread_8", Order::kRunsSpread, 8, 2000, 60, 7000, 0.76},
                      FillCase{"runs_clustered_8", Order::kRunsClustered, 8, 1600, 100, 9000, 0.76},
                      FillCase{"runs_spread_16", Order::kRunsSpread, 16, 1500, 40, 5000, 0.76},
                      FillCase{"random_16", Order::kRandom, 16, 1, 60000, 11000, 0.76},
                      FillCase{"random_260", Order::kRandom, 260, 1, 4000, 900, 0.7}),
    [](const ::testing::TestParamInfo<FillCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace isam::testing
