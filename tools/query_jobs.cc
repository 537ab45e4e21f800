// drcat query BASE jobs [--app-type T ...]: the distinct job ids, ascending.
// Without --app-type: the jobs of the whole catalogue.  With one or more:
// the jobs of records of those application types (0 is a type like any
// other here, not "all").
#include <cstdint>
#include <list>
#include <nlohmann/json.hpp>
#include <vector>

#include "drcatalog.h"
#include "exit_codes.h"
#include "numeric_option.h"
#include "query.h"
#include "query_session.h"

namespace drcat {
namespace {

struct JobsOptions {
  std::vector<uint32_t> app_types;
  bool json = false;
};

int RunJobs(const std::string& base, const JobsOptions& opt, const Io& io) {
  QuerySession session(base, io);
  if (!session.ok()) return kExitOpenFailed;
  const std::list<uint64_t> jobs = opt.app_types.empty()
                                       ? session.db().GetJobList(0u)
                                       : session.db().GetJobList(std::list<uint32_t>(
                                             opt.app_types.begin(), opt.app_types.end()));
  if (opt.json) {
    io.out << nlohmann::json{{"jobs", jobs}}.dump() << '\n';
  } else {
    for (uint64_t job : jobs) io.out << job << '\n';
  }
  return kExitOk;
}

}  // namespace

void AddQueryJobs(CLI::App& query, const BasePath& base, const Io& io, int* exit_code) {
  auto opt = std::make_shared<JobsOptions>();
  CLI::App* cmd = query.add_subcommand("jobs", "Distinct job ids, ascending");
  AddNumberOption(*cmd, "--app-type", opt->app_types, "Only these application types (repeatable)");
  cmd->add_flag("--json", opt->json, "JSON output");
  cmd->callback([base, opt, &io, exit_code] { *exit_code = RunJobs(*base, *opt, io); });
}

}  // namespace drcat
