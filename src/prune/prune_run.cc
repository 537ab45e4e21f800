// Prune (drcatalog_maintenance.h): the walks of prune_walk.h on a
// database object's tables, with the figures a compaction then gives
// back taken from the engine before the walk.
#include <array>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "isam/engine_calls.h"
#include "prune/prune_walk.h"

namespace drcatalog {

// Befriended by CDRDatabase: reaches the object's table pointers.
class PruneRun {
 public:
  static int Run(CDRDatabase& db, const PruneRequest& request, PrunePlan* plan) {
    if (plan == nullptr) return DR_BAD_ARGUMENT;
    *plan = {};
    if (db.chunkMapTable == nullptr || db.chunkInfoTable == nullptr || db.metaDataTable == nullptr)
      return DR_BAD_ARGUMENT;
    const prune::PruneTables tables{*db.chunkMapTable, *db.chunkInfoTable, *db.metaDataTable};
    // The figures before the walk: the dead slots are those of the files
    // as they were, and the slot length is each table's.
    std::array<isam_table_info, 3> info{};
    const std::array<const ifil*, 3> order = {&tables.metadata, &tables.chunk_map,
                                              &tables.chunk_info};
    for (size_t i = 0; i < order.size(); ++i) {
      const int st = engine::Info(*order[i], &info[i]);
      if (st != ISAM_OK) return st;
    }
    const prune::Mode mode = request.dry_run ? prune::Mode::kDryRun : prune::Mode::kDelete;
    int st = ISAM_OK;
    switch (request.target) {
      case PruneRequest::Target::kAFile:
        st = prune::WalkAFile(tables, request.afile, mode, plan);
        break;
      case PruneRequest::Target::kJob:
        st = prune::WalkJob(tables, request.job, mode, plan);
        break;
      case PruneRequest::Target::kChunkInfo:
        st = prune::WalkChunkInfo(tables, mode, plan);
        break;
      default:
        return DR_BAD_ARGUMENT;
    }
    if (st != ISAM_OK && st != ISAM_NO_RECORD) return st;
    const std::array<uint64_t, 3> going = {plan->metadata_records, plan->chunk_map_records,
                                           plan->chunk_info_records};
    for (size_t i = 0; i < info.size(); ++i)
      plan->reclaimable_bytes += (info[i].slots - info[i].records + going[i]) * info[i].slot_length;
    return st;
  }
};

int Prune(CDRDatabase& db, const PruneRequest& request, PrunePlan* plan) {
  return PruneRun::Run(db, request, plan);
}

}  // namespace drcatalog
