// drcat compact BASE [--quiet]: rewrites every table's data file with only the newest
// image of each record and rebuilds its index (isam_compact), reporting the
// slots and data-file bytes before and after and the deleted records whose
// space it gave back.
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "open_report.h"
#include "progress.h"
#include "status_text.h"

namespace drcat {
namespace {

struct CompactOptions {
  std::string base;
  bool quiet = false;
};

int RunCompact(const CompactOptions& opt, const Io& io) {
  MaintenanceSession session(opt.base, drcatalog::TableAccess::kReadWrite);
  const bool all_open = ReportOpens(session, io);
  if (session.start_status() != ISAM_OK) return OpenFailedExit(session);
  const bool progress = ProgressWanted(io, opt.quiet);
  bool failed = false;
  for (size_t i = 0; i < session.tables().size(); ++i) {
    const drcatalog::SessionTable& t = session.tables()[i];
    if (t.open_status != ISAM_OK) continue;
    isam_table_info before{}, after{};
    int st = session.Info(i, &before);
    if (st == ISAM_OK) {
      Progress line(io.err, progress, "compact " + std::string(t.table->name), "steps", 0);
      st = session.Compact(i, line.Sink());
    }
    if (st == ISAM_OK) st = session.Info(i, &after);
    if (st != ISAM_OK) {
      io.err << "drcat: compact " << t.table->name << ": " << StatusText(st) << '\n'
             << "drcat:   " << MaintenanceSession::LastError() << '\n';
      failed = true;
      continue;
    }
    io.out << t.table->name << ": " << before.slots << " -> " << after.slots << " slots, "
           << before.data_bytes << " -> " << after.data_bytes << " data bytes, " << before.deleted
           << " deleted record(s) reclaimed\n";
  }
  // A close that failed may have left the compacted files off the disk.
  if (!CloseSession(session, io)) failed = true;
  if (!all_open) return OpenFailedExit(session);
  return failed ? kExitFailed : kExitOk;
}

}  // namespace

void AddCompactCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto opt = std::make_shared<CompactOptions>();
  CLI::App* cmd = app.add_subcommand("compact", "Reclaim the space of rewritten records");
  cmd->add_option("BASE", opt->base, "Base path of the catalogue")->required();
  AddQuietFlag(*cmd, opt->quiet);
  cmd->callback([opt, &io, exit_code] { *exit_code = RunCompact(*opt, io); });
}

}  // namespace drcat
