// drcat info BASE [--json]: figures about every table of a catalogue, from a
// read-only open (which recovers in memory and writes nothing).  Beside a
// host it also says who writes, how far the snapshot is behind, and how
// many readers there are.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "exit_codes.h"
#include "open_report.h"
#include "status_text.h"
#include "tables.h"

namespace drcat {
namespace {

struct InfoOptions {
  std::string base;
  bool json = false;
};

// The snapshot's age in seconds.
double SecondsBehind(const isam_table_info& i) {
  // A micros_behind of 2500000 gives 2.5.
  return static_cast<double>(i.micros_behind) / 1e6;
}

// The name and files come from the session and the figures from i, so i must have been filled by
// session.Info() for this same index; a mismatch would print one table's figures under another's
// name.
void PrintText(const MaintenanceSession& session, size_t index, const isam_table_info& i,
               const Io& io) {
  io.out << session.tables()[index].table->name << " (" << session.FilesOf(index) << ")\n"
         << "  records " << i.records << " (" << i.deleted << " deleted since the last compaction)"
         << ", slots " << i.slots << " of " << i.slot_length << " bytes (record length "
         << i.record_length << ", key count " << i.key_count << ")\n"
         << "  data file " << i.data_bytes << " bytes, index file " << i.index_bytes << " bytes ("
         << i.index_pages << " pages)\n"
         << "  open: " << (i.recovered ? "recovered" : "clean")
         << (i.index_damaged ? ", index file damaged" : "")
         << (i.index_older_format ? ", index of an older format" : "")
         << (i.index_rebuilt ? ", index rebuilt" : "")
         << (i.index_in_memory ? " in memory (no room on the disk)" : "")
         << (i.read_only ? ", read-only" : "") << '\n';
  // Without a live writer the text ends here, after its four lines; the line about writer,
  // snapshot and readers is printed only beside one.
  if (i.live_writer == 0) return;
  io.out << "  live: a writer holds it (";
  // A pid of 0 stands for a writer whose process is not known. The JSON passes the 0 on as a
  // number.
  if (i.writer_pid != 0) {
    io.out << "process " << i.writer_pid;
  } else {
    io.out << "process unknown";
  }
  io.out << "); the snapshot is " << i.slots_behind << " slot(s), " << SecondsBehind(i)
         << " s behind it; " << i.readers << " reader(s), this one included\n";
}

// An ordered_json keeps the keys in the order written here, where plain nlohmann::json would sort
// them. Comparing with 0 turns the engine's flags into true or false. Unlike the text, every key
// is present for every table, also when no writer is live.
nlohmann::ordered_json InfoJson(const TableRef& t, const isam_table_info& i) {
  return {{"table", t.name},
          {"records", i.records},
          {"slots", i.slots},
          {"data_bytes", i.data_bytes},
          {"index_bytes", i.index_bytes},
          {"index_pages", i.index_pages},
          {"record_length", i.record_length},
          {"slot_length", i.slot_length},
          {"key_count", i.key_count},
          {"recovered", i.recovered != 0},
          {"index_rebuilt", i.index_rebuilt != 0},
          {"index_damaged", i.index_damaged != 0},
          {"read_only", i.read_only != 0},
          {"index_in_memory", i.index_in_memory != 0},
          {"index_older_format", i.index_older_format != 0},
          {"deleted", i.deleted},
          {"live_writer", i.live_writer != 0},
          {"writer_pid", i.writer_pid},
          {"readers", i.readers},
          {"snapshot_slots_behind", i.slots_behind},
          {"snapshot_seconds_behind", SecondsBehind(i)}};
}

// One table's failure does not stop the others: what can be read is still printed, and the exit
// status tells of the failure. The first cause wins, so a status set by a failed open is kept when
// Info() then fails on another table; kExitFailed replaces only kExitOk.
int RunInfo(const InfoOptions& opt, const Io& io) {
  MaintenanceSession session(opt.base, drcatalog::TableAccess::kReadOnly);
  int code = ReportOpens(session, io) ? kExitOk : OpenFailedExit(session);
  for (size_t i = 0; i < session.tables().size(); ++i) {
    const drcatalog::SessionTable& t = session.tables()[i];
    if (t.open_status != ISAM_OK) continue;
    isam_table_info info{};
    const int st = session.Info(i, &info);
    if (st != ISAM_OK) {
      io.err << "drcat: " << t.table->name << ": " << StatusText(st) << '\n';
      if (code == kExitOk) code = kExitFailed;
      continue;
    }
    if (opt.json) {
      // dump() without an indent puts the object on a single line, so the output is one object per
      // line and not a JSON array.
      io.out << InfoJson(*t.table, info).dump() << '\n';
    } else {
      PrintText(session, i, info, io);
    }
  }
  return code;
}

}  // namespace

void AddInfoCommand(CLI::App& app, const Io& io, int* exit_code) {
  // The options are bound to fields of *opt and the callback runs during parsing, after this
  // function has returned. The shared_ptr copied into the callback keeps them alive until then; io
  // and exit_code are not owned, so the caller's objects must outlive the parse.
  auto opt = std::make_shared<InfoOptions>();
  CLI::App* cmd = app.add_subcommand("info", "Records, slots and file sizes of every table");
  cmd->add_option("BASE", opt->base, "Base path of the catalogue")->required();
  cmd->add_flag("--json", opt->json, "One JSON object per table");
  cmd->callback([opt, &io, exit_code] { *exit_code = RunInfo(*opt, io); });
}

}  // namespace drcat
