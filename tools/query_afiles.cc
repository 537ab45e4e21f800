// drcat query BASE afiles --app-type T | --job J: the afile ids of one
// application type (key-2 order) or of one job (key-3 order), one per line.
#include <cstdint>
#include <list>
#include <nlohmann/json.hpp>
#include <vector>

#include "drcatalog.h"
#include "exit_codes.h"
#include "numeric_option.h"
#include "query.h"
#include "query_session.h"
#include "status_text.h"

namespace drcat {
namespace {

struct AfilesOptions {
  uint32_t app_type = 0;
  uint64_t job = 0;
  bool json = false;
  CLI::Option* type_opt = nullptr;
  CLI::Option* job_opt = nullptr;
};

int RunAfiles(const std::string& base, const AfilesOptions& opt, const Io& io) {
  if (!*opt.type_opt && !*opt.job_opt) {
    io.err << "drcat: query afiles needs --app-type or --job\n";
    return kExitUsage;
  }
  QuerySession session(base, io);
  if (!session.ok()) return kExitOpenFailed;
  std::vector<uint32_t> ids;
  if (*opt.type_opt) {
    const int st = session.db().GetAFilesForAppType(ids, opt.app_type);
    if (st != ISAM_OK) {
      io.err << "drcat: afiles of application type " << opt.app_type << ": " << StatusText(st)
             << '\n';
      return kExitFailed;
    }
  } else {
    std::list<uint32_t> of_job;
    if (!session.db().GetAFilesForJob(of_job, opt.job)) {
      io.err << "drcat: afiles of job " << opt.job << ": the walk of the job key failed\n";
      return kExitFailed;
    }
    ids.assign(of_job.begin(), of_job.end());
  }
  if (opt.json) {
    io.out << nlohmann::json{{"afiles", ids}}.dump() << '\n';
  } else {
    for (uint32_t id : ids) io.out << id << '\n';
  }
  return kExitOk;
}

}  // namespace

void AddQueryAfiles(CLI::App& query, BasePath base, const Io& io, int* exit_code) {
  auto opt = std::make_shared<AfilesOptions>();
  CLI::App* cmd = query.add_subcommand("afiles", "Afile ids of an application type or a job");
  opt->type_opt = AddNumberOption(*cmd, "--app-type", opt->app_type, "Application type");
  opt->job_opt = AddNumberOption(*cmd, "--job", opt->job, "Job id");
  opt->type_opt->excludes(opt->job_opt);
  cmd->add_flag("--json", opt->json, "JSON output");
  cmd->callback([base, opt, &io, exit_code] { *exit_code = RunAfiles(*base, *opt, io); });
}

}  // namespace drcat
