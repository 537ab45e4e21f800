#include "driver/options.h"

#include <CLI/CLI.hpp>

#include "tools/numeric_option.h"

namespace drbench {

std::optional<int> ParseOptions(const std::vector<std::string>& args, Options* options,
                                std::ostream& out, std::ostream& err) {
  Options& o = *options;
  std::string phases = "all";
  CLI::App app("drbench: one backend through the catalogue's benchmark phases", "drbench");
  app.add_option("--backend", o.backend, "backend to run, or floor");
  app.add_option("--dir", o.dir, "directory for the backend's files (empty or missing)");
  app.add_option("--out", o.out, "results file (default: standard output)");
  drcat::AddNumberOption(app, "--size", o.workload.chunk_map_records, "chunk map records");
  drcat::AddNumberOption(app, "--seed", o.workload.seed, "workload seed");
  app.add_option("--phases", phases, "all or chunkmap")->check(CLI::IsMember({"all", "chunkmap"}));
  app.add_flag("--settings", o.settings, "print the backend's settings and exit");
  app.add_flag("--list", o.list, "print the backends built in and exit");
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return "drbench: " + CLI::FailureMessage::simple(failed, e);
  });
  // CLI11 takes a vector of arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
    if (o.list) return std::nullopt;
    if (o.backend.empty()) throw CLI::RequiredError("--backend");
    if (!o.settings && o.dir.empty()) throw CLI::RequiredError("--dir");
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  o.phases = phases == "all" ? PhaseSet::kAll : PhaseSet::kChunkMapOnly;
  return std::nullopt;
}

}  // namespace drbench
