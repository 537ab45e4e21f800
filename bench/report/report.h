// The report: bench/results/latest.md and the scaling plot, from the
// results of the main runs (every phase, several runs per backend) and of
// the scaling runs (chunk map phases at several table sizes).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report/results.h"

namespace drbench::report {

struct ReportInput {
  ResultSet runs;
  std::map<uint64_t, ResultSet> scale;  // by chunk map records
  // Our backends present, the headline one first (the catalogue library,
  // else the engine alone); every other backend but "floor" is a peer.
  std::vector<std::string> ours;
  std::vector<std::string> peers;
  std::string plot_file;  // name of the PNG beside the report, "" if none
  std::string command;    // the command that produced the figures
};

// What each phase is, for the tables.
struct PhaseInfo {
  const char* name;
  const char* what;
  const char* unit;   // of the throughput; "ms" for a single timed event
  const char* floor;  // the floor phase it is compared with, or null
};
extern const std::vector<PhaseInfo> kPhases;

std::string RenderMarkdown(const ReportInput& in);

// Writes <dir>/scaling.dat and <dir>/scaling.gp and runs gnuplot on them to
// make <dir>/<png>.  Returns false if gnuplot failed or is missing.
bool WritePlot(const ReportInput& in, const std::string& dir, const std::string& png);

}  // namespace drbench::report
