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
  ExpectNothingLost("kill9-engine", f, kills);
}

}  // namespace
}  // namespace reliability
