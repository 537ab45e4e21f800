// The files of a compaction: where the new data file is written, and the
// clean-up of one a killed compaction left behind.
//
// The new data file is written beside the real data file (symbolic links
// resolved), so that renaming it over that path replaces the file a link
// points at and keeps the link.  Its name is fixed for a data file, so the
// next writable open finds a leftover: the data file's name plus
// ".compact" when that fits a file name (255 bytes), otherwise the first
// 230 bytes of the name, a dot, 16 hex digits of a hash of the whole name
// and ".compact".
#pragma once

#include <string>

#include "data/data_file.h"
#include "io/env.h"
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

}  // namespace isam
