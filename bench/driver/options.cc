/*
 * Turns the argument list into an Options value, or into an exit status when the run ends here.
 * The options write straight into the caller's structure while CLI11 parses, and the rules that
 * span several options are applied afterwards. Usage errors, those of the season check included,
 * travel as CLI11 exceptions to one handler that prints the message and picks the status. The
 * words given for phases and load become enum values last, once the checks have passed.
 */
#include "driver/options.h"

#include <CLI/CLI.hpp>

#include "tools/numeric_option.h"

namespace drbench {
namespace {

// The season's shape (workload/season.h).
void AddSeasonOptions(CLI::App& app, SeasonConfig* s) {
  drcat::AddNumberOption(app, "--days", s->days, "season: days, one backup job each");
  drcat::AddNumberOption(app, "--afiles-per-day", s->afiles_per_day, "season: afiles of a job");
  drcat::AddNumberOption(app, "--retention", s->retention, "season: jobs kept");
  drcat::AddNumberOption(app, "--compact-every", s->compact_every,
                         "season: days between compactions (0: none)");
}

// Afile numbers of a day and chunk numbers are packed into 32-bit ids
// (workload/season.cc), which bounds the afiles of a day.
void CheckSeason(const SeasonConfig& s) {
  // Each entry pairs a message with its condition, and the first that holds is thrown, so one
  // error is reported at a time. The product is taken in 64 bits: 200 days of 50000 afiles give
  // exactly 10000000 and pass, 201 days fail.
  const std::pair<const char*, bool> bad[] = {
      {"--days: must be at least 1", s.days == 0},
      {"--afiles-per-day: must be 1 to 100000", s.afiles_per_day == 0 || s.afiles_per_day > 100000},
      {"--retention: must be at least 1", s.retention == 0},
      {"--days x --afiles-per-day: must be at most 10000000",
       uint64_t{s.days} * s.afiles_per_day > 10000000},
  };
  for (const auto& [what, is] : bad) {
    if (is) throw CLI::ValidationError(what);
  }
}

}  // namespace

std::optional<int> ParseOptions(const std::vector<std::string>& args, Options* options,
                                std::ostream& out, std::ostream& err) {
  Options& o = *options;
  std::string phases = "all";
  std::string load = "clustered";
  CLI::App app("drbench: one backend through the catalogue's benchmark phases", "drbench");
  app.add_option("--backend", o.backend, "backend to run, or floor");
  app.add_option("--dir", o.dir, "directory for the backend's files (empty or missing)");
  app.add_option("--out", o.out, "results file (default: standard output)");
  drcat::AddNumberOption(app, "--size", o.workload.chunk_map_records, "chunk map records");
  drcat::AddNumberOption(app, "--seed", o.workload.seed, "workload seed");
  app.add_option("--phases", phases, "all, chunkmap, season or bulk-recover")
      ->check(CLI::IsMember({"all", "chunkmap", "season", "bulk-recover"}));
  app.add_option("--load", load,
                 "order of the chunk map adds: clustered (16 afiles at once) or spread (every "
                 "afile at once)")
      ->check(CLI::IsMember({"clustered", "spread"}));
  AddSeasonOptions(app, &o.season);
  app.add_flag("--settings", o.settings, "print the backend's settings and exit");
  app.add_flag("--list", o.list, "print the backends built in and exit");
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return "drbench: " + CLI::FailureMessage::simple(failed, e);
  });
  // CLI11 takes a vector of arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
    // Listing needs neither a backend nor a directory, so it returns before those checks and
    // before load and phases are translated.
    if (o.list) return std::nullopt;
    if (o.backend.empty()) throw CLI::RequiredError("--backend");
    // --settings waives the directory only: a backend name is still required.
    if (!o.settings && o.dir.empty()) throw CLI::RequiredError("--dir");
    CheckSeason(o.season);
  } catch (const CLI::ParseError& e) {
    // CLI11 raises a request for help as an error with exit code 0; its other codes are folded
    // into 2.
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  o.workload.load = load == "spread" ? AddLoad::kSpread : AddLoad::kClustered;
  // The membership check on --phases leaves chunkmap as the one word that can reach the last
  // branch.
  o.phases = phases == "all"            ? PhaseSet::kAll
             : phases == "season"       ? PhaseSet::kSeason
             : phases == "bulk-recover" ? PhaseSet::kBulkRecover
                                        : PhaseSet::kChunkMapOnly;
  return std::nullopt;
}

}  // namespace drbench
