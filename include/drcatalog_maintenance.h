// drcatalog_maintenance.h - opens of a catalogue for maintenance tools.
//
// What a host does with a catalogue goes through CDRDatabase (drcatalog.h).
// Tools that only look at a catalogue (drcat's queries, for one) need an
// open that guarantees to change nothing on disk, which OpenDb does not:
// it recovers and writes back an unclean table, and it runs the permission
// pass over the eight files.  The open here does neither; the writing
// open here recovers as OpenDb does but leaves the files' modes alone.
// The read-only opens also run beside a host that holds the catalogue,
// each showing a snapshot of it; the writing opens here are maintenance
// and need the catalogue to themselves.
//
// Tools, tests and benchmarks that work on the tables one by one take the
// tables' names and files and the engine's start from here, and do their
// work through a MaintenanceSession: per-table opens with each table's
// status and the engine's text, verify, repair, compact, info, dump and
// load.  A session opens its own copies of the definitions and never
// changes the process-wide ones.  Prune runs the library's deletions, or
// their dry run, and reports what they take and what a compaction gives
// back.
#ifndef DRCATALOG_MAINTENANCE_H
#define DRCATALOG_MAINTENANCE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drcatalog.h"

namespace drcatalog {

// A table's name ("chunkmap", "chunkinfo", "metadata", "oml") and the
// extensions of its two files, appended to the base path ("dir/cat" gives
// "dir/cat.dat").
struct CatalogueTableFiles {
  const char* name;
  const char* data_ext;
  const char* index_ext;
};

// The four tables in the order the library opens them: chunk map, chunk
// info, metadata, OML.  Defined here, in the header, so that code driving
// the engine without the library (it links libisam alone) names the same
// files.
inline constexpr std::array<CatalogueTableFiles, 4> kCatalogueTableFiles = {{
    {"chunkmap", ".dat", ".idx"},
    {"chunkinfo", ".cdb", ".cdx"},
    {"metadata", ".mdb", ".mdx"},
    {"oml", ".odb", ".odx"},
}};

// One table with the library's process-wide definition of it.
struct CatalogueTable {
  const char* name;
  ifil* definition;
  const char* data_ext;
  const char* index_ext;
};

// kCatalogueTableFiles with the definitions, in the same order.  The
// reference stays valid for the life of the process.
DRCATALOG_API const std::array<CatalogueTable, 4>& CatalogueTables();

// Starts the engine with the catalogue's start-up values and returns the
// engine's status (ISAM_OK when it runs; starting a running engine is
// harmless).  Init() is this call with the status folded into true or
// false.
DRCATALOG_API int16_t StartEngine();

// Opens the four tables of the catalogue at `base` for reading only, in the
// order and with the results of OpenDb: true when all four opened; the
// states of drcatalog.h apply (partly open when one failed: a failure of
// the first table returns at once).  REQUIRES: the engine started (Init()).
//
// Every open carries ISAM_MODE_READONLY in its data mode: the engine
// recovers an unclean table in memory only, writes nothing to either file
// and refuses every add or rewrite (ISAM_ACCESS_DENIED); other read-only
// openers share the lock.  No permission pass runs: no file's mode, owner
// or any other attribute changes.  The definitions' data modes carry the
// flag until db.Done(), which closes the tables and then puts the modes
// back as they were.
//
// Beside a host.  While a host (a writable open in another process: the
// restore tool's OpenDb) holds the catalogue, the open succeeds all the
// same and shows a snapshot: the host's writes up to one of its sync points
// (at most about a second behind it), the same one for all four tables, so
// no afile is catalogued in it whose chunks it lacks, and never a torn
// record or one the host had not yet made durable.  The host never waits
// for this open and its files are not touched; while the snapshot is held
// the host keeps the index pages it reads, so its index file may grow
// until Done() or a refresh lets them go (OpenTableInfo and drcat info
// show how far behind the snapshot is).  RefreshCatalogue moves it
// forward.  A maintenance writer (OpenCatalogueForWriting, drcat compact,
// repair, prune and load) and this open exclude each other: the one that
// comes second is refused (ISAM_LOCKED).
//
// Refused (false, nothing changed, no engine call) as OpenDb is: a base
// path that is empty or ends in '/', or a catalogue held by this or another
// object.
DRCATALOG_API bool OpenCatalogueReadOnly(CDRDatabase& db, const std::string& base);

// Moves the snapshot of a catalogue that db opened with
// OpenCatalogueReadOnly forward to its host's last sync point, one prefix
// of the host's writes across the four tables again (isam_refresh); it
// costs the records written since the last snapshot.  Reads then see the
// new snapshot; a walk in progress goes on from its key.  True when it
// moved, or when no host holds the catalogue (nothing to move).  False
// when db holds no catalogue opened with OpenCatalogueReadOnly (no engine
// call) or the engine's refresh failed (isam_last_error, or
// MaintenanceSession::LastError(), gives its text).
DRCATALOG_API bool RefreshCatalogue(CDRDatabase& db);

// Opens the four tables of the catalogue at `base` for writing, with the
// results, states and refusals of OpenDb (an unclean table's recovery is
// written back), but without OpenDb's permission pass: no file's mode or
// owner changes, and a file the caller may not write fails its table's
// open instead of being made writable.  For tools, which the library's
// pass does not bind.  The tables are opened with ISAM_MODE_EXCLUSIVE: a
// table that a host or a reader (in any process) has open fails with
// ISAM_LOCKED, the engine's text naming the holder's process id where it
// can tell, and no reader opens the catalogue until db.Done().  Every other call of `db`
// (DeleteAFile, DeleteJob, PruneChunkInfo, ...) and db.Done() then work as after OpenDb. REQUIRES:
// the engine started (Init()).
DRCATALOG_API bool OpenCatalogueForWriting(CDRDatabase& db, const std::string& base);

// The table of CatalogueTables() called `name` ("chunkmap", ...), or null.
DRCATALOG_API const CatalogueTable* FindCatalogueTable(std::string_view name);

// "chunkmap, chunkinfo, metadata, oml": the names in order, for messages.
DRCATALOG_API std::string CatalogueTableNames();

// True when none of the eight files of the catalogue at `base` exists, not
// even as a dangling symbolic link.  A name that cannot be looked up for
// another reason (permission, say) counts as existing.
DRCATALOG_API bool NoCatalogueFiles(const std::string& base);

// A catalogue whose create was interrupted: some of its eight files exist,
// at least one is missing, and every one that exists holds nothing but
// (part of) the headers that creating its table writes, so no record was
// ever written to any of them (isam_take_back_create judges each table's
// pair).  Nothing stored can be lost by removing such files, and nothing
// else ever opens them: an open finds a file missing and a create finds
// one in the way.  A complete set of eight is a catalogue, empty or not,
// and never taken back.
//
// True when the files at base are an interrupted create; then, with
// remove, all of them are removed.  False, nothing removed, when none or
// all of the eight exist, when any one holds more than a create's headers
// or other bytes, is not a regular file, or is open in this process or
// another.  CreateDb takes back what this accepts before it creates;
// drcat repair removes it.
DRCATALOG_API bool TakeBackInterruptedCreate(const std::string& base, bool remove);

// Creates the four tables of a new catalogue at `base` as Init() and
// CreateDb do, closes them again and stops the engine.  True when all four
// were created; otherwise *why (when why is not null) says why: the
// engine's text of the failure, or that a catalogue is held in this
// process (nothing is then tried).
DRCATALOG_API bool CreateCatalogue(const std::string& base, std::string* why);

// Figures (isam_get_table_info) of one of the four tables while a
// CDRDatabase has the catalogue open; `table` is one of the definitions of
// CatalogueTables().  DR_BAD_ARGUMENT for another pointer or a null info;
// ISAM_NOT_OPEN when no catalogue is open.
DRCATALOG_API int OpenTableInfo(const ifil* table, isam_table_info* info);

// What a prune takes from the catalogue: the afiles deleted, in the order
// they went, the records of each table, and the data-file bytes that a
// compaction after it gives back, against the files as they were before
// it: every slot the three tables held dead (superseded images and
// tombstones, the engine's figures: slots - records, of slot_length bytes
// each) and the slots of the records that go.  The deletion's own
// rewrites and tombstones are not counted: the compaction takes them too.
struct PrunePlan {
  std::vector<uint32_t> afiles;
  uint64_t metadata_records = 0;
  uint64_t chunk_map_records = 0;
  uint64_t chunk_info_records = 0;
  uint64_t reclaimable_bytes = 0;
};

// Which prune: DeleteAFile(afile), DeleteJob(job) or PruneChunkInfo.
struct PruneRequest {
  enum class Target { kAFile, kJob, kChunkInfo };
  Target target = Target::kAFile;
  uint32_t afile = 0;
  uint64_t job = 0;
  // Writes nothing: the same walk over the same records as the deletion,
  // each record it would delete counted instead.
  bool dry_run = true;
};

// Runs the prune on db's open catalogue and fills *plan (cleared first)
// with what it took or, for a dry run, what it would take; a dry run also
// works on a catalogue opened with OpenCatalogueReadOnly and leaves its
// files as they are.  Deletion and dry run are one walk (the library's
// DeleteAFile, DeleteJob and PruneChunkInfo run it too), so the plan of a
// dry run is what the deletion then takes from the same catalogue.
// Returns the deletion's status (the dry run: the status it would return):
// ISAM_NO_RECORD when no afile matched; DR_BAD_ARGUMENT for a null plan or
// when db has no open catalogue.  On an engine failure *plan holds what
// went before it, and reclaimable_bytes 0.
DRCATALOG_API int Prune(CDRDatabase& db, const PruneRequest& request, PrunePlan* plan);

// Where a long per-table operation reports how far it has come: fn(done,
// total, context) in the engine's work units (isam.h, isam_set_progress),
// every few thousand slots or entries.  fn runs inside the engine's call
// and must not call the engine or the library.  A null fn: no reports.
struct ProgressSink {
  void (*fn)(uint64_t done, uint64_t total, void* context) = nullptr;
  void* context = nullptr;
};

// How a session opens its tables.
enum class TableAccess {
  // ISAM_MODE_READONLY: a table that was not closed cleanly is recovered
  // in memory only; nothing is written to either file, no mode, owner or
  // time of them changes, and every write is refused.  No permission pass.
  kReadOnly,
  // Beside a host the open shows a snapshot of its writes (as
  // OpenCatalogueReadOnly does), which Refresh() moves forward.
  //
  // For writing, as OpenDb opens (recovery written back), but without the
  // permission pass, and with ISAM_MODE_EXCLUSIVE: maintenance has the
  // table to itself, so a table a host or a reader holds fails its open
  // with ISAM_LOCKED (the text names the holder's process id where the
  // engine can tell), and no reader opens it meanwhile.
  kReadWrite,
  // For writing with ISAM_MODE_REPAIR (and exclusive, as kReadWrite): an
  // index rebuild at open salvages past slots that do not check out, and a
  // missing index file is created.
  kRepair,
};

// One table of a session and how its open went.
struct SessionTable {
  const CatalogueTable* table;  // name and extensions
  int open_status;              // ISAM_OK when the table is open
  // When the open failed: the engine's text, which names the file
  // ("file not found: open B.idx: No such file or directory"); may be empty.
  std::string open_error;
};

// MaintenanceSession: the tables of the catalogue at one base path, each
// opened on its own through the engine, for tools and tests that work on
// tables one by one.
//
// The session holds the process's catalogue like a CDRDatabase does (one
// at a time: an open or create of a CDRDatabase is refused while it
// lives, and it is refused while one is held), starts the engine, and
// opens every table (or only the one named) with copies of the library's
// definitions that carry its base path and access; the process-wide
// definitions stay as they are.  A table that fails to open is recorded
// with its status and the engine's text; the others open all the same.
// The engine is one per process: a Done() of any CDRDatabase object while
// a session lives stops it under the session (whose calls then fail), as
// it would under another object's open catalogue.
//
// Every per-table call takes the index i of tables() and returns the
// engine's status (ISAM_OK, ISAM_NO_RECORD at the end of a walk, anything
// else a failure whose text LastError() gives), or DR_BAD_ARGUMENT without
// an engine call for an index out of range, a table that is not open, or a
// session that is closed.
class DRCATALOG_API MaintenanceSession {
 public:
  // `only`: when not empty, the name of the one table to open; a name of
  // no table opens none.  Refused (start_status() DR_BAD_ARGUMENT, no
  // engine call, no table) when base cannot name a catalogue (empty or
  // ending in '/') or a catalogue is held.
  MaintenanceSession(const std::string& base, TableAccess access, std::string_view only = {});
  // Close() with its failures dropped, then lets go of the catalogue.
  ~MaintenanceSession();
  MaintenanceSession(const MaintenanceSession&) = delete;
  MaintenanceSession& operator=(const MaintenanceSession&) = delete;

