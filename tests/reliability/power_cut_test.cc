// Power cuts: the catalogue's four tables on the fault-injecting Env, which
// keeps every unsynced write apart and at a cut keeps a random subset of
// the unsynced sectors (so blocks tear in the middle) and drops the rest.
//
// Each cut lands either between calls, after a random stretch of the mixed
// workload, or inside a call: one kind of file operation starts failing at
// its n-th call (as if the machine stopped there), the workload runs until
// a step fails, and the power goes.  After every cut all four tables must
// open (recovering by themselves); each table must hold exactly the state
// after some prefix of its own steps that includes everything up to its
// last sync point or close; and the full check of every table must pass.
// The workload then goes on from the recovered state.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "reliability/catalog_model.h"
#include "reliability/catalog_workload.h"
#include "reliability/fault_env_fixture.h"
#include "reliability/harness_report.h"
#include "support/fault_env.h"

namespace reliability {
namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;

struct Config {
  const char* name;
  size_t cache_bytes;       // index page cache
  uint32_t sync_every;      // writes between the engine's own sync points
  WorkloadOptions options;  // weights of syncs, reopens and compactions
};

const Config kConfigs[] = {
    {"every_1000_writes", 32u << 20, 1000, {}},
    {"small_cache_frequent_sync", 6 * 4096, 40, {}},
    {"many_reopens", 8 * 4096, 1000, {{3000, 1000, 250, 1000}, {40, 25, 10, 25}, 2, 25, 0}},
    {"compactions", 32u << 20, 200, {{3000, 1000, 250, 1000}, {40, 25, 10, 25}, 3, 3, 15}},
    // The engine's default: no count, a sync point once a second of the
    // Env's clock has passed (the workload moves it on now and then).
    {"time_only", 32u << 20, 0, {{3000, 1000, 250, 1000}, {40, 25, 10, 25}, 0, 0, 0}},
};

const Op kMidCallOps[] = {Op::kWrite,    Op::kSync,   Op::kAllocate,
                          Op::kTruncate, Op::kRename, Op::kMap};

struct Figures {
  uint64_t cuts = 0, mid_call_cuts = 0, recoveries = 0, index_rebuilds = 0, steps = 0;
  uint64_t prefix_steps_kept = 0, prefix_steps_dropped = 0, records_verified = 0;
  uint64_t synced_records_lost = 0, inconsistencies = 0;
  std::string first_failure;
  void Fail(const std::string& what) {
    ++inconsistencies;
    if (first_failure.empty()) first_failure = what;
  }
};

// One table's steps since the catalogue was created: (record, version).
struct TableLog {
  std::vector<std::pair<uint32_t, uint32_t>> steps;
  size_t durable = 0;  // steps made durable by a sync point or a close
};

// The state after the first j steps.
TableModel StateAfter(const TableLog& log, size_t j) {
  TableModel m;
  for (size_t i = 0; i < j; ++i) {
    auto [n, v] = log.steps[i];
    if (n > m.count()) {
      m.versions.push_back(v);
    } else {
      m.versions[n - 1] = v;
    }
  }
  return m;
}

// The longest prefix j >= log.durable whose state is `got`, or -1.
long MatchPrefix(const TableLog& log, const TableState& got) {
  std::map<uint32_t, uint32_t> s;
  auto differs = [&](uint32_t n) {
    auto a = s.find(n);
    if (a != s.end() && a->second == kDeleted) a = s.end();  // no record
    auto b = got.find(n);
    if (a == s.end() || b == got.end()) return (a == s.end()) != (b == got.end());
    return a->second != b->second;
  };
  size_t mismatches = got.size();
  long best = -1;
  for (size_t j = 0;; ++j) {
    if (j >= log.durable && mismatches == 0) best = static_cast<long>(j);
    if (j == log.steps.size()) break;
    auto [n, v] = log.steps[j];
    const bool before = differs(n);
    s[n] = v;
    const bool after = differs(n);
    mismatches = mismatches + (after ? 1 : 0) - (before ? 1 : 0);
  }
  return best;
}

using PowerCutTest = FaultEnvTest;

TEST_F(PowerCutTest, EveryCutRecoversToAPrefixHoldingTheSyncedState) {
  const uint64_t total_cuts = CountFromEnv("RELIABILITY_CUTS", 100);
  const uint64_t cuts_per_catalogue = 10;
  Rng rng(CountFromEnv("RELIABILITY_SEED", 20261218));
  EngineCatalog tables;
  const Catalog& cat = tables.catalog();
  Figures f;
  std::string base = "/power/cat";

  for (uint64_t life = 0; f.cuts < total_cuts && f.first_failure.empty(); ++life) {
    const Config& cfg = kConfigs[life % std::size(kConfigs)];
    SCOPED_TRACE(std::string("config ") + cfg.name + ", catalogue " + std::to_string(life));
    auto& o = isam::Engine::Get().TEST_options();
    o.index.cache_bytes = cfg.cache_bytes;
    o.data.sync_every_writes = cfg.sync_every;
    FaultEnv env;
    isam::TEST_SetEnv(&env);
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(cat.CreateAll(base.data()), ISAM_OK);
    CatalogModel model(cat);
    std::array<TableLog, kTables> logs;

    for (uint64_t c = 0; c < cuts_per_catalogue && f.cuts < total_cuts; ++c) {
      const bool mid_call = rng.Percent(40);
      if (mid_call) {
        env.FailNth(kMidCallOps[rng.Below(std::size(kMidCallOps))], 1 + rng.Below(12),
                    ISAM_IO_ERROR);
      }
      Workload w(cat, &model, base.data(), rng.Next(), cfg.options);
      const uint32_t steps = mid_call ? 3000 : 1 + rng.Below(800);
      for (uint32_t i = 0; i < steps; ++i) {
        if (rng.Percent(2)) env.AdvanceMicros(rng.Below(1'500'000));
        Step s = w.Choose();
        std::string wrong;
        const int16_t st = w.Run(s, &wrong);
        ++f.steps;
        if (!wrong.empty()) f.Fail("before the cut: " + wrong);
        TableLog& log = logs[s.table];
        if (s.changes_data()) {
          // A failed step may have landed all the same; the prefix check
          // accepts either.
          log.steps.emplace_back(s.number, s.version);
        }
        if (st != ISAM_OK) {
          if (!mid_call) f.Fail("step failed without a fault: status " + std::to_string(st));
          break;
        }
        if (s.kind == StepKind::kSync || s.kind == StepKind::kReopen)
          log.durable = log.steps.size();
      }
      // The model has run ahead with every successful step; what counts
      // from here on is the log.
      env.SimulatePowerCut(rng.Next());
      env.ClearFaults();
      ++f.cuts;
      if (mid_call) ++f.mid_call_cuts;
      CLISAM();  // every file operation fails now; only the memory goes

      ASSERT_EQ(StartEngine(), ISAM_OK);
      const int16_t st = cat.OpenAll(base.data());
      if (st != ISAM_OK) {
        f.Fail("the catalogue did not open after cut " + std::to_string(f.cuts) + ": status " +
               std::to_string(st) + ": " + isam_last_error());
        break;
      }
      ++f.recoveries;
      for (int t = 0; t < kTables; ++t) {
        isam_table_info info{};
        if (isam_get_table_info(cat.number(t), &info) == ISAM_OK && info.index_rebuilt)
          ++f.index_rebuilds;
        TableState got;
        std::string err = ReadState(cat.number(t), model.shapes[t], &got);
        if (!err.empty()) {
          f.Fail(std::string(kTableFiles[t].name) + ": " + err);
          continue;
        }
        TableLog& log = logs[t];
        const long j = MatchPrefix(log, got);
        if (j < 0) {
          // Judge against the synced state: what of it is gone?
          TableModel synced = StateAfter(log, log.durable);
          uint64_t lost = 0;
          for (uint32_t n = 1; n <= synced.count(); ++n) {
            auto it = got.find(n);
            if (!synced.live(n)) continue;
            if (it == got.end()) {
              ++lost;
            } else if (it->second != synced.versions[n - 1]) {
              bool later = false;  // a later rewrite of it is no loss
              for (size_t i = log.durable; i < log.steps.size(); ++i)
                later = later || (log.steps[i] == std::make_pair(n, it->second));
              if (!later) ++lost;
            }
          }
          f.synced_records_lost += lost;
          f.Fail(std::string(kTableFiles[t].name) + ": after cut " + std::to_string(f.cuts) +
                 " the table is no prefix of its steps (" + std::to_string(got.size()) +
                 " records, " + std::to_string(lost) + " of the synced state lost)");
          continue;
        }
        f.prefix_steps_kept += static_cast<uint64_t>(j);
        f.prefix_steps_dropped += log.steps.size() - static_cast<uint64_t>(j);
        log.steps.resize(static_cast<size_t>(j));
        log.durable = std::min(log.durable, log.steps.size());
        model.tables[t] = StateAfter(log, log.steps.size());
      }
      std::string err = model.CheckAll(cat, &f.records_verified);
      if (!err.empty()) f.Fail("after cut " + std::to_string(f.cuts) + ": " + err);
    }
    // After a failure the catalogue may be partly open; the failure is
    // what counts then.
    ASSERT_TRUE(cat.CloseAll() == ISAM_OK || !f.first_failure.empty()) << isam_last_error();
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }

  ReportFigures("power-cut", {{"cuts", f.cuts},
                              {"mid_call_cuts", f.mid_call_cuts},
                              {"recoveries", f.recoveries},
                              {"index_rebuilds", f.index_rebuilds},
                              {"steps", f.steps},
                              {"steps_kept", f.prefix_steps_kept},
                              {"unsynced_steps_dropped", f.prefix_steps_dropped},
                              {"records_verified", f.records_verified},
                              {"synced_records_lost", f.synced_records_lost},
                              {"inconsistencies", f.inconsistencies}});
  EXPECT_EQ(f.cuts, total_cuts);
  EXPECT_EQ(f.recoveries, f.cuts) << f.first_failure;
  EXPECT_EQ(f.synced_records_lost, 0u) << f.first_failure;
  EXPECT_EQ(f.inconsistencies, 0u) << f.first_failure;
}

}  // namespace
}  // namespace reliability
