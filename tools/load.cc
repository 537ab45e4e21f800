// drcat load BASE [--table T] FILE|-: adds the records of a `drcat dump
// --json` (one JSON object per line) to the catalogue at BASE, which is
// created when none of its eight files exists.  Lines are taken in order;
// the first one that is not a record of the catalogue (malformed, another
// table than --table, a key value already stored) stops the load with its
// line number and the cause, and the records before it stay.  A line is
// read and parsed within the bounds of a record's line (record_line.h),
// and an input that cannot be read is refused before anything is created.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "drcatalog.h"
#include "exit_codes.h"
#include "open_report.h"
#include "progress.h"
#include "record_format.h"
#include "record_line.h"
#include "record_parse.h"
#include "status_text.h"

namespace drcat {
namespace {

struct LoadOptions {
  std::string base;
  std::string table;
  std::string input;
  bool quiet = false;
  CLI::Option* table_opt = nullptr;
};

struct Loaded {
  size_t table;  // index in the session
  const char* name;
  uint64_t records = 0;
};

// Adds the record of one line; kExitOk, or the exit status of the line's
// failure with *why set.
int LoadLine(const std::string& line, const LoadOptions& opt, MaintenanceSession& session,
             std::vector<Loaded>* loaded, std::string* why) {
  nlohmann::json j;
  if (!ParseRecordLine(line, &j, why)) return kExitNegative;
  if (!j.is_object() || !j.contains("table") || !j["table"].is_string()) {
    *why = "not a record: no \"table\"";
    return kExitNegative;
  }
  const std::string name = j["table"].get<std::string>();
  Loaded* target = nullptr;
  for (Loaded& l : *loaded) {
    if (name == l.name) target = &l;
  }
  if (target == nullptr) {
    *why = "a record of table '" + name + "', not of " +
           (*opt.table_opt ? opt.table : "this catalogue (tables: " + TableNames() + ")");
    return kExitNegative;
  }
  std::vector<uint8_t> record;
  if (!RecordFromJson(LayoutOf(*session.tables()[target->table].table), j, &record, why))
    return kExitNegative;
  const int st = session.Add(target->table, record.data());
  if (st == ISAM_DUPLICATE_KEY) {
    *why = "a record of table " + name + " with a key value already stored (" +
           MaintenanceSession::LastError() + ")";
    return kExitNegative;
  }
  if (st != ISAM_OK) {
    *why = "adding the record to table " + name + " failed: " + MaintenanceSession::LastError() +
           " (status " + std::to_string(st) + ")";
    return kExitFailed;
  }
  ++target->records;
  return kExitOk;
}

// A line longer than any record's is refused as soon as its bytes pass
// the bound, and an allocation that fails while a line is read or parsed
// stops the load like a bad line, so the caller still closes the tables.
int LoadLines(std::istream& in, uint64_t input_bytes, const LoadOptions& opt,
              MaintenanceSession& session, const Io& io, std::vector<Loaded>* loaded) {
  Progress progress(io.err, ProgressWanted(io, opt.quiet), "load", "bytes", input_bytes);
  for (size_t i = 0; i < session.tables().size(); ++i)
    loaded->push_back({i, session.tables()[i].table->name});
  const size_t longest = LongestRecordLine();
  std::string line;
  for (uint64_t n = 1;; ++n) {
    const std::string where = "drcat: line " + std::to_string(n) + ": ";
    int code = kExitOk;
    std::string why;
    try {
      const LineRead read = ReadRecordLine(in, longest, &line);
      if (read == LineRead::kEnd) break;
      if (read == LineRead::kFailed) {
        progress.Finish();
        io.err << "drcat: cannot read " << opt.input << '\n';
        return kExitFailed;
      }
      if (read == LineRead::kTooLong) {
        progress.Finish();
        io.err << where << "longer than the longest record line (" << longest << " bytes)\n";
        return kExitNegative;
      }
      progress.Advance(line.size() + 1);
      code = LoadLine(line, opt, session, loaded, &why);
    } catch (const std::bad_alloc&) {
      progress.Finish();
      io.err << where << "out of memory\n";
      return kExitFailed;
    }
    if (code != kExitOk) {
      progress.Finish();
      io.err << where << why << '\n';
      return code;
    }
  }
  return kExitOk;
}

int RunLoad(const LoadOptions& opt, const Io& io) {
  if (*opt.table_opt && FindTable(opt.table) == nullptr) {
    io.err << "drcat: unknown table '" << opt.table << "' (tables: " << TableNames() << ")\n";
    return kExitUsage;
  }
  std::ifstream file;
  std::istream* in = &std::cin;
  uint64_t input_bytes = 0;  // unknown for standard input
  if (opt.input != "-") {
    file.open(opt.input);
    if (!file) {
      io.err << "drcat: cannot open " << opt.input << ": " << std::strerror(errno) << '\n';
      return kExitUsage;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(opt.input, ec)) {
      io.err << "drcat: cannot read " << opt.input << ": it is a directory\n";
      return kExitUsage;
    }
    in = &file;
    input_bytes = std::filesystem::file_size(opt.input, ec);
    if (ec) input_bytes = 0;
  }
  // The input is judged before anything is created: one that cannot be
  // read leaves no empty catalogue behind.
  in->peek();
  if (in->bad()) {
    io.err << "drcat: cannot read " << opt.input << '\n';
    return kExitUsage;
  }
  if (NoFileOfTheCatalogue(opt.base)) {
    std::string why;
    if (!drcatalog::CreateCatalogue(opt.base, &why)) {
      io.err << "drcat: cannot create a catalogue at " << opt.base << ": " << why << '\n';
      return kExitOpenFailed;
    }
  }

  MaintenanceSession session(opt.base, drcatalog::TableAccess::kReadWrite, opt.table);
  if (!ReportOpens(session, io)) return kExitOpenFailed;
  std::vector<Loaded> loaded;
  int code = LoadLines(*in, input_bytes, opt, session, io, &loaded);
  for (const Loaded& l : loaded) {
    io.out << l.name << ": " << l.records << " records loaded\n";
  }
  // The records are in the engine's hands; a failed close means they may
  // not be on the disk.
  if (!CloseSession(session, io)) code = kExitFailed;
  return code;
}

}  // namespace

void AddLoadCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto opt = std::make_shared<LoadOptions>();
  CLI::App* cmd =
      app.add_subcommand("load", "Add the records of a JSON dump (a new catalogue is created)");
  cmd->add_option("BASE", opt->base, "Base path of the catalogue")->required();
  opt->table_opt =
      cmd->add_option("--table", opt->table, "Only records of this table: " + TableNames());
  cmd->add_option("FILE", opt->input, "What drcat dump --json wrote; - for standard input")
      ->required();
  AddQuietFlag(*cmd, opt->quiet);
  cmd->callback([opt, &io, exit_code] { *exit_code = RunLoad(*opt, io); });
}

}  // namespace drcat
