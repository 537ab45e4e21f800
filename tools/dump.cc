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
#include "table_session.h"

namespace drcat {
namespace {

struct DumpOptions {
  std::string base;
  std::string table;
  bool json = false;
  bool quiet = false;
  CLI::Option* table_opt = nullptr;
};

// Walks key 1 of an open table; false when a read failed.  A failed write
// ends the walk at once (Run reports it), so a dump onto a full disk stops
// at the record where the disk filled.
bool DumpTable(const TableSession::Entry& e, const DumpOptions& opt, const Io& io) {
  const RecordLayout& layout = LayoutOf(*e.table);
  std::vector<uint8_t> record(layout.record_length);
  const int16_t key1 = static_cast<int16_t>(e.table_number + 1);
  if (!opt.json) io.out << "== " << e.table->name << '\n';
  uint64_t n = 0;
  isam_table_info info{};
  const bool wanted = ProgressWanted(io, opt.quiet);
  if (wanted) (void)isam_get_table_info(e.table_number, &info);
  Progress progress(io.err, wanted, "dump " + std::string(e.table->name), "records", info.records);
  int16_t st = FRSREC(key1, record.data());
  for (; st == ISAM_OK; st = NXTREC(key1, record.data())) {
    if (OutputFailed(io)) return true;
    ++n;
    progress.Advance();
    if (opt.json) {
      io.out << RecordJson(layout, record.data()).dump() << '\n';
    } else {
      io.out << e.table->name << " record " << n << '\n' << RecordText(layout, record.data());
    }
  }
  progress.Finish();
  if (st != ISAM_NO_RECORD) {
    io.err << "drcat: dump " << e.table->name << " after " << n << " records: " << StatusText(st)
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
  TableSession session(opt.base, TableSession::Access::kReadOnly, opt.table);
  int code = ReportOpens(session, io) ? kExitOk : kExitOpenFailed;
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status != ISAM_OK || OutputFailed(io)) continue;
    if (!DumpTable(e, opt, io) && code == kExitOk) code = kExitFailed;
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
  cmd->add_flag("--quiet", opt->quiet, "No progress line on a terminal");
  cmd->callback([opt, &io, exit_code] { *exit_code = RunDump(*opt, io); });
}

}  // namespace drcat
