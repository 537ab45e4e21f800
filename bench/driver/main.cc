// drbench: runs one backend (or the floors) through the catalogue phases in
// this process, so the peak RSS it reports is that backend's alone.
//
//   drbench --backend NAME --dir DIR [--size N] [--seed S] [--phases all|chunkmap]
//           [--out FILE]
//   drbench --list            names of the backends built in, and "floor"
//
// DIR must be empty or missing; it is created.  Results go to FILE (default
// stdout) in the Sink format, for bench/report.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backends/registry.h"
#include "driver/floors.h"
#include "driver/phases.h"
#include "driver/process_stats.h"
#include "driver/sink.h"
#include "workload/workload.h"

namespace {

struct Args {
  std::string backend, dir, out;
  drbench::WorkloadConfig workload;
  drbench::PhaseSet phases = drbench::PhaseSet::kAll;
  bool list = false;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "drbench: %s\nusage: drbench --backend NAME --dir DIR [--size N] [--seed S] "
               "[--phases all|chunkmap] [--out FILE] | --list\n",
               why);
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--list") {
      a.list = true;
      continue;
    }
    if (i + 1 >= argc) Usage(("missing value for " + k).c_str());
    const std::string v = argv[++i];
    if (k == "--backend") {
      a.backend = v;
    } else if (k == "--dir") {
      a.dir = v;
    } else if (k == "--out") {
      a.out = v;
    } else if (k == "--size") {
      a.workload.chunk_map_records = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--seed") {
      a.workload.seed = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--phases") {
      if (v != "all" && v != "chunkmap") Usage("--phases is all or chunkmap");
      a.phases = v == "all" ? drbench::PhaseSet::kAll : drbench::PhaseSet::kChunkMapOnly;
    } else {
      Usage(("unknown option " + k).c_str());
    }
  }
  if (!a.list && (a.backend.empty() || a.dir.empty())) Usage("--backend and --dir are required");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  if (args.list) {
    for (const auto& n : drbench::BackendNames()) std::printf("%s\n", n.c_str());
    std::printf("floor\n");
    return 0;
  }
  FILE* out = stdout;
  if (!args.out.empty() && (out = std::fopen(args.out.c_str(), "w")) == nullptr) {
    std::perror(args.out.c_str());
    return 1;
  }
  if (mkdir(args.dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(args.dir.c_str());
    return 1;
  }
  const drbench::Workload workload(args.workload);
  drbench::Sink sink(out, args.backend);
  sink.Meta("chunk_map_records", std::to_string(workload.chunk_map_records()));
  sink.Meta("metadata_records", std::to_string(workload.metadata_records()));
  sink.Meta("seed", std::to_string(workload.seed()));
  try {
    if (args.backend == "floor") {
      sink.Meta("settings", "no engine: plain pwrite without fsync, in-memory arrays");
      drbench::RunFloors(workload, args.dir, args.phases, sink);
    } else {
      auto backend = drbench::MakeBackend(args.backend);
      if (!backend) Usage(("backend not built in: " + args.backend).c_str());
      sink.Meta("settings", backend->settings());
      drbench::RunPhases(*backend, workload, args.dir, args.phases, sink);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "drbench %s: %s\n", args.backend.c_str(), e.what());
    sink.Meta("error", e.what());
    return 1;
  }
  sink.Meta("peak_rss_kib", std::to_string(drbench::PeakRssKiB()));
  sink.Meta("sampled_anon_kib", std::to_string(sink.sampled_peak().anon_kib));
  sink.Meta("sampled_file_kib", std::to_string(sink.sampled_peak().file_kib));
  sink.Meta("disk_bytes", std::to_string(drbench::DiskBytes(args.dir)));
  if (out != stdout) std::fclose(out);
  return 0;
}
