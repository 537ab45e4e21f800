// The files an interrupted Table::Create leaves, and taking them back.
//
// A create writes, in this order: the data file (created empty, header
// copy B, header copy A, synced, directory synced), then the index file
// (created empty, its header page, synced, directory synced).  A process
// killed anywhere in that leaves a pair in which each file is missing or
// holds nothing but those headers, possibly in part: every 4096-byte page
// of it all zero or a header copy that checks out and records no slot and
// no record id given, in a data file of at most two pages; an index file
// of at most its header page, whose header holds no entry.  A file that
// ever held a record is longer (slots follow the two header copies), so
// it is never taken for a leftover; nor is anything that is not a regular
// file, a file with other bytes, or a file that another opener holds.
#pragma once

#include <string>

#include "io/env.h"
#include "util/status.h"

namespace isam {

// OK when every file of the pair that exists is such a leftover (also when
// neither exists); then, with remove, both are removed (under a lock, so
// no opener can come in between) and their directory synced.
// ISAM_FILE_EXISTS (naming the file) when one holds more than a create's
// headers or bytes that are not ours, ISAM_LOCKED when one is held, an
// I/O status when one cannot be read; nothing is removed then.
Status TakeBackCreateLeftover(Env* env, const std::string& data_path, const std::string& index_path,
                              bool remove);

}  // namespace isam
