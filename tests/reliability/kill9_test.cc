// kill -9 at the engine level: the catalogue's four tables, opened through
// the engine's own calls, with a child killed at random moments.
#include <gtest/gtest.h>

#include <string>

#include "isam.h"
#include "reliability/harness_report.h"
#include "reliability/kill_harness.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

TEST(KillNineTest, AcknowledgedRecordsSurviveEveryKill) {
  isam::testing::TempDir dir;
  EngineCatalog tables;
  const uint64_t kills = CountFromEnv("RELIABILITY_KILLS", 50);
  KillFigures f = RunKillHarness(EngineAccess(tables.catalog()), dir.File("cat"), kills,
                                 CountFromEnv("RELIABILITY_SEED", 20261218));
  ExpectNothingLost("kill9-engine", f, kills);
}

// The same with the host reclaiming by itself all the time (any dead
// share starts a reclamation) and no compaction by hand: the kills land
// inside reclamation slices and swaps, and each open after one takes its
// leftovers back.
TEST(KillNineTest, AcknowledgedRecordsSurviveKillsInsideReclamations) {
  isam::testing::TempDir dir;
  EngineCatalog tables;
  CatalogAccess access = EngineAccess(tables.catalog());
  access.options.compact_per_mille = 0;
  auto open = access.open;
  access.open = [open](const std::string& base, bool create) {
    return isam_set_reclaim(1, 0) == ISAM_OK && open(base, create);
  };
  const uint64_t kills = CountFromEnv("RELIABILITY_KILLS", 50);
  KillFigures f =
      RunKillHarness(access, dir.File("cat"), kills, CountFromEnv("RELIABILITY_SEED", 20261219));
  ExpectNothingLost("kill9-engine-reclaiming", f, kills);
  EXPECT_GT(f.compact_leftovers, 0u) << "no kill landed inside a reclamation";
}

}  // namespace
}  // namespace reliability
