// drcat query BASE display --afile N: the display record of an afile's first
// chunk (its name text, detail text and value) and whether the afile is
// completely catalogued.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "drcatalog.h"
#include "exit_codes.h"
#include "numeric_option.h"
#include "query.h"
#include "query_session.h"
#include "record_format.h"
#include "status_text.h"

namespace drcat {
namespace {

struct DisplayOptions {
  uint32_t afile = 0;
  bool json = false;
};

// Missing data and a failed read end differently: the first returns kExitNegative, the second
// kExitFailed with the status text. Both leave io.out untouched.
int RunDisplay(const std::string& base, const DisplayOptions& opt, const Io& io) {
  QuerySession session(base, io);
  if (!session.ok()) return kExitOpenFailed;
  DrChunkDisplayInfo info{};
  const int st = session.db().GetChunkInfoToDisplay(opt.afile, info);
  // The one status covers both a missing chunk and a missing info record, so the message has to
  // name both causes.
  if (st == ISAM_NO_RECORD) {
    io.err << "drcat: afile " << opt.afile << " has no chunks, or its chunk has no info record\n";
    return kExitNegative;
  }
  if (st != ISAM_OK) {
    io.err << "drcat: display of afile " << opt.afile << ": " << StatusText(st) << '\n';
    return kExitFailed;
  }
  // The field size bounds the scan, so a text that fills its field without a NUL is still read
  // correctly. Escaping also leaves plain ASCII, which the JSON dump needs because it throws on
  // invalid UTF-8.
  const std::string name = EscapeText(info.nameText, sizeof info.nameText);
  const std::string detail = EscapeText(info.detailText, sizeof info.detailText);
  if (opt.json) {
    // ordered_json keeps the members in the order written here; plain nlohmann::json would sort
    // them by name.
    io.out << nlohmann::ordered_json{{"afileId", opt.afile},
                                     {"nameText", name},
                                     {"detailText", detail},
                                     {"detailValue", info.detailValue},
                                     {"isCatalogued", info.isCatalogued}}
                  .dump()
           << '\n';
  } else {
    io.out << "  nameText = \"" << name << "\"\n"
           << "  detailText = \"" << detail << "\"\n"
           << "  detailValue = " << info.detailValue << '\n'
           << "  isCatalogued = " << (info.isCatalogued ? "yes" : "no") << '\n';
  }
  return kExitOk;
}

}  // namespace

void AddQueryDisplay(CLI::App& query, const BasePath& base, const Io& io, int* exit_code) {
  auto opt = std::make_shared<DisplayOptions>();
  CLI::App* cmd = query.add_subcommand("display", "Display record of an afile's first chunk");
  AddNumberOption(*cmd, "--afile", opt->afile, "Afile id")->required();
  cmd->add_flag("--json", opt->json, "JSON output");
  // base is dereferenced only when the callback runs, since BASE has not been parsed yet while the
  // commands are being registered.
  cmd->callback([base, opt, &io, exit_code] { *exit_code = RunDisplay(*base, *opt, io); });
}

}  // namespace drcat
