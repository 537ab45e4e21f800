// How full a rebuild packs each key, judged by what the adds after it do:
// a key whose records came in ascending order (one by one, or in groups
// scattered inside) is packed full, and the next adds past its last leaf
// keep it so; a key whose adds fell between its values is left with room,
// so that the next tenth of adds, scattered the same way, splits few of
// its leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "btree/node_format.h"
#include "engine/index_test_util.h"
#include "isam.h"
#include "support/start_engine.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::TempDir;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 32;
constexpr uint32_t kRecords = 50000;

enum class Key2 {
  kAscending,  // grows with the record number
  kBursts,     // grows by groups of 50 records, scattered inside each group
  kScattered,  // scattered over all the adds
};

struct FillCase {
  const char* name;
  Key2 key2;
};

void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class RebuildFillTest : public ::testing::TestWithParam<FillCase> {
 protected:
  void SetUp() override { ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK); }
  void TearDown() override { CLISAM(); }

  // Adds records first..last: key 1 ascends with the number, key 2 as the
  // case says.
  void Add(TwoKeyTable* t, uint32_t first, uint32_t last) const {
    std::vector<uint8_t> rec(kRecordLength, 0);
    for (uint32_t i = first; i <= last; ++i) {
      PutBE32(rec.data(), i);
      const uint32_t scattered = i * 2654435761U;
      const uint32_t key2 = GetParam().key2 == Key2::kAscending ? i
                            : GetParam().key2 == Key2::kBursts  ? i / 50 * 64 + scattered % 50
                                                                : scattered;
      PutBE32(rec.data() + 4, key2);
      ASSERT_EQ(ADDREC(t->def.table_number, rec.data()), ISAM_OK) << i;
    }
  }
  // The leaves of each key of the closed table's index.
  static std::vector<uint64_t> Leaves(const TwoKeyTable& t) {
    std::unique_ptr<isam::IndexFile> f;
    EXPECT_TRUE(
        isam::IndexFile::Open(isam::Env::Posix(), t.base + ".idx", isam::testing::TinyCache(), &f)
            .ok());
    if (f == nullptr) return {};
    std::vector<uint64_t> leaves;
    for (size_t k = 0; k < 2; ++k) {
      uint64_t count = 0, last = 0;
      isam::BTree::Cursor c;
      EXPECT_TRUE(f->tree(k)->First(&c).ok());
      while (c.valid) {
        count += count == 0 || c.page != last ? 1 : 0;
        last = c.page;
        EXPECT_TRUE(f->tree(k)->Next(&c).ok());
      }
      leaves.push_back(count);
    }
    return leaves;
  }

  TempDir tmp_;
};

TEST_P(RebuildFillTest, AscendingKeysStayPackedAndScatteredOnesTakeTheNextAddsInPlace) {
  TwoKeyTable t(tmp_.File("f"), kRecordLength);
  ASSERT_EQ(t.Create(), ISAM_OK);
  Add(&t, 1, kRecords);
  ASSERT_EQ(isam_rebuild_index(t.def.table_number), ISAM_OK) << isam_last_error();
  ASSERT_EQ(CLISAM(), ISAM_OK);
  const std::vector<uint64_t> rebuilt = Leaves(t);
  ASSERT_EQ(rebuilt.size(), 2u);
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(t.Open(), ISAM_OK);
  const uint32_t more = kRecords / 10;
  Add(&t, kRecords + 1, kRecords + more);
  EXPECT_EQ(isam_verify(t.def.table_number, nullptr, nullptr), ISAM_OK);
  ASSERT_EQ(CLISAM(), ISAM_OK);
  const std::vector<uint64_t> grown = Leaves(t);
  ASSERT_EQ(grown.size(), 2u);
  // Key 1 (4 bytes) ascends in both cases; key 2 is 8 bytes with its
  // record-number suffix.
  const bool ascending[2] = {true, GetParam().key2 != Key2::kScattered};
  const uint32_t lengths[2] = {4, 8};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("key " + std::to_string(k + 1));
    const uint64_t cap = isam::NodeCapacity(lengths[k]);
    if (ascending[k]) {
      // Packed full; the adds past its last leaf make new leaves (at least
      // half full) and split none of the old ones.
      EXPECT_EQ(rebuilt[k], (kRecords + cap - 1) / cap);
      EXPECT_LE(grown[k], rebuilt[k] + 2 * (more + cap - 1) / cap + 1);
    } else {
      // With room, a tenth more scattered over the leaves splits few.
      EXPECT_LE(grown[k], rebuilt[k] + rebuilt[k] / 20) << rebuilt[k] << " leaves rebuilt";
    }
  }
}

const FillCase kCases[] = {{"AscendingKeys", Key2::kAscending},
                           {"AscendingBursts", Key2::kBursts},
                           {"ScatteredKey", Key2::kScattered}};

INSTANTIATE_TEST_SUITE_P(Orders, RebuildFillTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FillCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
