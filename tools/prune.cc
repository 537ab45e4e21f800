// drcat prune BASE (--afile N | --job J | --chunk-info) [--dry-run] [--json]:
// deletes an afile, every afile of a job, or the chunk info records no
// afile reaches any more, through the catalogue library, and prints what
// goes and what a compaction then gives back.  --dry-run opens the
// catalogue read-only and deletes nothing.  Exit 1 when nothing matched.
// No file's mode or owner changes (OpenCatalogueForWriting).
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "drcatalog_maintenance.h"
#include "exit_codes.h"
#include "numeric_option.h"
#include "open_report.h"
#include "status_text.h"

namespace drcat {
namespace {

struct PruneOptions {
  std::string base;
  uint32_t afile = 0;
  uint64_t job = 0;
  bool by_job = false;  // --job given
  bool chunk_info = false;
  bool dry_run = false;
  bool json = false;
};

void Print(const PruneOptions& opt, const drcatalog::PrunePlan& plan, const Io& io) {
  if (opt.json) {
    io.out << nlohmann::ordered_json{{"dry_run", opt.dry_run},
                                     {"afiles", plan.afiles},
                                     {"metadata_records", plan.metadata_records},
                                     {"chunk_map_records", plan.chunk_map_records},
                                     {"chunk_info_records", plan.chunk_info_records},
                                     {"reclaimable_bytes", plan.reclaimable_bytes}}
                  .dump()
           << '\n';
    return;
  }
  const char* verb = opt.dry_run ? "would delete" : "deleted";
  io.out << verb << ": " << plan.afiles.size() << " afile(s)";
  for (size_t i = 0; i < plan.afiles.size(); ++i) io.out << (i == 0 ? " " : ", ") << plan.afiles[i];
  io.out << '\n'
         << "  metadata records " << plan.metadata_records << ", chunk map records "
         << plan.chunk_map_records << ", chunk info records " << plan.chunk_info_records << '\n'
         << "  a compaction " << (opt.dry_run ? "would then give" : "now gives") << " back "
         << plan.reclaimable_bytes << " data file bytes (drcat compact)\n";
}

int Failed(const char* what, int st, const Io& io) {
  io.err << "drcat: prune: " << what << ": " << StatusText(st) << '\n'
         << "drcat:   " << MaintenanceSession::LastError() << '\n';
  return kExitFailed;
}

// Opens the catalogue read-only, or for writing as the restore tool does
// but without the library's permission pass, so no file's mode changes.
// When the open fails, a read-only session names the cause (no catalogue,
// a missing table, a lock); when that opens, the failure was the writing
// itself, and the engine's text of it says why.
bool Open(CDRDatabase& db, const std::string& base, bool writable, const Io& io) {
  bool open = db.Init();
  if (open) {
    open = writable ? drcatalog::OpenCatalogueForWriting(db, base)
                    : drcatalog::OpenCatalogueReadOnly(db, base);
  }
  if (open) return true;
  const std::string cause = MaintenanceSession::LastError();
  db.Done();
  // The deletion needs the catalogue to itself: a host or a reader beside
  // the dry run's read-only open refuses it.
  if (writable && IsLockedText(cause)) {
    io.err << HeldLine(base, cause);
    return false;
  }
  MaintenanceSession diagnosis(base, drcatalog::TableAccess::kReadOnly);
  if (ReportOpens(diagnosis, io)) {
    io.err << "drcat: cannot open the catalogue " << base << (writable ? " for writing" : "")
           << (cause.empty() ? "" : ": " + cause) << '\n';
  }
  return false;
}

drcatalog::PruneRequest RequestOf(const PruneOptions& opt, bool dry_run) {
  drcatalog::PruneRequest request;
  request.target = opt.chunk_info ? drcatalog::PruneRequest::Target::kChunkInfo
                   : opt.by_job   ? drcatalog::PruneRequest::Target::kJob
                                  : drcatalog::PruneRequest::Target::kAFile;
  request.afile = opt.afile;
  request.job = opt.job;
  request.dry_run = dry_run;
  return request;
}

// The plan comes from a dry run on a read-only open, so a dry run and a
// prune that matches nothing leave the files exactly as they were; only
// then is the catalogue opened for writing, and the deletion (the same
// walk) reports what it took.
int RunPrune(const PruneOptions& opt, const Io& io) {
  drcatalog::PrunePlan plan;
  {
    CDRDatabase db;
    if (!Open(db, opt.base, false, io)) return kExitOpenFailed;
    const int st = drcatalog::Prune(db, RequestOf(opt, true), &plan);
    db.Done();
    if (st != ISAM_OK && st != ISAM_NO_RECORD) return Failed("reading the catalogue", st, io);
  }
  const bool nothing = opt.chunk_info ? plan.chunk_info_records == 0 : plan.afiles.empty();
  if (!opt.dry_run && !nothing) {
    CDRDatabase db;
    if (!Open(db, opt.base, true, io)) return kExitOpenFailed;
    const int st = drcatalog::Prune(db, RequestOf(opt, false), &plan);
    db.Done();
    if (st != ISAM_OK) return Failed("deleting", st, io);
  }
  Print(opt, plan, io);
  return nothing ? kExitNegative : kExitOk;
}

}  // namespace

void AddPruneCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto opt = std::make_shared<PruneOptions>();
  CLI::App* cmd = app.add_subcommand(
      "prune", "Delete an afile, a job's afiles, or chunk info no afile reaches");
  cmd->add_option("BASE", opt->base, "Base path of the catalogue")->required();
  auto* afile = AddNumberOption(*cmd, "--afile", opt->afile, "Delete this afile");
  auto* job = AddNumberOption(*cmd, "--job", opt->job, "Delete every afile of this job");
  auto* sweep = cmd->add_flag("--chunk-info", opt->chunk_info,
                              "Delete the chunk info records no afile reaches any more");
  afile->excludes(job)->excludes(sweep);
  job->excludes(sweep);
  cmd->add_flag("--dry-run", opt->dry_run, "Show what would go; change nothing");
  cmd->add_flag("--json", opt->json, "One JSON object");
  cmd->callback([opt, afile, job, sweep, &io, exit_code] {
    for (const CLI::Option* given : {afile, job, sweep}) {
      if (given->count() > 1) throw CLI::ValidationError(given->get_name(), "given more than once");
    }
    if (afile->count() + job->count() + sweep->count() != 1)
      throw CLI::RequiredError("one of --afile, --job, --chunk-info");
    opt->by_job = job->count() != 0;
    *exit_code = RunPrune(*opt, io);
  });
}

}  // namespace drcat
