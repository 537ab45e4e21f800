// kill -9 at the engine level: the catalogue's four tables, opened through
// the engine's own calls, with a child killed at random moments.
#include <gtest/gtest.h>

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
  ReportFigures("kill9-engine", {{"kills", f.kills},
                                 {"kills_during_open", f.kills_during_open},
                                 {"steps_acknowledged", f.steps_acknowledged},
                                 {"in_flight_landed", f.in_flight_landed},
                                 {"records_verified", f.records_verified},
                                 {"records_lost", f.records_lost},
                                 {"failed_checks", f.failed_checks}});
  EXPECT_EQ(f.kills, kills);
  EXPECT_EQ(f.records_lost, 0u) << f.first_failure;
  EXPECT_EQ(f.failed_checks, 0u) << f.first_failure;
  EXPECT_GT(f.records_verified, 0u);
}

}  // namespace
}  // namespace reliability
