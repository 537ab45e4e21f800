// drcat repair BASE: opens every table for repair (the open drops a torn
// tail, rebuilds an index that was not closed cleanly, salvaging past slots
// that do not check out, and recreates a missing index file), salvages
// every index from its data file, reporting each slot it could not use,
// then verifies.  Exit 0 only when every table is clean afterwards; 1 when
// findings remain (slots left out included); 3 when a table could not be
// opened (a data file that lost acknowledged slots is never declared
// sound); 4 when a rebuild, a verify or a close failed as a call.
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
  TableSession session(base, TableSession::Access::kRepair);
  const bool all_open = ReportOpens(session, io);
  if (session.start_status() != ISAM_OK) return kExitOpenFailed;
  bool rebuild_failed = false;
  uint64_t left_out = 0;
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status != ISAM_OK) continue;
    isam_table_info info{};
    if (isam_get_table_info(e.table_number, &info) == ISAM_OK && info.recovered) {
      io.out << e.table->name << ": recovered at open"
             << (info.index_damaged   ? " (damaged index file rebuilt)"
                 : info.index_rebuilt ? " (index rebuilt)"
                                      : "")
             << '\n';
    }
    FindingSink sink{e.table->name, &io};
    const int16_t st = isam_salvage(e.table_number, &PrintFinding, &sink);
    if (st != ISAM_OK && st != ISAM_CORRUPT) {
      io.err << "drcat: rebuild index of " << e.table->name << ": " << isam_last_error()
             << " (status " << st << ")\n";
      rebuild_failed = true;
      continue;
    }
    isam_table_info after{};
    const bool counted = isam_get_table_info(e.table_number, &after) == ISAM_OK;
    io.out << e.table->name << ": index rebuilt";
    if (counted) io.out << ", " << after.records << " records kept";
    if (sink.count > 0) {
      io.out << ", " << sink.count
             << " slot(s) left out (kept in the data file until drcat compact)";
    }
    io.out << '\n';
    left_out += sink.count;
  }
  const VerifyTally tally = VerifyTables(session, io);
  // A close that failed may have left the repair's work off the disk.
  const bool closed = session.Close(io);
  if (!all_open) return kExitOpenFailed;
  // A failed call outranks the findings: a rebuild that failed leaves the
  // table's index out of step, which the verify then reports, but the
  // repair did not do its work, which is not the same as damage it found.
  if (!closed || rebuild_failed || tally.failed_calls > 0) return kExitFailed;
  if (tally.findings > 0 || left_out > 0) return kExitNegative;
  return kExitOk;
}

}  // namespace

void AddRepairCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto base = std::make_shared<std::string>();
  CLI::App* cmd =
      app.add_subcommand("repair", "Recover, salvage every index from its data, then verify");
  cmd->add_option("BASE", *base, "Base path of the catalogue")->required();
  cmd->callback([base, &io, exit_code] { *exit_code = RunRepair(*base, io); });
}

}  // namespace drcat
