#include "drcat.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <new>
#include <sstream>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "io.h"
#include "output_failure.h"

namespace drcat {
namespace {

// CLI11 says "A subcommand is required" also when the word in the
// command's place names none: say which word, and what would do.
std::string UnknownSubcommand(const CLI::App* app, const CLI::Error& e) {
  // The error is reported by the tool's app; the command that failed is
  // the last one parsed.
  const CLI::App* failed = app;
  while (!failed->get_subcommands().empty()) failed = failed->get_subcommands().front();
  if (dynamic_cast<const CLI::RequiredError*>(&e) == nullptr ||
      failed->get_require_subcommand_min() == 0 || failed->remaining().empty()) {
    return {};
  }
  std::string names;
  for (const CLI::App* sub : failed->get_subcommands([](const CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  const bool top = failed->get_parent() == nullptr;
  return std::string(top ? "unknown command '" : "unknown question '") + failed->remaining()[0] +
         (top ? "' (commands: " : "' (questions: ") + names +
         ")\nRun with --help for more information.\n";
}

// A base path names the eight files DIR/NAME.dat ...; one that is empty or
// ends in '/' names no catalogue, whatever files called DIR/.dat exist.
void CheckBases(CLI::App& app) {
  const CLI::Validator base(
      [](const std::string& path) {
        if (path.empty()) return std::string("an empty path names no catalogue");
        return path.back() == '/'
                   ? "'" + path +
                         "' names a directory, not a catalogue: a catalogue's base path is "
                         "DIR/NAME, and its files DIR/NAME.dat ..."
                   : std::string();
      },
      "", "catalogue base");
  for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (CLI::Option* opt = sub->get_option_no_throw("BASE")) opt->check(base);
  }
}

}  // namespace

void AddCommands(CLI::App& app, const Io& io, int* exit_code) {
  AddInfoCommand(app, io, exit_code);
  AddVerifyCommand(app, io, exit_code);
  AddRepairCommand(app, io, exit_code);
  AddCompactCommand(app, io, exit_code);
  AddDumpCommand(app, io, exit_code);
  AddLoadCommand(app, io, exit_code);
  AddQueryCommand(app, io, exit_code);
  AddPruneCommand(app, io, exit_code);
  AddBackupCommand(app, io, exit_code);
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Io io{out, err};
  int exit_code = kExitOk;
  CLI::App app(std::string("drcat: ") + kToolSummary, "drcat");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("drcat ") + DRCAT_VERSION);
  // Every diagnostic line of the tool starts with its name, CLI11's too.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    std::string text = UnknownSubcommand(failed, e);
    std::istringstream lines(text.empty() ? CLI::FailureMessage::simple(failed, e) : text);
    text.clear();
    for (std::string line; std::getline(lines, line);) text += "drcat: " + line + '\n';
    return text;
  });
  AddCommands(app, io, &exit_code);
  CheckBases(app);
  // CLI11 takes a vector of arguments last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const int cli_status = app.exit(e, out, err);
    exit_code = cli_status == 0 ? kExitOk : kExitUsage;
  } catch (const std::bad_alloc&) {
    // Thrown through the command, whose sessions and databases closed their
    // tables on the way out.
    err << "drcat: out of memory\n";
    exit_code = kExitFailed;
  }
  return FinishOutput(io, exit_code);
}

}  // namespace drcat
