// drcat query BASE afile --id N | --name NAME | --job J --name NAME
//
// The library's three metadata lookups.  By id the match is exact; by name
// the answer is the newest afile (highest id) among those whose name equals
// NAME without regard to case; by job and name it is the first record in
// key order with exactly that job id and name.  The record is printed as
// dump prints it.
#include <cstdint>

#include "drcatalog.h"
#include "exit_codes.h"
#include "numeric_option.h"
#include "query.h"
#include "query_session.h"
#include "record_format.h"
#include "status_text.h"

namespace drcat {
namespace {

struct AfileOptions {
  uint32_t id = 0;
  std::string name;
  uint64_t job = 0;
  bool json = false;
  CLI::Option* id_opt = nullptr;
  CLI::Option* name_opt = nullptr;
  CLI::Option* job_opt = nullptr;
};

int RunAfile(const std::string& base, AfileOptions& opt, const Io& io) {
  if (!*opt.id_opt && !*opt.name_opt) {
    io.err << "drcat: query afile needs --id, --name, or --job with --name\n";
    return kExitUsage;
  }
  if (opt.name.size() > sizeof(AFileMetaDataRec::afileName)) {
    io.err << "drcat: an afile name has at most " << sizeof(AFileMetaDataRec::afileName)
           << " bytes\n";
    return kExitUsage;
  }
  QuerySession session(base, io);
  if (!session.ok()) return kExitOpenFailed;
  AFileMetaDataRec record{};
  int st;
  if (*opt.id_opt) {
    st = session.db().GetAFileMetaDataInfo(opt.id, &record);
  } else if (*opt.job_opt) {
    st = session.db().GetAFileMetaDataInfo(opt.name.data(), static_cast<uint32_t>(opt.job >> 32),
                                           static_cast<uint32_t>(opt.job), &record);
  } else {
    st = session.db().GetAFileMetaDataInfo(opt.name.data(), &record);
  }
  if (st == ISAM_NO_RECORD) {
    io.err << "drcat: no such afile\n";
    return kExitNegative;
  }
  if (st != ISAM_OK) {
    io.err << "drcat: afile lookup: " << StatusText(st) << '\n';
    return kExitFailed;
  }
  const RecordLayout& layout = LayoutOf(*FindTable("metadata"));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  if (opt.json) {
    io.out << RecordJson(layout, bytes).dump() << '\n';
  } else {
    io.out << "afile\n" << RecordText(layout, bytes);
  }
  return kExitOk;
}

}  // namespace

void AddQueryAfile(CLI::App& query, const BasePath& base, const Io& io, int* exit_code) {
  static_assert(sizeof(AFileMetaDataRec) == 19280);
  auto opt = std::make_shared<AfileOptions>();
  CLI::App* cmd = query.add_subcommand("afile", "One afile's metadata record");
  opt->id_opt = AddNumberOption(*cmd, "--id", opt->id, "Afile id (exact)");
  opt->name_opt = cmd->add_option("--name", opt->name, "Afile name (newest of that name)");
  opt->job_opt = AddNumberOption(*cmd, "--job", opt->job, "Job id, with --name: first at or after");
  opt->id_opt->excludes(opt->name_opt)->excludes(opt->job_opt);
  opt->job_opt->needs(opt->name_opt);
  cmd->add_flag("--json", opt->json, "JSON output");
  cmd->callback([base, opt, &io, exit_code] { *exit_code = RunAfile(*base, *opt, io); });
}

}  // namespace drcat
