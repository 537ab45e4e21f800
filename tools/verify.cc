// drcat verify BASE [--quiet]: the catalogue's check.  Every table is
// opened read-only and verified completely; every finding is printed.
// Exit 0 only when every table opened and none has a finding.
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "open_report.h"
#include "progress.h"
#include "verify_tables.h"

namespace drcat {
namespace {

struct VerifyOptions {
  std::string base;
  bool quiet = false;
};

int RunVerify(const VerifyOptions& opt, const Io& io) {
  MaintenanceSession session(opt.base, drcatalog::TableAccess::kReadOnly);
  const bool all_open = ReportOpens(session, io);
  if (session.start_status() != ISAM_OK) return OpenFailedExit(session);
  const VerifyTally tally = VerifyTables(session, io, ProgressWanted(io, opt.quiet));
  bool other_open_failure = false;
  for (const drcatalog::SessionTable& t : session.tables()) {
    if (t.open_status != ISAM_OK && !IsDamage(t.open_status)) other_open_failure = true;
  }
  if (tally.findings > 0) return kExitNegative;
  if (other_open_failure) return OpenFailedExit(session);
  if (tally.failed_calls > 0) return kExitFailed;
  return all_open ? kExitOk : OpenFailedExit(session);
}

}  // namespace

void AddVerifyCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto opt = std::make_shared<VerifyOptions>();
  CLI::App* cmd = app.add_subcommand("verify", "Check every table; exit 0 only when clean");
  cmd->add_option("BASE", opt->base, "Base path of the catalogue")->required();
  AddQuietFlag(*cmd, opt->quiet);
  cmd->callback([opt, &io, exit_code] { *exit_code = RunVerify(*opt, io); });
}

}  // namespace drcat
