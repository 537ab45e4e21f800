// drcat verify BASE: the catalogue's check.  Every table is opened
// read-only and verified completely; every finding is printed.  Exit 0
// only when every table opened and none has a finding.
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "open_report.h"
#include "table_session.h"
#include "verify_tables.h"

namespace drcat {
namespace {

int RunVerify(const std::string& base, const Io& io) {
  TableSession session(base, TableSession::Access::kReadOnly);
  const bool all_open = ReportOpens(session, io);
  if (session.start_status() != ISAM_OK) return kExitOpenFailed;
  const VerifyTally tally = VerifyTables(session, io);
  bool other_open_failure = false;
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status != ISAM_OK && !IsDamage(e.open_status)) other_open_failure = true;
  }
  if (tally.findings > 0) return kExitNegative;
  if (other_open_failure) return kExitOpenFailed;
  if (tally.failed_calls > 0) return kExitFailed;
  return all_open ? kExitOk : kExitOpenFailed;
}

}  // namespace

void AddVerifyCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto base = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("verify", "Check every table; exit 0 only when clean");
  cmd->add_option("BASE", *base, "Base path of the catalogue")->required();
  cmd->callback([base, &io, exit_code] { *exit_code = RunVerify(*base, io); });
}

}  // namespace drcat
