// The season phase: one backend through days of an appliance's backups
// (workload/season.h), one process keeping the catalogue open between
// compactions.  Each day:
//   1. adds: every afile of the day's job, as a cataloguer adds it: the
//      metadata record, its chunk map records, the info records of the
//      chunks no earlier afile named, then catalogFlag set (a rewrite);
//   2. deletes, once more than `retention` jobs are kept: the oldest job's
//      afiles (AfilesForJob, ChunksToRestore, DeleteAfileKeepInfo), then
//      the chunk info no afile names any more, by the backend's own sweep
//      (ours: the library's PruneChunkInfo, whose count must be the
//      season's) or else record by record; then every chunk of the deleted
//      afiles is read for its info record, which must be gone exactly when
//      no afile names the chunk any more;
//   3. restore walks of random live afiles (the first 100 also read every
//      chunk's info record) and lookups by name;
//   4. a sample: anonymous resident memory and its parts (the mapped
//      files' resident pages, malloc's memory in use and held, the
//      engine's cache where the backend tells it), bytes on disk and the
//      raw live bytes (live records x record length, summed over the
//      tables);
//   5. every compact_every days the engine's compaction (ours: closed, as
//      drcat compact runs it); on the backup day first a backup where the
//      backend has one, its time and size, and the time of copying and
//      syncing as many bytes.
// On the kill day the process closes its catalogue before the adds; a
// child process opens it, adds the day and is killed with SIGKILL once
// every add is acknowledged; the process then opens it again (timed) and
// finds all of the day.  Every answer is checked; a wrong one throws
// BackendError, as in the other phases.  Each day's figures go to the sink
// as one "day" line (driver/sink.h).
#pragma once

#include <cstdint>
#include <string>

#include "backends/backend.h"
#include "driver/sink.h"
#include "workload/season.h"

namespace drbench {

// Runs the season on a new catalogue in `dir` (which must be empty).
void RunSeason(Backend& backend, const SeasonConfig& config, uint64_t seed, const std::string& dir,
               Sink& sink);

}  // namespace drbench
