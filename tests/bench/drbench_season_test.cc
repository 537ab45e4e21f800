// The season's generator: which chunks an afile shares with the day before
// and after decides which chunk info records the season expects a sweep to
// delete, so the rule is held against the chunk ids themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "workload/season.h"

namespace drbench {
namespace {

TEST(DrbenchSeason, AChunkIsSharedWithTheNextDayExactlyWhenItsAfileThereNamesIt) {
  SeasonConfig config;
  config.days = 6;
  config.afiles_per_day = 30;
  const Season s(config, 7);
  std::set<std::pair<uint32_t, uint32_t>> seen;  // (group, chunk) of every day
  uint64_t shared = 0, not_shared = 0;
  for (uint32_t day = 1; day <= config.days; ++day) {
    for (uint32_t i = 0; i < config.afiles_per_day; ++i) {
      const uint32_t n = s.ChunkCount(day, i);
      ASSERT_GE(n, Season::kMinChunks);
      ASSERT_LE(n, Season::kMaxChunks);
      std::vector<uint32_t> next;
      if (day < config.days) {
        for (uint32_t q = 1; q <= s.ChunkCount(day + 1, i); ++q)
          next.push_back(s.ChunkId(day + 1, i, q));
      }
      for (uint32_t q = 1; q <= n; ++q) {
        const uint32_t id = s.ChunkId(day, i, q);
        const bool named_next = std::find(next.begin(), next.end(), id) != next.end();
        EXPECT_EQ(s.SharedWithNextDay(day, i, q), named_next) << day << " " << i << " " << q;
        (named_next ? shared : not_shared)++;
        // A chunk new on its day has an id no earlier chunk had.
        const bool is_new = seen.insert({s.ChunkGroup(i), id}).second;
        EXPECT_EQ(is_new, !s.SharedWithPreviousDay(day, i, q)) << day << " " << i << " " << q;
      }
    }
  }
  // Both kinds are common (about half of the chunks an afile of the next
  // day has are carried on): a quarter at least of all is each.
  EXPECT_GT(shared * 4, shared + not_shared);
  EXPECT_GT(not_shared * 4, shared + not_shared);
}

TEST(DrbenchSeason, TheDaysOfTheKillAndTheBackup) {
  const struct {
    uint32_t days, compact_every, kill, backup;
  } cases[] = {
      {60, 7, 30, 42}, {8, 3, 4, 6}, {5, 7, 2, 0}, {10, 0, 5, 0}, {4, 4, 2, 4},
  };
  for (const auto& c : cases) {
    SeasonConfig config;
    config.days = c.days;
    config.compact_every = c.compact_every;
    const Season s(config, 1);
    EXPECT_EQ(s.kill_day(), c.kill) << c.days << " " << c.compact_every;
    EXPECT_EQ(s.backup_day(), c.backup) << c.days << " " << c.compact_every;
    if (c.backup != 0) {
      EXPECT_TRUE(s.IsCompactionDay(c.backup));
    }
  }
}

}  // namespace
}  // namespace drbench
