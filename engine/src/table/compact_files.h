// The files of a compaction: where the new data file is written, the
// writing of it, and the clean-up of one a killed compaction left behind.
// The swap of the new file for the old and the index's rebuild over it are
// the table's (Table::Compact, compact.cc).
//
// The new data file is written beside the real data file (symbolic links
// resolved), so that renaming it over that path replaces the file a link
// points at and keeps the link.  Its name is fixed for a data file, so the
// next writable open finds a leftover: the data file's name plus
// ".compact" when that fits a file name (255 bytes), otherwise the first
// 230 bytes of the name, a dot, 16 hex digits of a hash of the whole name
// and ".compact".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/data_file.h"
#include "io/env.h"
#include "table/live_records.h"
#include "table/stage_progress.h"
#include "util/schema.h"
#include "util/status.h"

namespace isam {

// The compaction file for the data file at `real_path` (no links in it).
std::string CompactTempPath(const std::string& real_path);

// Removes the compaction file of `data` if a killed compaction left it:
// only a regular file (never a symbolic link) that nobody holds and whose
// header carries data's pairing id, that is a data file of this very
// table.  Anything else under the name is left alone.  REQUIRES: data is
// open for writing (so no compaction of it can be running).
void RemoveCompactLeftover(Env* env, DataFile* data);

// The compaction file of `data` (the table's data file at `data_path`,
// opened with `options`), made empty: beside the real file (*real_path,
// *tmp_path; a leftover of this table's removed first), private and given
// data's owner, group and mode before a record goes in, with data's
// pairing id, its slots numbered after `last_sequence`, its sync points
// its owner's (kOwner).  ISAM_ACCESS_DENIED for a data file with more
// than one hard link (the rename would split them).  On failure no
// compaction file is left.
Status CreateCompactionFile(Env* env, DataFile* data, const std::string& data_path,
                            const TableSchema& schema, const DataFileOptions& options,
                            uint64_t last_sequence, std::string* real_path, std::string* tmp_path,
                            std::unique_ptr<DataFile>* out);

// Writes the compacted copy of `data` (the table's data file at
// `data_path`, opened with `options`): syncs `data` first, so that a
// failed sync leaves the table whole, then creates the compaction file
// beside the real file (*real_path, *tmp_path), private and given data's
// owner, group and mode before a record goes in, with data's pairing id,
// and copies the newest image of each record of `live` into it under its
// number; the copy's next record number is data's, and its slots are
// numbered after `last_sequence` (the largest sequence number handed out
// so far: the group's counter, or data's own), so that none bears a number
// of a slot of data and no index mark of data's lies on the copy's log, nor
// one of the copy's on data's.  The copy is synced
// and closed, not yet renamed.  ISAM_ACCESS_DENIED for a data file with
// more than one hard link (the rename would split them).  On failure no
// compaction file is left.  Progress: one unit per record copied, on from
// `slots` units of `slots + 4 * live.size()`.
Status WriteCompactedFile(Env* env, DataFile* data, const std::string& data_path,
                          const TableSchema& schema, const DataFileOptions& options,
                          const std::vector<LiveRecord>& live, const StageProgress& progress,
                          uint64_t slots, uint64_t last_sequence, std::string* real_path,
                          std::string* tmp_path);

}  // namespace isam
