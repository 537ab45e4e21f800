// drcat query BASE afiles --app-type T | --job J | --name-prefix P: the
// afile ids of one application type (key-2 order) or of one job (key-3
// order), one per line; or, with their names, those whose name begins with
// P (name order).
#include <cstdint>
#include <list>
#include <nlohmann/json.hpp>
#include <vector>

#include "drcatalog.h"
#include "exit_codes.h"
#include "numeric_option.h"
#include "query.h"
#include "query_session.h"
#include "record_format.h"
#include "status_text.h"

namespace drcat {
namespace {

// The Option pointers record whether a selector was given at all, because a value cannot:
// application type 0 or job 0 on the command line looks the same as the default.
struct AfilesOptions {
  uint32_t app_type = 0;
  uint64_t job = 0;
  std::string prefix;
  bool json = false;
  CLI::Option* type_opt = nullptr;
  CLI::Option* job_opt = nullptr;
  CLI::Option* prefix_opt = nullptr;
};

// The afiles whose name begins with the prefix, each with its name.
int RunNamePrefix(QuerySession& session, const AfilesOptions& opt, const Io& io) {
  std::vector<uint32_t> ids;
  // This call gives ids only; each name needs a metadata lookup of its own below.
  const int st = session.db().GetAFilesByNamePrefix(opt.prefix.c_str(), ids);
  if (st != ISAM_OK) {
    io.err << "drcat: afiles of names beginning with '"
           << EscapeText(opt.prefix.c_str(), opt.prefix.size()) << "': " << StatusText(st) << '\n';
    return kExitFailed;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (uint32_t id : ids) {
    AFileMetaDataRec record{};
    const int got = session.db().GetAFileMetaDataInfo(id, &record);
    // The id has just come from the name lookup, so even ISAM_NO_RECORD counts as a failure here
    // and not as an empty answer.
    if (got != ISAM_OK) {
      io.err << "drcat: afile " << id << ": " << StatusText(got) << '\n';
      return kExitFailed;
    }
    const std::string name = EscapeText(record.afileName, sizeof record.afileName);
    if (opt.json) {
      list.push_back({{"afileId", id}, {"afileName", name}});
    } else {
      // Text lines go out as the lookups succeed, so a later failure leaves the earlier lines
      // printed. JSON is held back until the list is complete, so a failure prints none of it.
      io.out << id << ' ' << name << '\n';
    }
  }
  if (opt.json) io.out << nlohmann::ordered_json{{"afiles", list}}.dump() << '\n';
  return kExitOk;
}

// The usage checks come before the session, so a wrong command line is refused without opening the
// catalogue.
int RunAfiles(const std::string& base, const AfilesOptions& opt, const Io& io) {
  if (!*opt.type_opt && !*opt.job_opt && !*opt.prefix_opt) {
    io.err << "drcat: query afiles needs --app-type, --job or --name-prefix\n";
    return kExitUsage;
  }
  if (opt.prefix.size() > sizeof(AFileMetaDataRec::afileName)) {
    io.err << "drcat: --name-prefix: longer than the " << sizeof(AFileMetaDataRec::afileName)
           << " bytes of a name\n";
    return kExitUsage;
  }
  QuerySession session(base, io);
  if (!session.ok()) return kExitOpenFailed;
  if (*opt.prefix_opt) return RunNamePrefix(session, opt, io);
  std::vector<uint32_t> ids;
  if (*opt.type_opt) {
    const int st = session.db().GetAFilesForAppType(ids, opt.app_type);
    if (st != ISAM_OK) {
      io.err << "drcat: afiles of application type " << opt.app_type << ": " << StatusText(st)
             << '\n';
      return kExitFailed;
    }
  } else {
    // The job lookup returns only true or false, so there is no status to put into words. Its list
    // is copied into the vector so that both selections share the output below.
    std::list<uint32_t> of_job;
    if (!session.db().GetAFilesForJob(of_job, opt.job)) {
      io.err << "drcat: afiles of job " << opt.job << ": the walk of the job key failed\n";
      return kExitFailed;
    }
    ids.assign(of_job.begin(), of_job.end());
  }
  if (opt.json) {
    // With no ids and no failure this prints {"afiles":[]}, the text form prints nothing, and the
    // exit code is still kExitOk.
    io.out << nlohmann::json{{"afiles", ids}}.dump() << '\n';
  } else {
    for (uint32_t id : ids) io.out << id << '\n';
  }
  return kExitOk;
}

}  // namespace

void AddQueryAfiles(CLI::App& query, const BasePath& base, const Io& io, int* exit_code) {
  auto opt = std::make_shared<AfilesOptions>();
  CLI::App* cmd = query.add_subcommand(
      "afiles", "Afile ids of an application type, a job, or names beginning with a prefix");
  opt->type_opt = AddNumberOption(*cmd, "--app-type", opt->app_type, "Application type");
  opt->job_opt = AddNumberOption(*cmd, "--job", opt->job, "Job id");
  opt->prefix_opt = cmd->add_option("--name-prefix", opt->prefix,
                                    "Names beginning with these bytes (shown with the names)");
  // CLI11 makes an exclusion hold in both directions, so these two lines cover all three pairs.
  // RunAfiles then only has to check that one selector is present.
  opt->type_opt->excludes(opt->job_opt);
  opt->prefix_opt->excludes(opt->type_opt)->excludes(opt->job_opt);
  cmd->add_flag("--json", opt->json, "JSON output");
  // The lambda shares ownership of the options, which the parser fills after this function has
  // returned. io and exit_code are not owned and must outlive the parse.
  cmd->callback([base, opt, &io, exit_code] { *exit_code = RunAfiles(*base, *opt, io); });
}

}  // namespace drcat
