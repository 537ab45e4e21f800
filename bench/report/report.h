// The report: bench/results/latest.md and the scaling plot, from the
// results of the main runs (every phase, several runs per backend) and of
// the scaling runs (chunk map phases at several table sizes).
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "report/results.h"

namespace drbench::report {

struct ReportInput {
  ResultSet runs;
  std::map<uint64_t, ResultSet> scale;         // by chunk map records
  std::map<uint64_t, ResultSet> scale_spread;  // the same with the spread load
  // Our backends present, the headline one first (the catalogue library,
  // else the engine alone); every other backend but "floor" is a peer.
  std::vector<std::string> ours;
  std::vector<std::string> peers;
  std::string plot_file;    // name of the PNG beside the report, "" if none
  std::string command;      // the command that produced the figures
  ResultSet season;         // the season runs (driver/season.h), by backend
  std::string season_plot;  // name of the season's PNG, "" if none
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

// ---- The season (report/season.cc) ----
// One backend's season reduced to the figures of its targets.  Ratios are
// 0 where a figure is missing (a season that stopped early, no backup).
struct SeasonFigures {
  uint64_t days = 0, last_day = 0, first_delete_day = 0;
  // Anonymous memory on the day the retention is reached, its largest
  // value from then on, their ratio, and what the process kept after the
  // close above what it held before the open.
  double anon_base_kib = 0, anon_max_kib = 0, memory_growth = 0, anon_kept_after_close_kib = 0;
  // Largest bytes on disk / raw live bytes of a day, and that day.
  double disk_over_raw = 0;
  uint64_t disk_over_raw_day = 0;
  // Speeds of the last `window` days over the first `window` days with
  // deletes (medians; window up to 3, 0 for a season that stopped early).
  uint64_t window = 0;
  double walks = 0, lookups = 0, adds = 0, deletes = 0;
  double backup_seconds = 0, backup_bytes = 0, copy_seconds = 0, compacted_bytes = 0;
  double compact_max_seconds = 0, kill_reopen_seconds = 0, kill_lost_afiles = 0;
};
SeasonFigures SeasonFiguresOf(const BackendResults& season);
// The "Season" section of latest.md, from in.season (nothing if empty).
void RenderSeason(const ReportInput& in, std::ostringstream& o);
// Writes <dir>/season.dat and season.gp and runs gnuplot to make
// <dir>/<png>: memory, bytes on disk / raw live bytes and walks/s by day.
bool WriteSeasonPlot(const ReportInput& in, const std::string& dir, const std::string& png);

// Writes <dir>/scaling.dat and <dir>/scaling.gp and runs gnuplot on them to
// make <dir>/<png>.  Returns false if gnuplot failed or is missing.
bool WritePlot(const ReportInput& in, const std::string& dir, const std::string& png);

}  // namespace drbench::report
