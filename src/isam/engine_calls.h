// The library's one seam to the ISAM engine.  Every engine call of the
// catalogue goes through here, so the numbering and the statuses are
// handled in one place:
//   1. A table is addressed by the number its definition holds at the
//      moment of the call; key k by that number + k, in 16-bit arithmetic.
//   2. The engine's 16-bit status is sign-extended to int and otherwise
//      passed on unchanged: 0 success, ISAM_NO_RECORD (101) no record or
//      the end of a key or set, anything else an engine failure.
// REQUIRES: a non-null definition for every call that takes one; the
// callers test for a catalogue that is not open before they get here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "drcatalog.h"

namespace drcatalog::engine {

// Starts the engine (StartEngine, drcatalog_maintenance.h).  True when the
// engine runs (statuses 0, 125 and 518).
bool Start();
// Closes every table and stops the engine; harmless in any state.
void Stop();
// Stop(), returning the status of the first close that failed (0 if none).
int StopChecked();

// Opens (open true) or creates the table's two files, base path + ext.
int OpenTable(ifil* table, const char* data_ext, const char* index_ext, bool open);
// Opens the table's two files for writing with ISAM_MODE_EXCLUSIVE added
// to its data mode: refused (ISAM_LOCKED) while a reader or a writer has
// the table, and no reader comes in while it is open.  The definition keeps
// the bit until the caller puts its mode back.  An engine built before the
// bit existed refuses it as unknown (ISAM_BAD_DEFINITION); the open is then
// made without it, which that engine's writer lock makes exclusive anyway.
int OpenTableExclusive(ifil* table, const char* data_ext, const char* index_ext);
// Completes the recovery after a crash of the tables open now (call it
// once all four are open: only then is the cut across them the right one).
int RecoverTables();
// Moves the snapshot of every table open read-only beside a writer to the
// writer's last sync point (isam_refresh); ISAM_OK with no writer.
int Refresh();
// isam_take_back_create: judges (and with remove removes) the files an
// interrupted create of one table left at the two paths.
int TakeBackCreate(const std::string& data_path, const std::string& index_path, bool remove);
// Closes the definition's table and returns the close's status (Close()
// reports it; the maintenance sessions' writes count only once closed).
int CloseTableChecked(ifil* table);

int Add(const ifil& table, const void* record);
int Rewrite(const ifil& table, const void* record);
// Deletes the table's current record; the walks go on from its place.
int Delete(const ifil& table);

// Key reads; key is counted from 1.  Each read fills the whole record
// buffer (the table's record length) and makes that record current.
int ReadEqual(const ifil& table, int key, const void* key_value, void* record);
int ReadFirst(const ifil& table, int key, void* record);
int ReadNext(const ifil& table, int key, void* record);
// A set: the records whose key value begins with significant bytes of
// key_value.
int ReadFirstInSet(const ifil& table, int key, const void* key_value, void* record,
                   int significant);
int ReadNextInSet(const ifil& table, int key, void* record);
// The same set walk handing out only `length` bytes of each record, from
// byte `offset`, into `part`: for a walk that wants a field or two of a
// long record.  The record still becomes current.
int ReadFirstInSetPart(const ifil& table, int key, const void* key_value, int significant,
                       size_t offset, size_t length, void* part);
int ReadNextInSetPart(const ifil& table, int key, size_t offset, size_t length, void* part);

// Key only: the value of key's first entry at or after (strictly after, if
// strictly_greater) target, the key's full stored length, into key_out.
// Reads no record and leaves the current record and every set alone.
int NextKey(const ifil& table, int key, const void* target, bool strictly_greater, void* key_out);

// Maintenance of one open table (isam.h): figures, progress registration
// (null fn removes it), verify, salvage, compaction.
int Info(const ifil& table, isam_table_info* info);
int SetProgress(const ifil& table, isam_progress_fn fn, void* context);
int Verify(const ifil& table, isam_finding_fn fn, void* context);
int Salvage(const ifil& table, isam_finding_fn fn, void* context);
int Compact(const ifil& table);

}  // namespace drcatalog::engine
