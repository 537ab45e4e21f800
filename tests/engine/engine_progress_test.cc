// isam_set_progress: the long maintenance calls report how far they have
// come, every few thousand units and at the end, never going back nor
// past the total; a removed or closed registration reports nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "isam.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

struct Reports {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  static void Add(uint64_t done, uint64_t total, void* self) {
    static_cast<Reports*>(self)->seen.emplace_back(done, total);
  }
};

class EngineProgressTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kRecords = 20'000;

  void SetUp() override {
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK);
    std::vector<uint8_t> r(64, 0);
    for (uint32_t i = 0; i < kRecords; ++i) {
      std::memcpy(r.data(), &i, 4);
      const uint32_t group = i % 7;
      std::memcpy(r.data() + 4, &group, 4);
      ASSERT_EQ(ADDREC(number(), r.data()), ISAM_OK);
    }
  }
  void TearDown() override { CLISAM(); }

  int16_t number() const { return table_.def.table_number; }

  isam::testing::TempDir tmp_;
  isam::testing::TwoKeyTable table_{tmp_.File("t"), 64};
};

TEST_F(EngineProgressTest, LongCallsReportUpToTheirTotal) {
  struct Call {
    const char* name;
    int16_t (*run)(int16_t table);
  } const calls[] = {
      {"verify", [](int16_t t) { return isam_verify(t, nullptr, nullptr); }},
      {"rebuild", [](int16_t t) { return isam_rebuild_index(t); }},
      {"salvage", [](int16_t t) { return isam_salvage(t, nullptr, nullptr); }},
      {"compact", [](int16_t t) { return isam_compact(t); }},
  };
  Reports reports;
  ASSERT_EQ(isam_set_progress(number(), &Reports::Add, &reports), ISAM_OK);
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    reports.seen.clear();
    ASSERT_EQ(c.run(number()), ISAM_OK) << isam_last_error();
    // At the start, inside the work and at its end, not only once.
    ASSERT_GE(reports.seen.size(), 4u);
    EXPECT_EQ(reports.seen.front().first, 0u);
    for (size_t i = 0; i < reports.seen.size(); ++i) {
      EXPECT_LE(reports.seen[i].first, reports.seen[i].second) << i;
      if (i > 0) {
        EXPECT_GE(reports.seen[i].first, reports.seen[i - 1].first) << i;
      }
    }
    // Every slot is gone through at least once.
    EXPECT_GE(reports.seen.back().second, uint64_t{kRecords});
    EXPECT_EQ(reports.seen.back().first, reports.seen.back().second);
  }
  // Removed: the calls run without a report.
  ASSERT_EQ(isam_set_progress(number(), nullptr, nullptr), ISAM_OK);
  reports.seen.clear();
  EXPECT_EQ(isam_verify(number(), nullptr, nullptr), ISAM_OK);
  EXPECT_TRUE(reports.seen.empty());
}

TEST_F(EngineProgressTest, ARegistrationEndsWithItsTable) {
  Reports reports;
  ASSERT_EQ(isam_set_progress(number(), &Reports::Add, &reports), ISAM_OK);
  const int16_t old = number();
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  EXPECT_EQ(isam_set_progress(old, &Reports::Add, &reports), ISAM_NOT_OPEN);
  // Reopened read-only: a new registration is allowed, the old one gone.
  table_.def.data_mode = static_cast<int16_t>(ISAM_MODE_SHARED | ISAM_MODE_READONLY);
  ASSERT_EQ(table_.Open(), ISAM_OK);
  EXPECT_EQ(isam_verify(number(), nullptr, nullptr), ISAM_OK);
  EXPECT_TRUE(reports.seen.empty());
  EXPECT_EQ(isam_set_progress(number(), &Reports::Add, &reports), ISAM_OK);
  EXPECT_EQ(isam_verify(number(), nullptr, nullptr), ISAM_OK);
  EXPECT_FALSE(reports.seen.empty());
  // A key number is not a table number.
  EXPECT_EQ(isam_set_progress(static_cast<int16_t>(number() + 1), &Reports::Add, &reports),
            ISAM_WRONG_NUMBER);
}

}  // namespace
