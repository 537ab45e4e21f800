// drcat repair BASE: opens every table for writing (the open itself drops a
// torn tail and rebuilds an index that was not closed cleanly), rebuilds
// every index from its data file, then verifies.  Exit 0 when every table
// is clean afterwards.
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "open_report.h"
#include "status_text.h"
#include "table_session.h"
#include "verify_tables.h"

namespace drcat {
namespace {

int RunRepair(const std::string& base, const Io& io) {
  TableSession session(base, TableSession::Access::kReadWrite);
  const bool all_open = ReportOpens(session, io);
  if (session.start_status() != ISAM_OK) return kExitOpenFailed;
  bool rebuild_failed = false;
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status != ISAM_OK) continue;
    isam_table_info info{};
    if (isam_get_table_info(e.table_number, &info) == ISAM_OK && info.recovered) {
      io.out << e.table->name << ": recovered at open"
             << (info.index_rebuilt ? " (index rebuilt)" : "") << '\n';
    }
    const int16_t st = isam_rebuild_index(e.table_number);
    if (st != ISAM_OK) {
      io.err << "drcat: rebuild index of " << e.table->name << ": " << StatusText(st) << '\n';
      rebuild_failed = true;
    } else {
      io.out << e.table->name << ": index rebuilt\n";
    }
  }
  const VerifyTally tally = VerifyTables(session, io);
  if (tally.findings > 0) return kExitNegative;
  if (!all_open) return kExitOpenFailed;
  if (rebuild_failed || tally.failed_calls > 0) return kExitFailed;
  return kExitOk;
}

}  // namespace

void AddRepairCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto base = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("repair", "Recover, rebuild every index, then verify");
  cmd->add_option("BASE", *base, "Base path of the catalogue")->required();
  cmd->callback([base, &io, exit_code] { *exit_code = RunRepair(*base, io); });
}

}  // namespace drcat
