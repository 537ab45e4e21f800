// drcat query BASE catalogued --afile N: whether the afile is completely
// catalogued (marked so, and its chunk sequence numbers run 1..N).  Prints
// yes or no; exit 0 for yes, 1 for no.  The library folds every failure into
// "no", so the tool cannot tell them apart either.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "drcatalog.h"
#include "exit_codes.h"
#include "numeric_option.h"
#include "query.h"
#include "query_session.h"

namespace drcat {
namespace {

struct CataloguedOptions {
  uint32_t afile = 0;
  bool json = false;
};

int RunCatalogued(const std::string& base, const CataloguedOptions& opt, const Io& io) {
  QuerySession session(base, io);
  if (!session.ok()) return kExitOpenFailed;
  const bool yes = session.db().isAFileCatalogged(opt.afile);
  if (opt.json) {
    io.out << nlohmann::ordered_json{{"afileId", opt.afile}, {"catalogued", yes}}.dump() << '\n';
  } else {
    io.out << (yes ? "yes" : "no") << '\n';
  }
  return yes ? kExitOk : kExitNegative;
}

}  // namespace

void AddQueryCatalogued(CLI::App& query, const BasePath& base, const Io& io, int* exit_code) {
  auto opt = std::make_shared<CataloguedOptions>();
  CLI::App* cmd = query.add_subcommand("catalogued", "Is the afile completely catalogued?");
  AddNumberOption(*cmd, "--afile", opt->afile, "Afile id")->required();
  cmd->add_flag("--json", opt->json, "JSON output");
  cmd->callback([base, opt, &io, exit_code] { *exit_code = RunCatalogued(*base, *opt, io); });
}

}  // namespace drcat
