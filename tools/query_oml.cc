// drcat query BASE oml --name NAME: the OML data record of exactly that name
// (all 32 name bytes, letter case included).
#include "drcatalog.h"
#include "exit_codes.h"
#include "query.h"
#include "query_session.h"
#include "record_format.h"
#include "status_text.h"

namespace drcat {
namespace {

struct OmlOptions {
  std::string name;
  bool json = false;
};

int RunOml(const std::string& base, OmlOptions& opt, const Io& io) {
  // A name that fills the field exactly, 32 bytes, is accepted; 33 bytes are refused before the
  // catalogue is opened.
  if (opt.name.size() > sizeof(OMLDataRec::omlName)) {
    io.err << "drcat: an OML name has at most " << sizeof(OMLDataRec::omlName) << " bytes\n";
    return kExitUsage;
  }
  QuerySession session(base, io);
  if (!session.ok()) return kExitOpenFailed;
  OMLDataRec record{};
  const int st = session.db().GetOMLDataInfo(opt.name.data(), &record);
  if (st == ISAM_NO_RECORD) {
    io.err << "drcat: no OML data record named \"" << opt.name << "\"\n";
    return kExitNegative;
  }
  if (st != ISAM_OK) {
    io.err << "drcat: OML data lookup: " << StatusText(st) << '\n';
    return kExitFailed;
  }
  // The oml layout has omlName as its only field, so the non-zero bytes of the rest of the record
  // are printed as byte runs with their offsets.
  const RecordLayout& layout = LayoutOf(*FindTable("oml"));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  if (opt.json) {
    io.out << RecordJson(layout, bytes).dump() << '\n';
  } else {
    io.out << "oml\n" << RecordText(layout, bytes);
  }
  return kExitOk;
}

}  // namespace

void AddQueryOml(CLI::App& query, const BasePath& base, const Io& io, int* exit_code) {
  // The record is printed by reading its raw bytes at the layout's offsets, so a change of its
  // size has to stop the build here.
  static_assert(sizeof(OMLDataRec) == 312);
  auto opt = std::make_shared<OmlOptions>();
  CLI::App* cmd = query.add_subcommand("oml", "The OML data record of a name");
  cmd->add_option("--name", opt->name, "Exact name, at most 32 bytes")->required();
  cmd->add_flag("--json", opt->json, "JSON output");
  // Sharing opt keeps the name and the flag alive until the parser runs this callback.
  cmd->callback([base, opt, &io, exit_code] { *exit_code = RunOml(*base, *opt, io); });
}

}  // namespace drcat
