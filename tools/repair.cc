// drcat repair BASE [--quiet]: opens every table for repair (the open drops a torn
// tail, rebuilds an index that was not closed cleanly, salvaging past slots
// that do not check out, and recreates a missing index file), salvages
// every index from its data file, reporting each slot it could not use,
// then verifies.  The files of an interrupted create (some missing, the
// rest holding no record) are removed instead, exit 0.  Exit 0 only when
// every table is clean afterwards; 1 when
// findings remain (slots left out included); 3 when a table could not be
// opened (a data file that lost acknowledged slots is never declared
// sound); 4 when a rebuild, a verify or a close failed as a call.
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "open_report.h"
#include "progress.h"
#include "status_text.h"
#include "verify_tables.h"

namespace drcat {
namespace {

struct RepairOptions {
  std::string base;
  bool quiet = false;
};

int RunRepair(const RepairOptions& opt, const Io& io) {
  // A create killed half-way left files no open can use and no record.
  if (drcatalog::TakeBackInterruptedCreate(opt.base, true)) {
    io.out << opt.base << ": an interrupted create (no record was written): its files removed\n";
    return kExitOk;
  }
  MaintenanceSession session(opt.base, drcatalog::TableAccess::kRepair);
  const bool all_open = ReportOpens(session, io);
  if (session.start_status() != ISAM_OK) return OpenFailedExit(session);
  const bool progress = ProgressWanted(io, opt.quiet);
  bool rebuild_failed = false;
  uint64_t left_out = 0;
  for (size_t i = 0; i < session.tables().size(); ++i) {
    const drcatalog::SessionTable& t = session.tables()[i];
    const char* name = t.table->name;
    if (t.open_status != ISAM_OK) continue;
    isam_table_info info{};
    if (session.Info(i, &info) == ISAM_OK && info.index_older_format) {
      io.out << name << ": index of an older format, rebuilt\n";
    } else if (info.recovered) {
      io.out << name << ": recovered at open"
             << (info.index_damaged   ? " (damaged index file rebuilt)"
                 : info.index_rebuilt ? " (index rebuilt)"
                                      : "")
             << '\n';
    }
    FindingSink sink{name, &io};
    Progress line(io.err, progress, "repair " + std::string(name), "steps", 0);
    const int st = session.Salvage(i, &PrintFinding, &sink, line.Sink());
    line.Finish();
    if (st != ISAM_OK && st != ISAM_CORRUPT) {
      io.err << "drcat: rebuild index of " << name << ": " << MaintenanceSession::LastError()
             << " (status " << st << ")\n";
      rebuild_failed = true;
      continue;
    }
    isam_table_info after{};
    const bool counted = session.Info(i, &after) == ISAM_OK;
    io.out << name << ": index rebuilt";
    if (counted) io.out << ", " << after.records << " records kept";
    if (sink.count > 0) {
      io.out << ", " << sink.count
             << " slot(s) left out (kept in the data file until drcat compact)";
    }
    io.out << '\n';
    left_out += sink.count;
  }
  const VerifyTally tally = VerifyTables(session, io, progress);
  // A close that failed may have left the repair's work off the disk.
  const bool closed = CloseSession(session, io);
  if (!all_open) return OpenFailedExit(session);
  // A failed call outranks the findings: a rebuild that failed leaves the
  // table's index out of step, which the verify then reports, but the
  // repair did not do its work, which is not the same as damage it found.
  if (!closed || rebuild_failed || tally.failed_calls > 0) return kExitFailed;
  if (tally.findings > 0 || left_out > 0) return kExitNegative;
  return kExitOk;
}

}  // namespace

void AddRepairCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto opt = std::make_shared<RepairOptions>();
  CLI::App* cmd =
      app.add_subcommand("repair", "Recover, salvage every index from its data, then verify");
  cmd->add_option("BASE", opt->base, "Base path of the catalogue")->required();
  AddQuietFlag(*cmd, opt->quiet);
  cmd->callback([opt, &io, exit_code] { *exit_code = RunRepair(*opt, io); });
}

}  // namespace drcat
