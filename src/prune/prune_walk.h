// The walks of the three prunes, shared by the deletions (DeleteAFile,
// DeleteJob, PruneChunkInfo in drcatalog.h) and their dry runs (Prune in
// drcatalog_maintenance.h): one walk per prune, reading the same records
// in the same order either way, so that a dry run finds exactly what the
// deletion takes.  A dry run leaves out every write (the rewrite of
// catalogFlag and each delete) and counts the record it would delete
// instead.  Nothing that a walk decides depends on an earlier delete of
// it: a delete leaves the walk's position on the deleted record, and the
// next step delivers the record that followed it.
#pragma once

#include <cstdint>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"

namespace drcatalog::prune {

// The tables a prune works on: those of an open catalogue.
struct PruneTables {
  const ifil& chunk_map;
  const ifil& chunk_info;
  const ifil& metadata;
};

enum class Mode { kDelete, kDryRun };

// Each walk adds to *taken what it deleted (kDelete) or would delete
// (kDryRun), as it goes, so that an engine failure leaves the count of
// what went before it; reclaimable_bytes stays as it is.  The statuses are
// those of the deletion, the dry run's those it would have.
//
// DeleteAFile: an afile goes into taken->afiles once all its records are
// gone.
int WalkAFile(const PruneTables& tables, uint32_t afileId, Mode mode, PrunePlan* taken);
// DeleteJob: WalkAFile for each afile of the job, in key order.
int WalkJob(const PruneTables& tables, uint64_t jobId, Mode mode, PrunePlan* taken);
// PruneChunkInfo: only chunk_info_records counts.
int WalkChunkInfo(const PruneTables& tables, Mode mode, PrunePlan* taken);

}  // namespace drcatalog::prune
