// drcat compact BASE: rewrites every table's data file with only the newest
// image of each record and rebuilds its index (isam_compact), reporting the
// slots and data-file bytes before and after and the deleted records whose
// space it gave back.
#include <memory>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "open_report.h"
#include "status_text.h"
#include "table_session.h"

namespace drcat {
namespace {

int RunCompact(const std::string& base, const Io& io) {
  TableSession session(base, TableSession::Access::kReadWrite);
  const bool all_open = ReportOpens(session, io);
  if (session.start_status() != ISAM_OK) return kExitOpenFailed;
  bool failed = false;
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status != ISAM_OK) continue;
    isam_table_info before{}, after{};
    int16_t st = isam_get_table_info(e.table_number, &before);
    if (st == ISAM_OK) st = isam_compact(e.table_number);
    if (st == ISAM_OK) st = isam_get_table_info(e.table_number, &after);
    if (st != ISAM_OK) {
      io.err << "drcat: compact " << e.table->name << ": " << StatusText(st) << '\n'
             << "drcat:   " << isam_last_error() << '\n';
      failed = true;
      continue;
    }
    io.out << e.table->name << ": " << before.slots << " -> " << after.slots << " slots, "
           << before.data_bytes << " -> " << after.data_bytes << " data bytes, " << before.deleted
           << " deleted record(s) reclaimed\n";
  }
  // A close that failed may have left the compacted files off the disk.
  if (!session.Close(io)) failed = true;
  if (!all_open) return kExitOpenFailed;
  return failed ? kExitFailed : kExitOk;
}

}  // namespace

void AddCompactCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto base = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("compact", "Reclaim the space of rewritten records");
  cmd->add_option("BASE", *base, "Base path of the catalogue")->required();
  cmd->callback([base, &io, exit_code] { *exit_code = RunCompact(*base, io); });
}

}  // namespace drcat
