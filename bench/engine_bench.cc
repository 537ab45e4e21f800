// Google Benchmark cases of the engine alone, through isam.h, on the
// chunk map table of the shared workload (56-byte records, key 1 unique
// over 16 bytes, key 2 the afile id with duplicates):
//   BulkAdd2Keys  create a table and add N records with both keys
//   ExactRead     EQLREC on key 1, random existing keys
//   GteRead       GTEREC on key 1, random keys that fall between records
//   SetWalk       FRSSET/NXTSET over one afile's 100 records on key 2
//   FullWalk      FRSREC/NXTREC over every record in key-1 order
//   Reopen        OPNIFILX of a cleanly closed table
//   Rebuild       isam_rebuild_index of every key from the data file
//   Verify        isam_verify of the whole table, no progress registered
//   VerifyProgress  the same with a progress callback (isam_set_progress)
//                 registered: what the reports cost
//   GroupSyncPoint  one add to each of T tables (T = 1, 4), then isam_sync:
//                 what a sync point of a group with T tables written costs
// N runs from 10^4 by tens up to --max_records (default 10^6).  Tables live
// in a temporary directory under $TMPDIR (or /tmp), removed at the end.
#include <benchmark/benchmark.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drcatalog_maintenance.h"
#include "isam.h"
#include "tools/numeric_option.h"
#include "workload/records.h"
#include "workload/workload.h"

namespace {

using drbench::Workload;
namespace chunkmap = drbench::chunkmap;

std::string g_dir;

void Check(int rc, const char* what) {
  if (rc != ISAM_OK) {
    std::fprintf(stderr, "engine_bench: %s: %d %s\n", what, rc, isam_status_text(rc));
    std::abort();
  }
}

// One chunk map table of N records: its definition (which must outlive the
// open table) and its workload.
class Table {
 public:
  explicit Table(uint64_t n, const std::string& name)
      : workload_(Config(n)), path_(g_dir + "/" + name) {
    segs_[0] = {4, 16, 0};
    segs_[1] = {4, 4, 0};
    keys_[0] = {};
    keys_[0].key_length = 16;
    keys_[0].segment_count = 1;
    keys_[0].segments = &segs_[0];
    keys_[1] = {};
    keys_[1].key_length = 8;
    keys_[1].duplicates = 1;
    keys_[1].segment_count = 1;
    keys_[1].segments = &segs_[1];
    def_ = {};
    def_.file_name = path_.data();
    def_.file_number = -1;
    def_.record_length = chunkmap::kLength;
    def_.data_extent = 4096;
    def_.data_mode = ISAM_MODE_SHARED;
    def_.key_count = 2;
    def_.index_extent = 4096;
    def_.index_mode = ISAM_MODE_SHARED;
    def_.keys = keys_;
  }
  ~Table() { Close(); }

  const Workload& workload() const { return workload_; }
  int16_t number() const { return def_.table_number; }

  void CreateAndFill() {
    Remove();
    Check(CREIFILX(&def_, ".dat", ".idx", 0, nullptr, nullptr), "CREIFILX");
    open_ = true;
    uint8_t rec[chunkmap::kLength];
    for (uint64_t i = 0; i < workload_.chunk_map_records(); ++i) {
      workload_.ChunkMapInAddOrder(i, rec);
      Check(ADDREC(def_.table_number, rec), "ADDREC");
    }
  }
  void Open() {
    Check(OPNIFILX(&def_, ".dat", ".idx", nullptr), "OPNIFILX");
    open_ = true;
  }
  void Close() {
    if (open_) Check(CLIFIL(&def_), "CLIFIL");
    open_ = false;
  }
  void Remove() {
    Close();
    std::filesystem::remove(path_ + ".dat");
    std::filesystem::remove(path_ + ".idx");
  }

 private:
  static drbench::WorkloadConfig Config(uint64_t n) {
    drbench::WorkloadConfig c;
    c.chunk_map_records = n;
    return c;
  }

