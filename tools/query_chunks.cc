// drcat query BASE chunks --afile N: an afile's chunk map records in restore
// order (ascending chunkId), printed as dump prints them.
#include <cstdint>
#include <list>

#include "drcatalog.h"
#include "exit_codes.h"
#include "numeric_option.h"
#include "query.h"
#include "query_session.h"
#include "record_format.h"
#include "status_text.h"

namespace drcat {
namespace {

struct ChunksOptions {
  uint32_t afile = 0;
  bool json = false;
};

int RunChunks(const std::string& base, const ChunksOptions& opt, const Io& io) {
  QuerySession session(base, io);
  if (!session.ok()) return kExitOpenFailed;
  std::list<AFileChunkMapRec> chunks;
  const int st = session.db().GetChunksToRestore(opt.afile, &chunks);
  if (st == ISAM_NO_RECORD) {
    io.err << "drcat: afile " << opt.afile << " has no chunk map records\n";
    return kExitNegative;
  }
  // Records read before a failure are still printed, then the failure.
  const RecordLayout& layout = LayoutOf(*FindTable("chunkmap"));
  for (const AFileChunkMapRec& c : chunks) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&c);
    if (opt.json) {
      io.out << RecordJson(layout, bytes).dump() << '\n';
    } else {
      io.out << "chunk\n" << RecordText(layout, bytes);
    }
  }
  if (st != ISAM_OK) {
    io.err << "drcat: chunks of afile " << opt.afile << ": " << StatusText(st) << '\n';
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

void AddQueryChunks(CLI::App& query, const BasePath& base, const Io& io, int* exit_code) {
  static_assert(sizeof(AFileChunkMapRec) == 56);
  auto opt = std::make_shared<ChunksOptions>();
  CLI::App* cmd = query.add_subcommand("chunks", "An afile's chunks in restore order");
  AddNumberOption(*cmd, "--afile", opt->afile, "Afile id")->required();
  cmd->add_flag("--json", opt->json, "One JSON object per chunk and line");
  cmd->callback([base, opt, &io, exit_code] { *exit_code = RunChunks(*base, *opt, io); });
}

}  // namespace drcat
