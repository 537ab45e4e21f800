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

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Io io{out, err};
  int exit_code = kExitOk;
  CLI::App app("drcat: inspect, check and repair a restore catalogue", "drcat");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("drcat ") + DRCAT_VERSION);
  // Every diagnostic line of the tool starts with its name, CLI11's too.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    std::string text;
    std::istringstream lines(CLI::FailureMessage::simple(failed, e));
    for (std::string line; std::getline(lines, line);) text += "drcat: " + line + '\n';
    return text;
  });
  AddInfoCommand(app, io, &exit_code);
  AddVerifyCommand(app, io, &exit_code);
  AddRepairCommand(app, io, &exit_code);
  AddCompactCommand(app, io, &exit_code);
  AddDumpCommand(app, io, &exit_code);
  AddLoadCommand(app, io, &exit_code);
  AddQueryCommand(app, io, &exit_code);
  AddPruneCommand(app, io, &exit_code);
  AddBackupCommand(app, io, &exit_code);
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
