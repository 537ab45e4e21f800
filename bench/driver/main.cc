// drbench: runs one backend (or the floors) through the catalogue phases in
// this process, so the peak RSS it reports is that backend's alone.  The
// command line is in driver/options.h.
//
// DIR must be empty or missing; it is created.  Results go to FILE (default
// stdout) in the Sink format, for bench/report.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "backends/registry.h"
#include "driver/floors.h"
#include "driver/options.h"
#include "driver/phases.h"
#include "driver/process_stats.h"
#include "driver/season.h"
#include "driver/sink.h"
#include "workload/workload.h"

namespace {

constexpr const char* kFloorSettings = "no engine: plain pwrite without fsync, in-memory arrays";

}  // namespace

// Exits with 0 on success, 1 when a file, the directory or a phase fails, and 2 for a backend that
// is not built in or a phase set the floor lacks. ParseOptions can end the run earlier with a
// status of its own.
int main(int argc, char** argv) {
  drbench::Options args;
  if (const auto status = drbench::ParseOptions(std::vector<std::string>(argv + 1, argv + argc),
                                                &args, std::cout, std::cerr)) {
    return *status;
  }
  if (args.list) {
    for (const auto& n : drbench::BackendNames()) std::printf("%s\n", n.c_str());
    // The floor is listed by hand because main runs it itself and does not get it from
    // MakeBackend.
    std::printf("floor\n");
    return 0;
  }
  if (args.settings) {
    if (args.backend == "floor") {
      std::printf("%s\n", kFloorSettings);
      return 0;
    }
    auto backend = drbench::MakeBackend(args.backend);
    if (!backend) {
      std::fprintf(stderr, "drbench: backend not built in: %s\n", args.backend.c_str());
      return 2;
    }
    std::printf("%s\n", backend->settings().c_str());
    return 0;
  }
  FILE* out = stdout;
  if (!args.out.empty() && (out = std::fopen(args.out.c_str(), "w")) == nullptr) {
    std::perror(args.out.c_str());
    return 1;
  }
  // An existing directory is accepted. mkdir creates only the last component of the path, so the
  // parent must exist.
  if (mkdir(args.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(args.dir.c_str());
    return 1;
  }
  const drbench::Workload workload(args.workload);
  drbench::Sink sink(out, args.backend);
  sink.Meta("chunk_map_records", workload.chunk_map_records());
  sink.Meta("metadata_records", workload.metadata_records());
  sink.Meta("seed", workload.seed());
  sink.Meta("load", workload.load() == drbench::AddLoad::kSpread ? "spread" : "clustered");
  try {
    if (args.backend == "floor" && (args.phases == drbench::PhaseSet::kSeason ||
                                    args.phases == drbench::PhaseSet::kBulkRecover)) {
      std::fprintf(stderr, "drbench: the floor has no season and no recovery\n");
      return 2;
    }
    if (args.backend == "floor") {
      sink.Meta("settings", kFloorSettings);
      drbench::RunFloors(workload, args.dir, args.phases, sink);
    } else {
      // Owned by this block, so it is gone before the memory figures below are taken; held at
      // function scope, it would be counted in anon_after_close_kib.
      auto backend = drbench::MakeBackend(args.backend);
      if (!backend) {
        std::fprintf(stderr, "drbench: backend not built in: %s\n", args.backend.c_str());
        return 2;
      }
      sink.Meta("settings", backend->settings());
      if (args.phases == drbench::PhaseSet::kSeason) {
        // A season takes its own settings and only the seed from the workload, so the record
        // counts sent to the sink above do not size it.
        drbench::RunSeason(*backend, args.season, workload.seed(), args.dir, sink);
      } else {
        drbench::RunPhases(*backend, workload, args.dir, args.phases, sink);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drbench %s: %s\n", args.backend.c_str(), e.what());
    // Recorded in the results as well as on stderr, so a reader of the file can tell a failed run.
    // The figures below are then left out.
    sink.Meta("error", e.what());
    return 1;
  }
  sink.Meta("peak_rss_kib", drbench::PeakRssKiB());
  // The backend is closed and destroyed here: what the process still holds.
  sink.Meta("anon_after_close_kib", drbench::ResidentNow().anon_kib);
  sink.Meta("sampled_anon_kib", sink.sampled_peak().anon_kib);
  sink.Meta("sampled_file_kib", sink.sampled_peak().file_kib);
  // Measured after the backend is closed, so it reflects what the run leaves in the directory; for
  // the floor that includes its scratch files, which are not deleted.
  sink.Meta("disk_bytes", drbench::DiskBytes(args.dir));
  // The early returns skip this, but returning from main flushes and closes open streams.
  if (out != stdout) std::fclose(out);
  return 0;
}
