// drbackup: the cost of CDRDatabase::BackupTo on the benchmark catalogue.
//
//   drbackup --dir DIR [--size N]
//
// Builds the catalogue of the shared workload (N chunk map records,
// 1,000,000 by default; the chunk info, metadata and OML records that go
// with them) at DIR/catalog through the library and closes it, so its
// files are in the page cache as they would be for a host that just wrote
// them.  Then, each timed on the wall clock:
//   1. the floors: `cp` of the eight files to DIR/floor (no sync, nothing
//      checked), and the same followed by `sync` of the copies;
//   2. the backup: the catalogue open, a host thread adding chunk map
//      records without a pause, and BackupTo(DIR/copy) on the main thread,
//      which writes, syncs, rebuilds the index of and verifies the copy;
//   3. the host alone: the same adds for as long as the backup took.
// Reports MB/s of each (the eight files' bytes over the time) and the
// longest and the 99.9th percentile latency of one AddChunkMapRecord
// during the backup and during the host alone.  Nothing here asserts
// speed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "workload/workload.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Check(bool ok, const char* what) {
  if (ok) return;
  std::cerr << "drbackup: " << what << " failed: " << isam_last_error() << '\n';
  std::exit(1);
}

uint64_t CatalogueBytes(const std::string& base) {
  uint64_t bytes = 0;
  for (const auto& t : drcatalog::kCatalogueTableFiles) {
    bytes += std::filesystem::file_size(base + t.data_ext);
    bytes += std::filesystem::file_size(base + t.index_ext);
  }
  return bytes;
}

void Build(const drbench::Workload& w, const std::string& base) {
  CDRDatabase db;
  Check(db.Init() && db.CreateDb(base), "CreateDb");
  AFileChunkMapRec chunk;
  ChunkInfoRec info;
  auto meta = std::make_unique<AFileMetaDataRec>();
  OMLDataRec oml;
  for (uint64_t i = 0; i < w.chunk_map_records(); ++i) {
    w.ChunkMapInAddOrder(i, reinterpret_cast<uint8_t*>(&chunk));
    Check(db.AddChunkMapRecord(&chunk) == 0, "AddChunkMapRecord");
    w.ChunkInfoInAddOrder(i, reinterpret_cast<uint8_t*>(&info));
    Check(db.AddChunkData(&info) == 0, "AddChunkData");
  }
  for (uint32_t j = 0; j < w.metadata_records(); ++j) {
    w.Metadata(j, reinterpret_cast<uint8_t*>(meta.get()));
    Check(db.AddAFileMetaData(meta.get()) == 0, "AddAFileMetaData");
  }
  for (uint32_t k = 0; k < w.oml_records(); ++k) {
    w.Oml(k, reinterpret_cast<uint8_t*>(&oml));
    Check(db.AddOMLData(&oml) == 0, "AddOMLData");
  }
  db.Done();
}

// Adds chunk map records until stop, keeping each add's latency.
struct Host {
  const drbench::Workload* w;
  CDRDatabase* db;
  uint64_t next = 0;
  std::vector<double> latencies;  // microseconds
  std::vector<Clock::time_point> starts;

  void Run(const std::atomic<bool>& stop) {
    AFileChunkMapRec chunk;
    while (!stop.load(std::memory_order_relaxed)) {
      w->ExtraChunkMap(next++, reinterpret_cast<uint8_t*>(&chunk));
      const auto t0 = Clock::now();
      Check(db->AddChunkMapRecord(&chunk) == 0, "AddChunkMapRecord (host)");
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      starts.push_back(t0);
    }
  }
};

void Report(const char* what, std::vector<double> lat, double seconds) {
  std::sort(lat.begin(), lat.end());
  const double worst = lat.empty() ? 0 : lat.back();
  const double p999 = lat.empty() ? 0 : lat[lat.size() * 999 / 1000];
  std::printf("%-22s adds %8zu in %6.2f s, longest add %9.1f us, 99.9th %7.1f us\n", what,
              lat.size(), seconds, worst, p999);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  drbench::WorkloadConfig config;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--size") {
      config.chunk_map_records = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::cerr << "usage: drbackup --dir DIR [--size N]\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: drbackup --dir DIR [--size N]\n";
    return 2;
  }
  const drbench::Workload w(config);
  const std::string base = dir + "/catalog";
  Build(w, base);
  const double mb = static_cast<double>(CatalogueBytes(base)) / 1e6;
  std::printf("catalogue: %llu chunk map records, %.1f MB in eight files\n",
              static_cast<unsigned long long>(w.chunk_map_records()), mb);

  std::filesystem::create_directory(dir + "/floor");
  auto t0 = Clock::now();
  Check(std::system(("cp " + base + ".* " + dir + "/floor/").c_str()) == 0, "cp");
  const double floor_s = Seconds(Clock::now() - t0);
  std::printf("cp of the eight files:  %7.2f s, %7.1f MB/s\n", floor_s, mb / floor_s);
  std::filesystem::create_directory(dir + "/floor-synced");
  t0 = Clock::now();
  Check(
      std::system(("cp " + base + ".* " + dir + "/floor-synced/ && sync " + dir + "/floor-synced/*")
                      .c_str()) == 0,
      "cp and sync");
  const double synced_s = Seconds(Clock::now() - t0);
  std::printf("cp, then sync:          %7.2f s, %7.1f MB/s\n", synced_s, mb / synced_s);

  CDRDatabase db;
  Check(db.Init() && db.OpenDb(base), "OpenDb");
  Host host{&w, &db, 0, {}, {}};
  std::atomic<bool> stop{false};
  std::thread during([&] { host.Run(stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The first progress report comes once the moment is fixed and the
  // first run of slots is copied: an upper bound of the time under the
  // engine's lock.
  struct First {
    Clock::time_point start;
    std::atomic<double>* ms;
  };
  std::atomic<double> captured_ms{-1};
  t0 = Clock::now();
  First first{t0, &captured_ms};
  const int st = drcatalog::BackupCatalogue(
      db, dir + "/copy",
      [](uint64_t, uint64_t, void* c) {
        auto* f = static_cast<First*>(c);
        if (f->ms->load() < 0)
          *f->ms = std::chrono::duration<double, std::milli>(Clock::now() - f->start).count();
      },
      &first);
  const auto t1 = Clock::now();
  const double backup_s = Seconds(t1 - t0);
  stop = true;
  during.join();
  Check(st == 0, "BackupTo");
  // Only the adds that overlapped the backup.
  std::vector<double> overlapping;
  double worst = -1, worst_at_ms = 0;
  for (size_t i = 0; i < host.latencies.size(); ++i) {
    const auto end =
        host.starts[i] + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double, std::micro>(host.latencies[i]));
    if (end < t0 || host.starts[i] > t1) continue;
    overlapping.push_back(host.latencies[i]);
    if (host.latencies[i] > worst) {
      worst = host.latencies[i];
      worst_at_ms = std::chrono::duration<double, std::milli>(host.starts[i] - t0).count();
    }
  }
  std::printf("BackupTo:               %7.2f s, %7.1f MB/s (copy, sync, index rebuild, verify)\n",
              backup_s, mb / backup_s);
  Report("host during backup", overlapping, backup_s);
  std::printf(
      "  the longest add started %.1f ms into the call; the first copied run was in by %.1f ms\n",
      worst_at_ms, captured_ms.load());

  Host alone{&w, &db, host.next, {}, {}};
  stop = false;
  std::thread after([&] { alone.Run(stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(backup_s));
  stop = true;
  after.join();
  Report("host alone", alone.latencies, backup_s);
  db.Done();
  return 0;
}
