// GetChunksToRestore and isAFileCatalogged for afiles of 100, 10,000 and
// 200,000 chunks.  Both should grow linearly with the chunks (the sort adds
// its n log n); the completeness test's own pass is linear.
//
//   catalog_chunks_bench [--benchmark_filter=...]
// The catalogue is built once per run under $TMPDIR (or /tmp) and removed
// at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

#include "drcatalog.h"

namespace {

constexpr uint32_t kSizes[] = {100, 10000, 200000};

// One catalogue holding one afile per size (the afile id is the size).  Its
// chunks are added with descending chunkIds, so restore order reverses the
// key order, and with sequence numbers 1..N in a scattered order.
class Catalogue {
 public:
  Catalogue() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/drcat_chunks_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    ok_ = db_.Init() && db_.CreateDb(root_ + "/cat") && Fill();
  }
  ~Catalogue() {
    db_.Done();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  CDRDatabase* db() { return ok_ ? &db_ : nullptr; }

 private:
  bool Fill() {
    auto meta = std::make_unique<AFileMetaDataRec>();
    for (uint32_t n : kSizes) {
      std::memset(meta.get(), 0, sizeof *meta);
      meta->afileId = n;
      meta->catalogFlag = 1;
      if (db_.AddAFileMetaData(meta.get()) != 0) return false;
      for (uint32_t i = 0; i < n; ++i) {
        AFileChunkMapRec r;
        std::memset(&r, 0, sizeof r);
        r.afileId = n;
        r.chunkGroupId = 1;
        r.chunkId = n - i;
        // A permutation of 1..n (7919 is prime and divides none of the sizes).
        r.chunkSeq = 1 + static_cast<uint32_t>((uint64_t{i} * 7919) % n);
        if (db_.AddChunkMapRecord(&r) != 0) return false;
      }
    }
    return true;
  }

  CDRDatabase db_;
  std::string root_;
  bool ok_ = false;
};

Catalogue& Shared() {
  static Catalogue catalogue;
  return catalogue;
}

void BM_GetChunksToRestore(benchmark::State& state) {
  CDRDatabase* db = Shared().db();
  if (db == nullptr) {
    state.SkipWithError("cannot build the catalogue");
    return;
  }
  const auto afile = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::list<AFileChunkMapRec> chunks;
    if (db->GetChunksToRestore(afile, &chunks) != 0 || chunks.size() != afile) {
      state.SkipWithError("unexpected chunk list");
      break;
    }
    benchmark::DoNotOptimize(chunks.front().chunkId);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_IsAFileCatalogged(benchmark::State& state) {
  CDRDatabase* db = Shared().db();
  if (db == nullptr) {
    state.SkipWithError("cannot build the catalogue");
    return;
  }
  const auto afile = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    if (!db->isAFileCatalogged(afile)) {
      state.SkipWithError("afile should be complete");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_GetChunksToRestore)->Arg(100)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsAFileCatalogged)->Arg(100)->Arg(10000)->Arg(200000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
