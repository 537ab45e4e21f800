// Power cuts judged across the whole catalogue.  The four tables live on
// one fault-injecting Env and take a host's writes (host_workload.h):
// afiles with their chunk records interleaved, completion flags, OML
// records, syncs, reopens of all four tables, and idle spells in which
// only the engine's sync thread acts.
//
// Each cut lands between calls, inside a call (one kind of file operation
// fails from its n-th call on: the machine stops there), or inside a sync
// (the power fails while a File::Sync runs).  Now and then the power fails
// again during the recovery's own syncs.  Then the four tables are opened
// together, as the library opens them, and judged (global_prefix.h): they
// must hold ONE prefix of the host's writes in the host's order, that
// prefix must hold every write acknowledged more than a second of the
// Env's clock before the cut, and no complete afile may miss a chunk
// record.  The workload goes on from the recovered state; a catalogue
// that broke a rule is given up and a new one started, so that every
// cut is judged.
//
// The time-bound tests below put the second rule to single cases: one
// table written and left idle while the others are idle, written at once,
// or kept busy.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "reliability/catalog_model.h"
#include "reliability/fault_env_fixture.h"
#include "reliability/global_prefix.h"
#include "reliability/harness_report.h"
#include "reliability/host_workload.h"
#include "support/fault_env.h"

