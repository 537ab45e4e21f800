// drcat backup BASE DEST: writes a complete copy of the catalogue at BASE
// to the eight files of DEST (drcatalog::BackupCatalogue).  BASE is opened
// read-only, so nothing at BASE changes; a catalogue another process holds
// open for writing is locked and not copied (the host backs it up with
// CDRDatabase::BackupTo).  Prints one line on success; the progress line
// appears on a terminal unless --quiet.
#include <memory>
#include <string>

#include "commands.h"
#include "drcatalog_maintenance.h"
#include "exit_codes.h"
#include "progress.h"
#include "query_session.h"
#include "status_text.h"

namespace drcat {
namespace {

struct BackupOptions {
  std::string base;
  std::string dest;
  bool quiet = false;
};

// The progress line, made at the first report, which carries the total.
struct ProgressState {
  const Io* io;
  bool wanted;
  std::unique_ptr<Progress> line;
  uint64_t shown = 0;
};

void OnProgress(uint64_t done, uint64_t total, void* context) {
  auto* s = static_cast<ProgressState*>(context);
  if (!s->wanted) return;
  if (!s->line) s->line = std::make_unique<Progress>(s->io->err, true, "backup", "slots", total);
  if (done > s->shown) {
    s->line->Advance(done - s->shown);
    s->shown = done;
  }
}

int RunBackup(const BackupOptions& opt, const Io& io) {
  // Judged before BASE is opened, as every usage error is.
  const std::string dest(opt.dest.c_str());
  if (dest.empty() || dest.back() == '/') {
    io.err << "drcat: backup: '" << opt.dest << "' cannot name a catalogue\n";
    return kExitUsage;
  }
  QuerySession session(opt.base, io);
  if (!session.ok()) return kExitOpenFailed;
  ProgressState state{&io, ProgressWanted(io, opt.quiet), nullptr, 0};
  const int st = drcatalog::BackupCatalogue(session.db(), opt.dest, OnProgress, &state);
  if (state.line) state.line->Finish();
  if (st != 0) {
    io.err << "drcat: backup " << opt.dest << ": " << StatusText(st) << '\n'
           << "drcat:   " << isam_last_error() << '\n';
    return kExitFailed;
  }
  io.out << "backup of " << opt.base << " written to " << opt.dest << '\n';
  return kExitOk;
}

}  // namespace

void AddBackupCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto opt = std::make_shared<BackupOptions>();
  CLI::App* cmd = app.add_subcommand("backup", "Write a verified copy of a catalogue");
  cmd->add_option("BASE", opt->base, "Base path of the catalogue")->required();
  cmd->add_option("DEST", opt->dest, "Base path of the copy (none of its files may exist)")
      ->required();
  cmd->add_flag("--quiet", opt->quiet, "No progress line on a terminal");
  cmd->callback([opt, &io, exit_code] { *exit_code = RunBackup(*opt, io); });
}

}  // namespace drcat