  Workload workload_;
  std::string path_;
  isam_segdef segs_[2];
  isam_keydef keys_[2];
  ifil def_;
  bool open_ = false;
};

// A filled, open table per size, shared by the read cases; closed before
// the engine stops.
std::map<uint64_t, std::unique_ptr<Table>> g_filled;

Table& Filled(uint64_t n) {
  auto& t = g_filled[n];
  if (!t) {
    t = std::make_unique<Table>(n, "filled" + std::to_string(n));
    t->CreateAndFill();
  }
  return *t;
}

void BulkAdd2Keys(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  Table t(n, "bulk");
  for (auto _ : state) t.CreateAndFill();
  t.Remove();
  state.SetItemsProcessed(static_cast<int64_t>(n * state.iterations()));
}

void ExactRead(benchmark::State& state) {
  Table& t = Filled(static_cast<uint64_t>(state.range(0)));
  const Workload& w = t.workload();
  drbench::Rng rng(1);
  uint8_t key[16], rec[chunkmap::kLength];
  const int16_t k1 = static_cast<int16_t>(t.number() + 1);
  for (auto _ : state) {
    w.ChunkMapKey(static_cast<uint32_t>(rng.Below(w.afiles_with_chunks())),
                  static_cast<uint32_t>(rng.Below(Workload::kChunksPerAfile)) + 1, key);
    Check(EQLREC(k1, key, rec), "EQLREC");
  }
  state.SetItemsProcessed(state.iterations());
}

void GteRead(benchmark::State& state) {
  Table& t = Filled(static_cast<uint64_t>(state.range(0)));
  const Workload& w = t.workload();
  drbench::Rng rng(2);
  uint8_t key[16], rec[chunkmap::kLength];
  const int16_t k1 = static_cast<int16_t>(t.number() + 1);
  for (auto _ : state) {
    w.ChunkMapKey(static_cast<uint32_t>(rng.Below(w.afiles_with_chunks())),
                  static_cast<uint32_t>(rng.Below(Workload::kChunksPerAfile)) + 1, key);
    key[15] = 0xFF;  // between two records of the afile, or past its last
    const int rc = GTEREC(k1, key, rec);
    if (rc != ISAM_NO_RECORD) Check(rc, "GTEREC");
  }
  state.SetItemsProcessed(state.iterations());
}

void SetWalk(benchmark::State& state) {
  Table& t = Filled(static_cast<uint64_t>(state.range(0)));
  const Workload& w = t.workload();
  drbench::Rng rng(3);
  uint8_t key[8] = {}, rec[chunkmap::kLength];
  const int16_t k2 = static_cast<int16_t>(t.number() + 2);
  uint64_t records = 0;
  for (auto _ : state) {
    const uint32_t id = w.AfileId(static_cast<uint32_t>(rng.Below(w.afiles_with_chunks())));
    std::memcpy(key, &id, 4);
    int rc = FRSSET(k2, key, rec, 4);
    for (; rc == ISAM_OK; rc = NXTSET(k2, rec)) ++records;
    if (rc != ISAM_NO_RECORD) Check(rc, "FRSSET/NXTSET");
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
}

void FullWalk(benchmark::State& state) {
  Table& t = Filled(static_cast<uint64_t>(state.range(0)));
  uint8_t rec[chunkmap::kLength];
  const int16_t k1 = static_cast<int16_t>(t.number() + 1);
  uint64_t records = 0;
  for (auto _ : state) {
    int rc = FRSREC(k1, rec);
    for (; rc == ISAM_OK; rc = NXTREC(k1, rec)) ++records;
    if (rc != ISAM_NO_RECORD) Check(rc, "FRSREC/NXTREC");
  }
  state.SetItemsProcessed(static_cast<int64_t>(records));
}

void Reopen(benchmark::State& state) {
  Table& t = Filled(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    t.Close();
    state.ResumeTiming();
    t.Open();
  }
}

void Rebuild(benchmark::State& state) {
  Table& t = Filled(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) Check(isam_rebuild_index(t.number()), "isam_rebuild_index");
  state.SetItemsProcessed(
      static_cast<int64_t>(t.workload().chunk_map_records() * state.iterations()));
}

// The callback of VerifyProgress: keeps the last report, as a tool would.
void KeepReport(uint64_t done, uint64_t total, void* context) {
  auto* last = static_cast<uint64_t*>(context);
  last[0] = done;
  last[1] = total;
}

void VerifyWith(benchmark::State& state, bool progress) {
  Table& t = Filled(static_cast<uint64_t>(state.range(0)));
  uint64_t last[2] = {0, 0};
  Check(isam_set_progress(t.number(), progress ? &KeepReport : nullptr, last), "isam_set_progress");
  for (auto _ : state) Check(isam_verify(t.number(), nullptr, nullptr), "isam_verify");
  Check(isam_set_progress(t.number(), nullptr, nullptr), "isam_set_progress");
  benchmark::DoNotOptimize(last);
  state.SetItemsProcessed(
      static_cast<int64_t>(t.workload().chunk_map_records() * state.iterations()));
}

void Verify(benchmark::State& state) { VerifyWith(state, false); }
void VerifyProgress(benchmark::State& state) { VerifyWith(state, true); }

void GroupSyncPoint(benchmark::State& state) {
  const auto tables = static_cast<size_t>(state.range(0));
  std::vector<std::unique_ptr<Table>> group;
  for (size_t i = 0; i < tables; ++i) {
    group.push_back(std::make_unique<Table>(1, "group" + std::to_string(i)));
    group.back()->CreateAndFill();
  }
  uint8_t rec[chunkmap::kLength] = {};
  uint64_t next = 1;
  for (auto _ : state) {
    ++next;
    std::memcpy(rec + 8, &next, sizeof next);  // a new key 1 value
    for (auto& t : group) Check(ADDREC(t->number(), rec), "ADDREC");
    Check(isam_sync(group.front()->number()), "isam_sync");
  }
  for (auto& t : group) t->Remove();
}

}  // namespace

int main(int argc, char** argv) {
  // --max_records is ours, in drcat's strict decimal form; every other
  // argument, --help included, is Google Benchmark's.
  uint64_t max_records = 1000000;
  CLI::App app("engine_bench: the engine alone, through isam.h", "engine_bench");
  app.set_help_flag();
  app.allow_extras();
  drcat::AddNumberOption(app, "--max_records", max_records, "largest table size");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  std::vector<std::string> rest = app.remaining();
  std::vector<char*> benchmark_argv = {argv[0]};
  for (std::string& arg : rest) benchmark_argv.push_back(arg.data());
  int benchmark_argc = static_cast<int>(benchmark_argv.size());
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/engine_bench.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = templ;
  Check(drcatalog::StartEngine(), "INTISAMX");

  struct Case {
    const char* name;
    void (*fn)(benchmark::State&);
  };
  const Case cases[] = {
      {"BulkAdd2Keys", BulkAdd2Keys}, {"ExactRead", ExactRead}, {"GteRead", GteRead},
      {"SetWalk", SetWalk},           {"FullWalk", FullWalk},   {"Reopen", Reopen},
      {"Rebuild", Rebuild},           {"Verify", Verify},       {"VerifyProgress", VerifyProgress}};
  for (int64_t tables : {1, 4})
    benchmark::RegisterBenchmark("GroupSyncPoint", GroupSyncPoint)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Arg(tables);
  for (const Case& c : cases) {
    auto* b =
        benchmark::RegisterBenchmark(c.name, c.fn)->UseRealTime()->Unit(benchmark::kMicrosecond);
    for (uint64_t n = 10000; n <= max_records; n *= 10) {
      b->Arg(static_cast<int64_t>(n));
      if (n > max_records / 10) break;
    }
  }
  benchmark::Initialize(&benchmark_argc, benchmark_argv.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_filled.clear();
  CLISAM();
  std::filesystem::remove_all(g_dir);
  return 0;
}