namespace reliability {
namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;

constexpr uint64_t kBound = 1'000'000;  // the contract's second, in Env micros

struct Config {
  const char* name;
  size_t cache_bytes;   // each index file's page cache
  size_t budget_bytes;  // the budget all four share (0: the engine's default)
  uint32_t sync_every;  // writes between sync points (0: time only)
};

// The small caches also share a budget smaller than their sum, so that a
// miss of one table evicts (and writes) dirty pages of another.
const Config kConfigs[] = {
    {"defaults", 32u << 20, 0, 0},
    {"small_shared_cache_count_trigger", 6 * 4096, 12 * 4096, 50},
};

const Op kMidCallOps[] = {Op::kWrite, Op::kSync, Op::kAllocate, Op::kTruncate, Op::kMap, Op::kOpen};

enum class CutKind { kBetweenCalls, kInCall, kInSync };

struct Figures {
  uint64_t cuts = 0, in_call_cuts = 0, in_sync_cuts = 0, recovery_cuts = 0, recoveries = 0;
  uint64_t writes = 0, writes_dropped = 0, records_verified = 0;
  uint64_t idle_seconds = 0, catalogues = 0;
  uint64_t broken_cuts = 0;  // cuts after which any rule failed
  uint64_t not_one_prefix = 0, bound_lost = 0, broken_afiles = 0, other_failures = 0;
  std::string first_failure;
  void Fail(const std::string& what) {
    if (first_failure.empty()) first_failure = what;
  }
};

// Opens the four tables (the engine started) and reads every record.
std::string ReadCatalogue(const Catalog& cat, const CatalogModel& model, char* base,
                          std::array<TableState, kTables>* got) {
  if (StartEngine() != ISAM_OK) return "the engine did not start";
  const int16_t st = cat.OpenAll(base);
  if (st != ISAM_OK) return "the catalogue did not open: status " + std::to_string(st);
  for (int t = 0; t < kTables; ++t) {
    std::string err = ReadState(cat.number(t), model.shapes[t], &(*got)[t]);
    if (!err.empty()) return std::string(kTableFiles[t].name) + ": " + err;
  }
  return {};
}

using GroupPowerCutTest = FaultEnvTest;

TEST_F(GroupPowerCutTest, EveryCutLeavesOnePrefixOfTheHostsWritesHoldingTheLastSecond) {
  const uint64_t total_cuts = CountFromEnv("RELIABILITY_GROUP_CUTS", 300);
  const uint64_t cuts_per_catalogue = 8;
  Rng rng(CountFromEnv("RELIABILITY_SEED", 20261218));
  EngineCatalog tables;
  const Catalog& cat = tables.catalog();
  Figures f;
  std::string base = "/group/cat";

  for (uint64_t life = 0; f.cuts < total_cuts; ++life) {
    const Config& cfg = kConfigs[life % std::size(kConfigs)];
    SCOPED_TRACE(std::string("config ") + cfg.name + ", catalogue " + std::to_string(life));
    auto& o = isam::Engine::Get().TEST_options();
    o.index.cache_bytes = cfg.cache_bytes;
    isam::Engine::Get().TEST_index_cache().TEST_SetBudget(cfg.budget_bytes != 0 ? cfg.budget_bytes
                                                                                : saved_budget_);
    o.data.sync_every_writes = cfg.sync_every;
    FaultEnv env;
    isam::TEST_SetEnv(&env);
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(cat.CreateAll(base.data()), ISAM_OK);
    ++f.catalogues;
    CatalogModel model(cat);
    HostLog log;
    std::string boot = env.BootId();
    Op fault_op = Op::kWrite;
    uint64_t fault_at = 0;  // the count of fault_op at which the machine stops; 0: none
    auto stopped = [&] {
      return env.BootId() != boot || (fault_at != 0 && env.Count(fault_op) >= fault_at);
    };
    HostWorkload w(cat, &model, &log, &env, base.data(), rng.Next(), stopped);
    bool broken = false;

    for (uint64_t c = 0; c < cuts_per_catalogue && f.cuts < total_cuts && !broken; ++c) {
      const uint32_t r = rng.Below(100);
      CutKind kind = r < 40 ? CutKind::kBetweenCalls : r < 75 ? CutKind::kInCall : CutKind::kInSync;
      boot = env.BootId();
      fault_at = 0;
      if (kind == CutKind::kInCall) {
        fault_op = kMidCallOps[rng.Below(std::size(kMidCallOps))];
        const uint64_t n = 1 + rng.Below(40);
        fault_at = env.Count(fault_op) + n;
        env.FailNth(fault_op, n, ISAM_IO_ERROR);
      } else if (kind == CutKind::kInSync) {
        env.PowerCutAtSync(1 + rng.Below(12), rng.Next());
      }
      const uint32_t steps = kind == CutKind::kBetweenCalls ? 1 + rng.Below(600) : 4000;
      for (uint32_t i = 0; i < steps && !stopped(); ++i) {
        std::string wrong;
        const size_t before = log.ops.size();
        const int16_t st = w.Step(&wrong);
        f.writes += log.ops.size() - before;
        if (!wrong.empty()) {
          ++f.other_failures;
          f.Fail("before the cut: " + wrong);
        }
        if (stopped()) break;
        if (st != ISAM_OK) {
          ++f.other_failures;
          f.Fail("a step failed with no fault: status " + std::to_string(st) + ": " +
                 isam_last_error());
          broken = true;
          break;
        }
      }
      // The machine stops: the cut is now, unless it came inside a sync.
      const uint64_t cut_micros = env.NowMicros();
      if (env.BootId() == boot) {
        env.SimulatePowerCut(rng.Next());
      } else {
        ++f.in_sync_cuts;
      }
      if (fault_at != 0 && env.Count(fault_op) >= fault_at) ++f.in_call_cuts;
      env.ClearFaults();
      fault_at = 0;
      ++f.cuts;
      CLISAM();  // every file operation fails now; only the memory goes

      // Recovery, cut now and then by a power failure in one of its syncs.
      if (rng.Percent(30)) {
        const std::string before = env.BootId();
        env.PowerCutAtSync(1 + rng.Below(6), rng.Next());
        if (StartEngine() == ISAM_OK) (void)cat.OpenAll(base.data());
        env.ClearFaults();
        if (env.BootId() != before) ++f.recovery_cuts;
        CLISAM();
      }
      boot = env.BootId();
      std::array<TableState, kTables> got;
      std::string err = ReadCatalogue(cat, model, base.data(), &got);
      if (!err.empty()) {
        ++f.other_failures;
        ++f.broken_cuts;
        f.Fail("after cut " + std::to_string(f.cuts) + ": " + err);
        broken = true;
        break;
      }
      ++f.recoveries;
      PrefixVerdict v = JudgeCut(log, got, cut_micros, kBound);
      if (!v.findings.empty()) {
        ++f.broken_cuts;
        f.Fail("after cut " + std::to_string(f.cuts) + ": " + v.findings.front());
      }
      f.bound_lost += v.bound_lost;
      f.broken_afiles += v.broken_afiles;
      if (!v.consistent) {
        ++f.not_one_prefix;
        broken = true;  // the log no longer describes the tables
        break;
      }
      f.writes_dropped += v.dropped;
      log.Truncate(v.prefix);
      w.Restart();
      err = model.CheckAll(cat, &f.records_verified);
      if (!err.empty()) {
        ++f.other_failures;
        f.Fail("after cut " + std::to_string(f.cuts) + ": " + err);
        broken = true;
      }
    }
    f.idle_seconds += w.idle_micros() / 1'000'000;
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }

  ReportFigures("group-power-cut", {{"cuts", f.cuts},
                                    {"in_call_cuts", f.in_call_cuts},
                                    {"in_sync_cuts", f.in_sync_cuts},
                                    {"recovery_cuts", f.recovery_cuts},
                                    {"recoveries", f.recoveries},
                                    {"catalogues", f.catalogues},
                                    {"writes", f.writes},
                                    {"unsynced_writes_dropped", f.writes_dropped},
                                    {"idle_seconds", f.idle_seconds},
                                    {"records_verified", f.records_verified},
                                    {"broken_cuts", f.broken_cuts},
                                    {"not_one_prefix", f.not_one_prefix},
                                    {"bound_writes_lost", f.bound_lost},
                                    {"broken_afiles", f.broken_afiles},
                                    {"other_failures", f.other_failures}});
  EXPECT_EQ(f.cuts, total_cuts);
  EXPECT_EQ(f.broken_cuts, 0u) << f.first_failure;
  EXPECT_EQ(f.other_failures, 0u) << f.first_failure;
  EXPECT_TRUE(f.first_failure.empty()) << f.first_failure;
}

// The time bound, case by case.  A catalogue whose every table holds a
// durable record takes the case's writes, the clock moves on (the sync
// thread woken), the power fails, and the four tables are opened and
// judged as above.  Each case runs under several cut seeds, as the
// sectors that survive a cut are chosen at random.
class BoundCatalogue {
 public:
  BoundCatalogue() { isam::TEST_SetEnv(&env_); }
  ~BoundCatalogue() {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
  BoundCatalogue(const BoundCatalogue&) = delete;
  BoundCatalogue& operator=(const BoundCatalogue&) = delete;

  // One record in every table, made durable by a close.
  std::string Create() {
    if (StartEngine() != ISAM_OK || cat_.CreateAll(base_.data()) != ISAM_OK)
      return "the catalogue was not created";
    for (int t = 0; t < kTables; ++t)
      if (Add(t) != ISAM_OK) return std::string("the first add to ") + kTableFiles[t].name;
    if (cat_.CloseAll() != ISAM_OK || cat_.OpenAll(base_.data()) != ISAM_OK)
      return "the catalogue did not close and reopen";
    return {};
  }
  int16_t Add(int t) {
    const uint32_t n = model_.tables[t].count() + 1;
    std::string img = MakeImage(model_.shapes[t], n, 0);
    log_.ops.push_back({static_cast<uint8_t>(t), n, 0, false, 0});
    const int16_t st = ADDREC(cat_.number(t), img.data());
    if (st == ISAM_OK) {
      log_.ops.back().acknowledged = true;
      log_.ops.back().ack_micros = env_.NowMicros();
      model_.tables[t].versions.push_back(0);
    }
    return st;
  }
  uint32_t count(int t) const { return model_.tables[t].count(); }
  // The clock moves on, the sync thread wakes.
  void Pass(uint64_t micros) {
    env_.AdvanceMicros(micros);
    (void)isam::Engine::Get().TEST_TakeDueSyncPoints();
  }
  // Cuts, reopens and judges; *err says why the catalogue could not be read.
  PrefixVerdict CutAndJudge(uint64_t seed, std::array<TableState, kTables>* got, std::string* err) {
    const uint64_t cut = env_.NowMicros();
    env_.SimulatePowerCut(seed);
    CLISAM();
    *err = ReadCatalogue(cat_, model_, base_.data(), got);
    return JudgeCut(log_, *got, cut, kBound);
  }

 private:
  FaultEnv env_;
  EngineCatalog tables_;
  const Catalog& cat_ = tables_.catalog();
  CatalogModel model_{cat_};
  HostLog log_;
  std::string base_ = "/bound/cat";
};

enum class Others { kIdle, kWrittenFirst, kBusy };

struct IdleCase {
  int idle;  // the table written once and left idle
  Others others;
};

constexpr uint64_t kSeedsPerCase = 8;

class IdleTableTest : public FaultEnvTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTableTest, AWriteIdleForOneAndAHalfSecondsSurvivesTheCut) {
  const IdleCase c = GetParam();
  for (uint64_t seed = 0; seed < kSeedsPerCase; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    BoundCatalogue b;
    ASSERT_EQ(b.Create(), "");
    if (c.others == Others::kWrittenFirst) {
      for (int t = 0; t < kTables; ++t) {
        if (t != c.idle) {
          ASSERT_EQ(b.Add(t), ISAM_OK);
        }
      }
    }
    ASSERT_EQ(b.Add(c.idle), ISAM_OK);
    const uint32_t n = b.count(c.idle);
    // 1.5 s in steps of 0.1 s; a busy host writes the other tables at each.
    for (int step = 0; step < 15; ++step) {
      if (c.others == Others::kBusy) {
        for (int t = 0; t < kTables; ++t) {
          if (t != c.idle) {
            ASSERT_EQ(b.Add(t), ISAM_OK);
          }
        }
      }
      b.Pass(100'000);
    }
    std::array<TableState, kTables> got;
    std::string err;
    PrefixVerdict v = b.CutAndJudge(1000 + seed, &got, &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(got[c.idle].count(n), 1u)
        << kTableFiles[c.idle].name << " lost its write made 1.5 s before the cut";
    for (const std::string& finding : v.findings) ADD_FAILURE() << finding;
  }
}

std::string IdleCaseName(const ::testing::TestParamInfo<IdleCase>& info) {
  static const char* const kOthers[] = {"OthersIdle", "OthersWrittenFirst", "OthersBusy"};
  return std::string(kTableFiles[info.param.idle].name) + "_" +
         kOthers[static_cast<int>(info.param.others)];
}

std::vector<IdleCase> AllIdleCases() {
  std::vector<IdleCase> cases;
  for (int t = 0; t < kTables; ++t)
    for (Others o : {Others::kIdle, Others::kWrittenFirst, Others::kBusy}) cases.push_back({t, o});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryTable, IdleTableTest, ::testing::ValuesIn(AllIdleCases()),
                         IdleCaseName);

// Writes younger than the bound may be lost, but only from the end of the
// host's order: three rounds over the tables in the row's order, 1 ms
// apart, then half a second before the cut.
struct RecentCase {
  const char* name;
  std::array<int, kTables> order;
};

const RecentCase kRecentCases[] = {
    {"LibraryOrder", {kChunkMap, kChunkInfo, kMetaData, kOmlData}},
    {"MetadataFirst", {kMetaData, kChunkInfo, kChunkMap, kOmlData}},
    {"OmlFirst", {kOmlData, kMetaData, kChunkMap, kChunkInfo}},
};

class RecentWritesTest : public FaultEnvTest, public ::testing::WithParamInterface<RecentCase> {};

TEST_P(RecentWritesTest, AreLostOnlyFromTheEndOfTheHostsOrder) {
  const RecentCase& c = GetParam();
  for (uint64_t seed = 0; seed < kSeedsPerCase; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    BoundCatalogue b;
    ASSERT_EQ(b.Create(), "");
    for (int round = 0; round < 3; ++round) {
      for (int t : c.order) {
        ASSERT_EQ(b.Add(t), ISAM_OK);
        b.Pass(1'000);
      }
    }
    b.Pass(500'000);
    std::array<TableState, kTables> got;
    std::string err;
    PrefixVerdict v = b.CutAndJudge(2000 + seed, &got, &err);
    ASSERT_EQ(err, "");
    EXPECT_TRUE(v.consistent);
    for (const std::string& finding : v.findings) ADD_FAILURE() << finding;
  }
}

std::string RecentCaseName(const ::testing::TestParamInfo<RecentCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Orders, RecentWritesTest, ::testing::ValuesIn(kRecentCases),
                         RecentCaseName);

}  // namespace
}  // namespace reliability
