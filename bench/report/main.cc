// drbench_report: writes the benchmark report from drbench results.
//
//   drbench_report --runs DIR [--scale DIR] [--scale-spread DIR] [--season DIR] --out DIR
//                  [--command TEXT]
//
// --runs holds the main runs (any layout of *.jsonl files: runs of one
// backend are gathered by name); --scale holds one subdirectory per table
// size, named by its number of chunk map records; --scale-spread the same
// for the scaling runs with the spread load (drbench --load spread), which
// get tables of their own; --season the season runs.  Writes DIR/latest.md and, with scaling runs,
// DIR/scaling.png, with season runs DIR/season.png (and their gnuplot inputs).  A results file that
// does not read is an error (exit status 1), never a report with figures missing.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include "report/report.h"
#include "tools/numeric_option.h"

namespace {

// Reads scaling runs, one subdirectory per size, into *by_size.
void LoadScale(const std::string& scale, std::map<uint64_t, drbench::report::ResultSet>* by_size) {
  namespace fs = std::filesystem;
  if (scale.empty() || !fs::exists(scale)) return;
  for (const auto& e : fs::directory_iterator(scale)) {
    std::string why;
    const auto records = drcat::ParseDecimal(e.path().filename().string(),
                                             std::numeric_limits<uint64_t>::max(), &why);
    if (e.is_directory() && records) {
      (*by_size)[*records] = drbench::report::LoadResults(e.path().string());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string runs, scale, scale_spread, season, out, command = "bench/run";
  CLI::App app("drbench_report: the benchmark report from drbench results", "drbench_report");
  app.add_option("--runs", runs, "directory of the main runs' results")->required();
  app.add_option("--scale", scale, "directory of the scaling runs, one subdirectory per size");
  app.add_option("--scale-spread", scale_spread,
                 "directory of the scaling runs with the spread load, one subdirectory per size");
  app.add_option("--season", season, "directory of the season runs");
  app.add_option("--out", out, "directory for latest.md and the plot")->required();
  app.add_option("--command", command, "the command named in the report");
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return "drbench_report: " + CLI::FailureMessage::simple(failed, e);
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  namespace fs = std::filesystem;
  using drbench::report::ReportInput;
  ReportInput in;
  in.command = command;
  std::string markdown;
  try {
    in.runs = drbench::report::LoadResults(runs);
    LoadScale(scale, &in.scale);
    LoadScale(scale_spread, &in.scale_spread);
    if (!season.empty()) in.season = drbench::report::LoadResults(season);
    for (const char* ours : {"drcatalog", "isam"}) {
      if (in.runs.count(ours) || in.season.count(ours)) in.ours.push_back(ours);
    }
    for (const auto* set : {&in.runs, &in.season}) {
      for (const auto& [name, r] : *set) {
        if (name != "floor" && name != "drcatalog" && name != "isam" &&
            std::find(in.peers.begin(), in.peers.end(), name) == in.peers.end())
          in.peers.push_back(name);
      }
    }
    fs::create_directories(out);
    if (drbench::report::WritePlot(in, out, "scaling.png")) in.plot_file = "scaling.png";
    if (!in.season.empty() && drbench::report::WriteSeasonPlot(in, out, "season.png"))
      in.season_plot = "season.png";
    markdown = drbench::report::RenderMarkdown(in);
  } catch (const std::exception& e) {  // results that do not read, or a directory that fails
    std::fprintf(stderr, "drbench_report: %s\n", e.what());
    return 1;
  }
  std::ofstream md(out + "/latest.md");
  md << markdown;
  std::printf("wrote %s/latest.md%s%s\n", out.c_str(),
              in.plot_file.empty() ? "" : (" and " + out + "/scaling.png").c_str(),
              in.season_plot.empty() ? "" : (" and " + out + "/season.png").c_str());
  return md.good() ? 0 : 1;
}
