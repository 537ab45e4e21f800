// drbench_report: writes the benchmark report from drbench results.
//
//   drbench_report --runs DIR [--scale DIR] --out DIR [--command TEXT]
//
// --runs holds the main runs (any layout of *.tsv files: runs of one
// backend are gathered by name); --scale holds one subdirectory per table
// size, named by its number of chunk map records.  Writes DIR/latest.md
// and, with scaling runs, DIR/scaling.png (and its gnuplot inputs).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "report/report.h"

int main(int argc, char** argv) {
  std::string runs, scale, out, command = "bench/run";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--runs") {
      runs = v;
    } else if (k == "--scale") {
      scale = v;
    } else if (k == "--out") {
      out = v;
    } else if (k == "--command") {
      command = v;
    } else {
      std::fprintf(stderr, "drbench_report: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (runs.empty() || out.empty()) {
    std::fprintf(stderr, "usage: drbench_report --runs DIR [--scale DIR] --out DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  using drbench::report::ReportInput;
  ReportInput in;
  in.command = command;
  in.runs = drbench::report::LoadResults(runs);
  if (!scale.empty() && fs::exists(scale)) {
    for (const auto& e : fs::directory_iterator(scale)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory() && !name.empty() && name.find_first_not_of("0123456789") == name.npos) {
        in.scale[std::stoull(name)] = drbench::report::LoadResults(e.path().string());
      }
    }
  }
  for (const char* ours : {"drcatalog", "isam"}) {
    if (in.runs.count(ours)) in.ours.push_back(ours);
  }
  for (const auto& [name, r] : in.runs) {
    if (name != "floor" && name != "drcatalog" && name != "isam") in.peers.push_back(name);
  }
  fs::create_directories(out);
  if (drbench::report::WritePlot(in, out, "scaling.png")) in.plot_file = "scaling.png";
  std::ofstream md(out + "/latest.md");
  md << drbench::report::RenderMarkdown(in);
  std::printf("wrote %s/latest.md%s\n", out.c_str(),
              in.plot_file.empty() ? "" : (" and " + out + "/scaling.png").c_str());
  return md.good() ? 0 : 1;
}
