// The index caches' budget as a host sets it (isam_set_cache_budget) and
// the engine's memory as a host reads it (isam_get_memory_info): a set
// budget bounds the frames the caches make, 0 brings the default back,
// and the memory goes back to the kernel when the last table closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "isam.h"
#include "support/start_engine.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::TempDir;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 32;
constexpr uint64_t kPage = 4096;

isam_memory_info Memory() {
  isam_memory_info m{};
  EXPECT_EQ(isam_get_memory_info(&m), ISAM_OK);
  return m;
}

class CacheBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    default_budget_ = Memory().cache_budget_bytes;
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  }
  void TearDown() override {
    CLISAM();
    isam_set_cache_budget(0);
  }

  // Adds records 1..n and reads every one back through both keys, so that
  // every index page is wanted at least once.
  void AddAndRead(TwoKeyTable* t, uint32_t n) {
    std::vector<uint8_t> rec(kRecordLength), back(kRecordLength);
    for (uint32_t i = 1; i <= n; ++i) {
      std::memset(rec.data(), static_cast<int>(i), rec.size());
      std::memcpy(rec.data(), &i, 4);
      const uint32_t second = i * 2654435761U;  // scattered over key 2
      std::memcpy(rec.data() + 4, &second, 4);
      ASSERT_EQ(ADDREC(t->def.table_number, rec.data()), ISAM_OK) << i;
    }
    for (uint32_t i = 1; i <= n; ++i) {
      ASSERT_EQ(EQLREC(static_cast<int16_t>(t->def.table_number + 1), &i, back.data()), ISAM_OK);
      uint32_t got = 0;
      std::memcpy(&got, back.data(), 4);
      ASSERT_EQ(got, i);
    }
  }

  TempDir tmp_;
  uint64_t default_budget_ = 0;
};

// Budgets past the smallest (8 pages): the frames made stay within the
// budget (give or take the pins of one operation) while the index is many
// times larger, and every record still reads back.
TEST_F(CacheBudgetTest, ASetBudgetBoundsTheFramesMadeAndTheRecordsStillReadBack) {
  struct Case {
    uint64_t set;
    uint64_t in_effect;
  };
  const Case cases[] = {{1, 8 * kPage}, {16 * kPage, 16 * kPage}, {100 * kPage, 100 * kPage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(isam_set_cache_budget(c.set), ISAM_OK);
    EXPECT_EQ(Memory().cache_budget_bytes, c.in_effect);
    TwoKeyTable t(tmp_.File("t" + std::to_string(c.set)), kRecordLength);
    ASSERT_EQ(t.Create(), ISAM_OK);
    AddAndRead(&t, 25000);
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(t.def.table_number, &info), ISAM_OK);
    ASSERT_GT(info.index_pages * kPage, 2 * c.in_effect) << "the index fits the budget";
    const isam_memory_info m = Memory();
    // Frames come in blocks of up to 256 (1 MiB): the budget rounded up to
    // a whole block, plus a block for the frames pins may add.
    const uint64_t block = std::min<uint64_t>(256, std::bit_ceil(c.in_effect / kPage)) * kPage;
    EXPECT_LE(m.cache_bytes, (c.in_effect + block - 1) / block * block + block);
    EXPECT_LE(m.cached_bytes, m.cache_bytes);
    EXPECT_GE(m.mapped_bytes, m.cache_bytes);
    ASSERT_EQ(CLIFIL(&t.def), ISAM_OK);
  }
}

// 0 brings the default back, and with the last table closed the caches'
// memory, all of it the engine's own mapping, is back with the kernel.
TEST_F(CacheBudgetTest, ZeroRestoresTheDefaultAndTheLastCloseReturnsTheMemory) {
  ASSERT_EQ(isam_set_cache_budget(64 * kPage), ISAM_OK);
  TwoKeyTable t(tmp_.File("t"), kRecordLength);
  ASSERT_EQ(t.Create(), ISAM_OK);
  AddAndRead(&t, 20000);
  EXPECT_GT(Memory().cache_bytes, 0U);
  ASSERT_EQ(isam_set_cache_budget(0), ISAM_OK);
  EXPECT_EQ(Memory().cache_budget_bytes, default_budget_);
  ASSERT_EQ(CLIFIL(&t.def), ISAM_OK);
  const isam_memory_info m = Memory();
  EXPECT_EQ(m.cache_bytes, 0U);
  EXPECT_EQ(m.cached_bytes, 0U);
  EXPECT_EQ(m.mapped_bytes, 0U);
  EXPECT_EQ(isam_get_memory_info(nullptr), ISAM_BAD_ARGUMENT);
}

}  // namespace
