// Backup: a complete copy of a set of open tables, taken at one moment of
// the host's writes, while the host keeps them open and goes on writing.
//
// Two steps.  CaptureBackup runs under the engine's lock, between two of
// the host's calls: it fixes each table's log prefix (data_copy.h) and
// opens a read-only handle on its data file; nothing is copied, so the
// host's writes wait only for this.  Since every table's sequence numbers
// come from the engine's one counter and the prefixes are fixed at one
// moment, the copies hold one prefix of the host's writes across all the
// tables: every write acknowledged before the capture and none after it.
// WriteBackup then runs without the lock:
//  1. for each table, every slot of its data file prefix is checked and
//     the newest image of each record live in the prefix (what a
//     compaction of the prefix would keep: no dead image, no tombstone)
//     goes to `<data path>.backup` in log order, re-salted with a fresh
//     pairing id, header clean; the file is synced, and an empty
//     `<index path>.backup` is made, both readable and writable by their
//     owner only;
//  2. each copy is opened as a table on its own (no sync group), which
//     builds its index from the data file, verified completely and
//     closed clean (synced); then both files get the read and write
//     permission bits of the source's data file;
//  3. the temporaries are renamed to the final names, never over an
//     existing name: the index files first, then the data files, the
//     first table's data file last; then the directory is synced.
// An open of the set tries the first table's data file first, so a set
// whose renames stopped halfway (a kill between two of them) never opens
// as a whole: it lacks that file.  Any failure removes every file this
// backup made, temporaries and final names alike; a kill leaves only the
// `.backup` temporaries (and, during step 3, final names without the first
// data file), which a later backup to the same path refuses to replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/data_copy.h"
#include "io/env.h"
#include "table/table.h"
#include "util/status.h"

namespace isam {

struct TableBackup {
  std::string data_path;   // final names of the copy
  std::string index_path;  // (temporaries: these plus kBackupSuffix)
  DataPrefix prefix;       // filled by CaptureBackup
};

inline constexpr char kBackupSuffix[] = ".backup";

// Called now and then during WriteBackup with the work done so far and all
// of it, in slots of the prefixes: each counts twice, once when it is
// checked and once when the copy has gone past it.
using BackupProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// Refuses (ISAM_FILE_EXISTS naming it, nothing touched) when anything is
// at a final name or a temporary name of any table, a symbolic link or a
// FIFO included; otherwise fixes `table`'s prefix into piece->prefix.
// REQUIRES: the engine's lock; `table` open and not recovering.
Status CheckBackupTargets(Env* env, const std::vector<TableBackup>& pieces);
Status CaptureBackup(Table* table, TableBackup* piece);

// Steps 1 to 3 above, for every piece in order.  REQUIRES: every prefix
// captured; not under the engine's lock.
Status WriteBackup(Env* env, std::vector<TableBackup>* pieces, const BackupProgressFn& progress);

}  // namespace isam
