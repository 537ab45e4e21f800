// PrunePlan: what a prune takes from an open catalogue, found by reads
// alone, so that `drcat prune --dry-run` can show it and a real run can
// report it.  The rules are the library's (drcatalog.h: DeleteAFile,
// DeleteJob, PruneChunkInfo); the prune tests hold the two to the same
// counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drcatalog.h"

namespace drcat {

struct PrunePlan {
  std::vector<uint32_t> afiles;  // the afiles that go, in the order given
  uint64_t metadata_records = 0;
  uint64_t chunk_map_records = 0;
  uint64_t chunk_info_records = 0;
  // Data-file bytes a compaction after the prune gives back, against the
  // files as they were before it: every dead slot (superseded images,
  // tombstones) and the images of the records that go.
  uint64_t reclaimable_bytes = 0;
};

// The plan of deleting the afiles `ids` (those with neither a metadata nor
// a chunk map record are left out of it).  0 or the status of the read
// that failed.
int PlanAFiles(CDRDatabase& db, const std::vector<uint32_t>& ids, PrunePlan* plan);
// The ids of the job's afiles (key 3 of the metadata table).
int AFilesOfJob(CDRDatabase& db, uint64_t job, std::vector<uint32_t>* ids);
// The plan of PruneChunkInfo.
int PlanChunkInfoSweep(CDRDatabase& db, PrunePlan* plan);

}  // namespace drcat
