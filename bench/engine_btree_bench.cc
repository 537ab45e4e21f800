// Index micro-benchmarks: random inserts, exact lookups and bulk load of
// 1M 16-byte keys through a 32 MB page cache, and the add workload of a
// two-key table (per add: Get and Insert on the unique key, Insert on the
// key with duplicates).  Files live on the real disk under $TMPDIR; the
// index is never synced inside a timed region except by its own Close.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "util/coding.h"

namespace isam {
namespace {

constexpr uint16_t kKeyLength = 16;
constexpr uint64_t kEntries = 1000000;

std::string BenchPath() {
  const char* base = ::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr && *base ? base : "/tmp") + "/isam_btree_bench";
  std::filesystem::create_directories(dir);
  std::string p = dir + "/bench.idx";
  std::filesystem::remove(p);
  return p;
}

TableSchema Schema(int keys) {
  TableSchema s;
  s.record_length = 64;
  for (int k = 0; k < keys; ++k) {
    KeySchema ks;
    ks.length = kKeyLength;
    ks.segments.push_back({static_cast<uint16_t>(k * kKeyLength), kKeyLength});
    s.keys.push_back(ks);
  }
  return s;
}

// 1M distinct random keys: a random 8-byte prefix and a distinct suffix.
const std::vector<uint8_t>& RandomKeys() {
  static std::vector<uint8_t> keys = [] {
    std::vector<uint8_t> k(kEntries * kKeyLength);
    std::mt19937_64 rng(42);
    for (uint64_t i = 0; i < kEntries; ++i) {
      PutU64(k.data() + i * kKeyLength, rng());
      PutU64(k.data() + i * kKeyLength + 8, i);
    }
    return k;
  }();
  return keys;
}

const uint8_t pairing[kIndexPairingIdLength] = {7};

std::unique_ptr<IndexFile> NewIndex(int keys) {
  std::unique_ptr<IndexFile> f;
  IndexFileOptions o;
  o.cache_bytes = 32u << 20;
  if (!IndexFile::Create(Env::Posix(), BenchPath(), Schema(keys), pairing, o, &f).ok()) abort();
  return f;
}

void BM_RandomInsert(benchmark::State& state) {
  const auto& keys = RandomKeys();
  for (auto _ : state) {
    auto f = NewIndex(1);
    for (uint64_t i = 0; i < kEntries; ++i) {
      if (!f->tree(0)->Insert(keys.data() + i * kKeyLength, i).ok()) abort();
    }
    state.PauseTiming();
    f->Close(DataMark{}).IgnoreError();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

// Sorted order of the random keys, for bulk loads.
const std::vector<uint64_t>& SortedOrder() {
  static std::vector<uint64_t> idx = [] {
    const auto& keys = RandomKeys();
    std::vector<uint64_t> v(kEntries);
    for (uint64_t i = 0; i < kEntries; ++i) v[i] = i;
    std::sort(v.begin(), v.end(), [&](uint64_t a, uint64_t b) {
      return std::memcmp(keys.data() + a * kKeyLength, keys.data() + b * kKeyLength, kKeyLength) <
             0;
    });
    return v;
  }();
  return idx;
}

Status Load(IndexFile* f) {
  const auto& keys = RandomKeys();
  const auto& idx = SortedOrder();
  return f->tree(0)->TEST_BulkLoad(kEntries, [&](uint64_t i, uint8_t* key, uint64_t* value) {
    std::memcpy(key, keys.data() + idx[i] * kKeyLength, kKeyLength);
    *value = idx[i];
  });
}

// Arg 0: the tree built by random inserts; 1: bulk loaded.
void BM_ExactLookup(benchmark::State& state) {
  const auto& keys = RandomKeys();
  auto f = NewIndex(1);
  if (state.range(0) == 0) {
    for (uint64_t i = 0; i < kEntries; ++i) {
      if (!f->tree(0)->Insert(keys.data() + i * kKeyLength, i).ok()) abort();
    }
  } else if (!Load(f.get()).ok()) {
    abort();
  }
  state.counters["pages"] = static_cast<double>(f->pages_in_use());
  std::vector<uint32_t> order(kEntries);
  for (uint32_t i = 0; i < kEntries; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(1));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : order) {
      uint64_t v = 0;
      if (!f->tree(0)->Get(keys.data() + uint64_t{i} * kKeyLength, &v).ok()) abort();
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
  f->Close(DataMark{}).IgnoreError();
}

void BM_BulkLoad(benchmark::State& state) {
  std::vector<uint8_t> sorted = RandomKeys();
  std::vector<uint64_t> idx(kEntries);
  for (uint64_t i = 0; i < kEntries; ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](uint64_t a, uint64_t b) {
    return std::memcmp(sorted.data() + a * kKeyLength, sorted.data() + b * kKeyLength, kKeyLength) <
           0;
  });
  for (auto _ : state) {
    auto f = NewIndex(1);
    Status st = f->tree(0)->TEST_BulkLoad(kEntries, [&](uint64_t i, uint8_t* key, uint64_t* value) {
      std::memcpy(key, sorted.data() + idx[i] * kKeyLength, kKeyLength);
      *value = idx[i];
    });
    if (!st.ok()) abort();
    state.PauseTiming();
    f->Close(DataMark{}).IgnoreError();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

// The table's add path for two keys: key 0 unique (Get, then Insert), key 1
// with duplicates made unique by a big-endian record-number suffix (Insert).
void BM_AddsTwoKeys(benchmark::State& state) {
  const auto& keys = RandomKeys();
  for (auto _ : state) {
    auto f = NewIndex(2);
    uint8_t k1[kKeyLength];
    for (uint64_t i = 0; i < kEntries; ++i) {
      const uint8_t* k0 = keys.data() + i * kKeyLength;
      uint64_t v = 0;
      if (!f->tree(0)->Get(k0, &v).is(ISAM_NO_RECORD)) abort();
      if (!f->tree(0)->Insert(k0, i).ok()) abort();
      // 12 bytes of a value with many duplicates, then the record number.
      std::memset(k1, 0, sizeof k1);
      PutU64(k1, (i * 2654435761u) % 1000);
      PutBE32(k1 + 12, static_cast<uint32_t>(i));
      if (!f->tree(1)->Insert(k1, i).ok()) abort();
    }
    state.PauseTiming();
    f->Close(DataMark{}).IgnoreError();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
}

BENCHMARK(BM_RandomInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExactLookup)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BulkLoad)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddsTwoKeys)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace isam

BENCHMARK_MAIN();
