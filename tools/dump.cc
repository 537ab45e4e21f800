// drcat dump BASE [--table T] [--json]: every record of one table (or of
// all four) in key-1 order, from a read-only open.  Text output is a block
// per record; with --json one JSON object per record and line.
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "open_report.h"
#include "output_failure.h"
#include "progress.h"
#include "record_format.h"
#include "status_text.h"

namespace drcat {
namespace {

struct DumpOptions {
  std::string base;
  std::string table;
  bool json = false;
  bool quiet = false;
  CLI::Option* table_opt = nullptr;
};

// Walks table i of the session in key-1 order; false when a read failed.
// A failed write ends the walk at once (Run reports it), so a dump onto a
// full disk stops at the record where the disk filled.
bool DumpTable(MaintenanceSession& session, size_t i, const DumpOptions& opt, const Io& io) {
  const TableRef& table = *session.tables()[i].table;
  const RecordLayout& layout = LayoutOf(table);
  std::vector<uint8_t> record(layout.record_length);
  if (!opt.json) io.out << "== " << table.name << '\n';
  uint64_t n = 0;
  isam_table_info info{};
  const bool wanted = ProgressWanted(io, opt.quiet);
  if (wanted) (void)session.Info(i, &info);
  Progress progress(io.err, wanted, "dump " + std::string(table.name), "records", info.records);
  int st = session.First(i, record.data());
  for (; st == ISAM_OK; st = session.Next(i, record.data())) {
    if (OutputFailed(io)) return true;
    ++n;
    progress.Advance();
    if (opt.json) {
      io.out << RecordJson(layout, record.data()).dump() << '\n';
    } else {
      io.out << table.name << " record " << n << '\n' << RecordText(layout, record.data());
    }
  }
  progress.Finish();
  if (st != ISAM_NO_RECORD) {
    io.err << "drcat: dump " << table.name << " after " << n << " records: " << StatusText(st)
           << '\n';
    return false;
  }
  if (!opt.json) io.out << "(" << n << " records)\n";
  return true;
}

int RunDump(const DumpOptions& opt, const Io& io) {
  // An empty --table is a table name like any other, not "every table".
  if (*opt.table_opt && FindTable(opt.table) == nullptr) {
    io.err << "drcat: unknown table '" << opt.table << "' (tables: " << TableNames() << ")\n";
    return kExitUsage;
  }
  MaintenanceSession session(opt.base, drcatalog::TableAccess::kReadOnly, opt.table);
  int code = ReportOpens(session, io) ? kExitOk : OpenFailedExit(session);
  for (size_t i = 0; i < session.tables().size(); ++i) {
    if (session.tables()[i].open_status != ISAM_OK || OutputFailed(io)) continue;
    if (!DumpTable(session, i, opt, io) && code == kExitOk) code = kExitFailed;
  }
  return code;
}

}  // namespace

void AddDumpCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto opt = std::make_shared<DumpOptions>();
  CLI::App* cmd = app.add_subcommand("dump", "Every record of a table (or all), in key-1 order");
  cmd->add_option("BASE", opt->base, "Base path of the catalogue")->required();
  opt->table_opt = cmd->add_option("--table", opt->table, "Only this table: " + TableNames());
  cmd->add_flag("--json", opt->json, "One JSON object per record and line");
  AddQuietFlag(*cmd, opt->quiet);
  cmd->callback([opt, &io, exit_code] { *exit_code = RunDump(*opt, io); });
}

}  // namespace drcat
