// The phase runner: drives one backend through the catalogue's work, each
// phase timed on its own, and checks every answer against the workload so
// a backend that returns wrong records fails loudly instead of looking
// fast.  Phases, in order:
//   add_chunkmap, add_chunkinfo, add_metadata, add_oml   bulk adds, all keys
//   read_chunkmap     random exact reads on chunk map key 1
//   read_metadata     random metadata reads by afileId
//   restore_walk      all chunks of a random afile through key 2, sorted
//   walk_metadata     the whole metadata table in key-1 order
//   rewrite_metadata  read by id, set catalogFlag, rewrite, every record
//   lookup_name       metadata by name (newest of the name)
//   job_lists         afiles of each job, jobs of each type and of all
//   close, reopen     clean close; open after it
//   recover           open after a child process adding chunk map records
//                     was killed with SIGKILL
//   delete_afiles     every second afile deleted (metadata, its 100 chunk
//                     map records, their chunk info), 100 afiles a batch
//   compact_after_delete  the engine's own compaction afterwards; the
//                     notes give the bytes on disk before, after the
//                     deletes and after the compaction
// The scaling runs keep to the chunk map: add, exact reads, restore walks,
// close, reopen and recover (whose child adds chunk map records only).
// The bulk-load recovery (kBulkRecover) runs only these two, each over a
// catalogue of its own:
//   recover_after_adds  open after a child process that made a new
//                     catalogue and added every chunk map record was killed
//                     with SIGKILL right after the last add returned
//   recover_after_idle  the same with the child left idle for 3 s after
//                     its last add before the kill
#pragma once

#include <string>

#include "backends/backend.h"
#include "driver/sink.h"
#include "workload/workload.h"

namespace drbench {

// kSeason: the season alone (driver/season.h), not RunPhases.
enum class PhaseSet { kAll, kChunkMapOnly, kSeason, kBulkRecover };

// Runs the phases on a backend over a new catalogue in `dir` (which must
// be empty).  Throws BackendError when a backend fails or answers wrongly.
void RunPhases(Backend& backend, const Workload& workload, const std::string& dir, PhaseSet set,
               Sink& sink);

}  // namespace drbench