  // The engine's start status (StartEngine), or DR_BAD_ARGUMENT for a
  // refused session; when not ISAM_OK no table was tried.
  int start_status() const;
  TableAccess access() const;
  const std::string& base() const;
  const std::vector<SessionTable>& tables() const;
  // "B.mdb / B.mdx" for table i.  REQUIRES: i < tables().size().
  std::string FilesOf(size_t i) const;
  // True when the engine started and every table tried is open.
  bool AllOpen() const;

  // The engine's text of the last failure of this thread's engine calls
  // (isam_last_error): the status's message and the file it concerns.
  static std::string LastError();

  // Figures of the open table (isam_get_table_info); beside a host, its
  // live fields say who writes, how many read, and how far behind the
  // snapshot is.
  int Info(size_t i, isam_table_info* info) const;
  // Moves the snapshot of every table of a read-only session forward to
  // the host's last sync point, one prefix across them (isam_refresh); a
  // walk goes on from its key.  ISAM_OK, nothing changed, without a host.
  // DR_BAD_ARGUMENT, no engine call, for a writing or closed session.
  int Refresh();
  // Checks the table completely (isam_verify), every finding to fn.
  // ISAM_OK when there were none, ISAM_CORRUPT when there were.
  int Verify(size_t i, isam_finding_fn fn, void* context, ProgressSink progress = {});
  // Rebuilds every key over the records whose newest image checks out
  // (isam_salvage), every slot left out to fn.  ISAM_OK when every slot
  // was usable; ISAM_CORRUPT when slots were left out and every other
  // record is kept.  ISAM_ACCESS_DENIED for a read-only session.
  int Salvage(size_t i, isam_finding_fn fn, void* context, ProgressSink progress = {});
  // Rewrites the data file with only each record's newest image and
  // rebuilds the index (isam_compact).
  int Compact(size_t i, ProgressSink progress = {});
  // A walk of the table's records in the order of key 1 (unique in every
  // table): First reads the first record, Next the one after the last read;
  // ISAM_NO_RECORD at the end.  record: the table's record length.
  int First(size_t i, void* record);
  int Next(size_t i, void* record);
  // Adds a record (ADDREC): ISAM_DUPLICATE_KEY, nothing written, when a
  // unique key of it is stored already.  ISAM_ACCESS_DENIED read-only.
  int Add(size_t i, const void* record);

  // A table whose close failed: its work may not be on the disk.
  struct CloseFailure {
    size_t table;
    int status;
    std::string text;  // the engine's text: which file, and why
  };
  // Closes every open table and stops the engine, returning the closes
  // that failed (none: every record is on the disk).  Later calls find the
  // tables not open; closing again closes nothing more.
  std::vector<CloseFailure> Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// db.BackupTo(path) with progress: fn (may be null) is called now and
// then with the work done so far and all of it, in slots of the
// catalogue's data files: each counts twice, once when checked and once
// when the copy has gone past it.  Also for
// a catalogue opened with OpenCatalogueReadOnly, whose files it leaves as
// they are; beside a host that copies the open's snapshot, consistent
// across the four tables, and asks nothing of the host.
DRCATALOG_API int BackupCatalogue(CDRDatabase& db, const std::string& path, isam_progress_fn fn,
                                  void* context);

}  // namespace drcatalog

#endif  // DRCATALOG_MAINTENANCE_H
