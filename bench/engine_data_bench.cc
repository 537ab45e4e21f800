// Appends to one data file on the real disk, with the default sync policy
// (a sync point every second), timed from Create to
// the end of Close, whose final sync makes everything durable.  The file
// lives in a fresh directory under $ISAM_BENCH_DIR (default /work), so the
// figures are of that file system, not of tmpfs.
//
//   engine_data_bench --benchmark_filter=Append
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/data_file.h"

namespace {

std::string MakeDir() {
  const char* base = ::getenv("ISAM_BENCH_DIR");
  std::string pattern = std::string(base != nullptr ? base : "/work") + "/isam_bench_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_Append(benchmark::State& state) {
  const auto record_length = static_cast<uint32_t>(state.range(0));
  const auto count = static_cast<uint64_t>(state.range(1));
  isam::TableSchema schema;
  schema.record_length = record_length;
  schema.keys.push_back(isam::KeySchema{8, false, {isam::SegmentSchema{0, 8}}});
  const uint8_t pairing[isam::kPairingIdLength] = {7};
  // A few distinct images, so the copies are not all of one hot line.
  std::vector<std::vector<uint8_t>> images(16, std::vector<uint8_t>(record_length));
  std::mt19937_64 rng(1);
  for (auto& img : images)
    for (auto& b : img) b = static_cast<uint8_t>(rng());

  const std::string dir = MakeDir();
  const std::string path = dir + "/bench.dat";
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<isam::DataFile> df;
    isam::Status st = isam::DataFile::Create(isam::Env::Posix(), path, schema, pairing, {}, &df);
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      break;
    }
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t id = 0;
      uint64_t slot;
      st = df->Append(images[i % images.size()].data(), &id, &slot);
      if (!st.ok()) break;
    }
    if (st.ok()) st = df->Close();
    if (!st.ok()) {
      state.SkipWithError(st.ToString().c_str());
      break;
    }
    bytes = df->file_bytes();
    state.PauseTiming();
    df.reset();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * record_length));
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

BENCHMARK(BM_Append)
    ->Args({56, 1'000'000})
    ->Args({19280, 20'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
