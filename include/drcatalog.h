// drcatalog.h - the catalogue of the disaster-recovery restore tool.
//
// A catalogue is four tables kept by the ISAM engine (libisam, isam.h) in
// eight files under one base path:
//
//   table        definition      record type          data   index
//   chunk map    AFileChunkMap   AFileChunkMapRec      .dat   .idx
//   chunk info   Chunks          ChunkInfoRec          .cdb   .cdx
//   metadata     AFileMetaData   AFileMetaDataRec      .mdb   .mdx
//   OML data     OMLData         OMLDataRec            .odb   .odx
//
// Each file is the base path with the extension appended ("dir/cat" gives
// "dir/cat.dat").  The host fills fixed-size records, hands them over by
// pointer and gets them back whole; the byte positions below are the stored
// format and the keys are built over them.
//
// Process-wide state.  The engine and the twelve definition objects are
// shared by the whole process, so one catalogue is open per process at a
// time: an open or create while a catalogue is open (through this object or
// another) is refused.  The Done() of any object stops the engine for all.
// Nothing here is thread-safe; one host thread works with the catalogue.
//
// Fork.  A child of fork() inherits the parent's open catalogue but must
// leave its files alone: in the child every operation on it returns the
// engine's ISAM_INHERITED (224), and Done() (also run by the destructor of
// a namespace-scope object when the child exits) only lets go of the
// child's copy, writing nothing.  After that Done() the child may open or
// create a catalogue of its own; the parent's is locked against it while
// the parent has it open.
//
// Results.  A status code is an int: 0 success, an engine status of
// isam_status.def (101, ISAM_NO_RECORD: no such record, or the end of a key
// or set), or DR_BAD_ARGUMENT for a missing argument or a catalogue that is
// not open.  Yes-or-no questions fold every failure into false.  Containers
// passed in are appended to, never cleared.
#ifndef DRCATALOG_H
#define DRCATALOG_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "isam.h"

#if defined(__GNUC__)
#define DRCATALOG_API __attribute__((visibility("default")))
#else
#define DRCATALOG_API
#endif

// The library's own status: a missing pointer argument, a name too long for
// its key, or a table that this object has not opened.  No engine call was
// made and nothing was written.
inline constexpr int DR_BAD_ARGUMENT = 10001;

// ---- Records ------------------------------------------------------------
// Integer fields are unsigned 32-bit in the host's byte order.  Texts are
// NUL-padded; a text that fills its field has no terminator.  The
// callerBytesN arrays (N: their first byte) belong to the host: the library
// never reads or writes them and no key covers them.

// One afile, 19280 bytes.  Keys: 1 afileId (unique), 2 appType, 3 the job id
// (jobIdHigh then jobIdLow), 4 afileName, 5 the job id then afileName.
struct AFileMetaDataRec {
  uint8_t callerBytes0[4];
  uint32_t afileId;
  uint32_t appType;
  uint8_t callerBytes12[36];
  uint32_t catalogFlag;  // non-zero: the afile is marked as catalogued
  uint8_t callerBytes52[8];
  uint32_t jobIdHigh;  // bits 63..32 of the job id
  uint32_t jobIdLow;   // bits 31..0 of the job id
  char afileName[256];
  uint8_t callerBytes324[8];
  uint8_t callerBytes332[18948];
};

// One chunk of an afile, 56 bytes.  Keys: 1 (afileId, chunkGroupId, chunkId,
// chunkSeq) unique, 2 afileId.
struct AFileChunkMapRec {
  uint8_t callerBytes0[4];
  uint32_t afileId;
  uint32_t chunkGroupId;
  uint32_t chunkId;   // restore order sorts by it
  uint32_t chunkSeq;  // position within the afile, from 1
  uint8_t callerBytes20[36];
};

// The description of a chunk (chunkGroupId or chunkId non-zero, afileId 0)
// or of an afile (both 0, afileId set), 1380 bytes.  chunkSeq 0 serves every
// sequence number.  Key 1: (chunkGroupId, chunkId, afileId, chunkSeq),
// unique.
struct ChunkInfoRec {
  char nameText[128];  // NUL-terminated within the field
  uint32_t chunkGroupId;
  uint32_t chunkId;
  uint32_t afileId;
  uint32_t chunkSeq;
  uint8_t callerBytes144[24];
  uint32_t detailValue;
  uint8_t callerBytes172[24];
  char detailText[1184];  // NUL-terminated; its length is the host's choice
};

// OML data, found by name, 312 bytes.  Key 1: omlName, unique, all 32 bytes.
struct OMLDataRec {
  char omlName[32];
  uint8_t callerBytes32[280];
};

// What GetChunkInfoToDisplay fills in; not stored.
struct DrChunkDisplayInfo {
  char nameText[128];    // at most 127 characters and a NUL
  char detailText[128];  // at most 127 characters and a NUL
  uint32_t detailValue;
  bool isCatalogued;
};

static_assert(sizeof(AFileMetaDataRec) == 19280);
static_assert(offsetof(AFileMetaDataRec, afileId) == 4);
static_assert(offsetof(AFileMetaDataRec, appType) == 8);
static_assert(offsetof(AFileMetaDataRec, callerBytes12) == 12);
static_assert(offsetof(AFileMetaDataRec, catalogFlag) == 48);
static_assert(offsetof(AFileMetaDataRec, callerBytes52) == 52);
static_assert(offsetof(AFileMetaDataRec, jobIdHigh) == 60);
static_assert(offsetof(AFileMetaDataRec, jobIdLow) == 64);
static_assert(offsetof(AFileMetaDataRec, afileName) == 68);
static_assert(offsetof(AFileMetaDataRec, callerBytes324) == 324);
static_assert(offsetof(AFileMetaDataRec, callerBytes332) == 332);

static_assert(sizeof(AFileChunkMapRec) == 56);
static_assert(offsetof(AFileChunkMapRec, afileId) == 4);
static_assert(offsetof(AFileChunkMapRec, chunkGroupId) == 8);
static_assert(offsetof(AFileChunkMapRec, chunkId) == 12);
static_assert(offsetof(AFileChunkMapRec, chunkSeq) == 16);
static_assert(offsetof(AFileChunkMapRec, callerBytes20) == 20);

static_assert(sizeof(ChunkInfoRec) == 1380);
static_assert(offsetof(ChunkInfoRec, nameText) == 0);
static_assert(offsetof(ChunkInfoRec, chunkGroupId) == 128);
static_assert(offsetof(ChunkInfoRec, chunkId) == 132);
static_assert(offsetof(ChunkInfoRec, afileId) == 136);
static_assert(offsetof(ChunkInfoRec, chunkSeq) == 140);
static_assert(offsetof(ChunkInfoRec, callerBytes144) == 144);
static_assert(offsetof(ChunkInfoRec, detailValue) == 168);
static_assert(offsetof(ChunkInfoRec, callerBytes172) == 172);
static_assert(offsetof(ChunkInfoRec, detailText) == 196);

static_assert(sizeof(OMLDataRec) == 312);
static_assert(offsetof(OMLDataRec, omlName) == 0);
static_assert(offsetof(OMLDataRec, callerBytes32) == 32);

static_assert(offsetof(DrChunkDisplayInfo, nameText) == 0);
static_assert(offsetof(DrChunkDisplayInfo, detailText) == 128);
static_assert(offsetof(DrChunkDisplayInfo, detailValue) == 256);
static_assert(offsetof(DrChunkDisplayInfo, isCatalogued) == 260);

// ---- Table definitions --------------------------------------------------
// One set for the process.  At load each file_name holds a default name and
// each table_number 0.  An open or create points file_name at the base path
// held by the database object and the engine writes table_number; nothing
// else writes them.  Key k of a table is addressed as table_number + k.
DRCATALOG_API extern isam_segdef AFileChunkMapIndexSegments[2];
DRCATALOG_API extern isam_keydef AFileChunkMapIndex[2];
DRCATALOG_API extern ifil AFileChunkMap;
DRCATALOG_API extern isam_segdef ChunkIndexSegments[1];
DRCATALOG_API extern isam_keydef ChunkIndex[1];
DRCATALOG_API extern ifil Chunks;
DRCATALOG_API extern isam_segdef AFileMetaDataIndexSegments[5];
DRCATALOG_API extern isam_keydef AFileMetaDataIndex[5];
DRCATALOG_API extern ifil AFileMetaData;
DRCATALOG_API extern isam_segdef OMLDataIndexSegments[1];
DRCATALOG_API extern isam_keydef OMLDataIndex[1];
DRCATALOG_API extern ifil OMLData;

// Restore order: true exactly when a.chunkId < b.chunkId (unsigned).  A
// strict ordering; no other field takes part.
DRCATALOG_API bool compare_chunk_ids(AFileChunkMapRec a, AFileChunkMapRec b);

// ---- The database object ------------------------------------------------
namespace drcatalog {
class ReadOnlyOpen;  // drcatalog_maintenance.h
class PruneRun;      // drcatalog_maintenance.h
}  // namespace drcatalog

// States:
//   New          construction; dbPath empty, the four table pointers null.
//   Open         CreateOpenDb true; all four tables open.
//   Partly open  CreateOpenDb false; dbPath set, chunkMapTable set, and all
//                four pointers set when a later table failed.  Tables that
//                opened are usable.
//   Closed       Done() or Close(); the pointers null, dbPath kept.
// A set pointer means its table's open or create was attempted, not that
// it succeeded.  Operations on a table whose pointer is null return
// DR_BAD_ARGUMENT (false, or an empty list) without an engine call.
class DRCATALOG_API CDRDatabase {
 public:
  CDRDatabase();
  // Done().
  ~CDRDatabase();
  CDRDatabase(const CDRDatabase&) = delete;
  CDRDatabase& operator=(const CDRDatabase&) = delete;

  // ---- Lifecycle ----
  // Starts the engine for the process; true when it runs.
  bool Init();
  // Init() then OpenDb(path); never creates.  A path that OpenDb would
  // refuse before any engine call (see CreateOpenDb) does not start the
  // engine either.
  bool Init(std::string path);
  // CreateOpenDb(path, true): true when all four tables opened.
  bool OpenDb(std::string path);
  // CreateOpenDb(path, false): true when all four tables were created.  The
  // engine refuses to create over an existing file, so nothing stored is
  // lost: false.  Except what a create killed half-way leaves (some of the
  // eight files missing, the others holding nothing but the headers of
  // their create, none open; TakeBackInterruptedCreate in
  // drcatalog_maintenance.h): those files are removed first, and the create
  // finishes the catalogue.  A file that ever held a record is never taken.
  bool CreateDb(std::string path);
  // Takes the characters of path before its first NUL as the base path and
  // opens (open true) or creates the tables in the order chunk map, chunk
  // info, metadata, OML data.  After the first table, every one of the
  // eight files that exists and is a regular file (symbolic links are not
  // followed) gets mode 0666 limited by the process's umask.  A failure of
  // the first table returns false at once; a failure of a later one makes
  // the result false and the rest are still tried.  Once all four are
  // open, the recovery after a crash runs (isam_recover: the four tables
  // are cut at one point of the host's writes); a failure of it makes the
  // result false too, with the tables open (Partly open).
  // The permission pass runs after the first table's open or create
  // whatever its status, before that status is looked at: a CreateDb over
  // existing files, an open of files locked by another process, or a call
  // before Init() returns false and has still set the modes of the files
  // that exist.  Limited by the umask, it never widens a mode beyond what
  // the host's own new files get.  So neither call is a read-only one;
  // drcatalog_maintenance.h has an open that changes nothing.
  // Refused (false, nothing changed, no engine call) when the base path is
  // empty or ends in '/' (it would name hidden files of a directory,
  // "dir/.dat" ...), and while this object or any other holds a catalogue
  // that it opened or created and has not closed with Done().
  bool CreateOpenDb(std::string path, bool open);
  // Closes every table whose pointer is set, clears the pointers and stops
  // the engine for the whole process (also when nothing was open).
  void Done();
  // Done(), returning its outcome: 0 when every close and the engine's
  // stop succeeded, otherwise the status of the first that failed, and in
  // *why (may be null; cleared on 0) the engine's text for it, naming the
  // file and the cause.  Non-zero means that what was acknowledged since
  // the last sync point is not known to be on the disk (a close's sync
  // failed: the files are left not clean, and the next open recovers what
  // the disk holds), or that a table could not be closed cleanly.  The
  // catalogue is closed either way, as after Done().  A table whose open
  // failed counts as nothing to close.  In a child of fork the closes only
  // let go of the parent's tables (see Fork above), writing nothing.
  int Close(std::string* why = nullptr);
  // Removes the eight files of dbPath; nothing when dbPath is empty.  Call
  // Done() first.  Always 0.
  int DeleteDatabaseFiles();

  // ---- Any table, named by its definition ----
  // A null record: 0 (found false) and no engine call.  Then a table that
  // is not one of this object's own (null, a definition whose open or
  // create this object has not attempted since its last Done(), or a copy
  // of a definition): DR_BAD_ARGUMENT and no engine call, also while
  // another object has that table open.  Otherwise the engine's status; for
  // the walks, 101 at the end becomes 0 with found false.  The walks follow
  // key 1; the next step goes on from the table's current record, which
  // every read moves.
  int AddData(ifil* table, void* record);
  // Rewrites the table's current record (the last one read).
  int UpdateData(ifil* table, void* record);
  int GetFirstDBRecord(ifil* table, void* record, bool& found);
  int GetNextDBRecord(ifil* table, void* record, bool& found);

  // ---- Afile metadata ----
  int AddAFileMetaData(AFileMetaDataRec* record);
  int UpdateAFileMetaData(AFileMetaDataRec* record);
  // By id: exact; 101 when no record has the id.
  int GetAFileMetaDataInfo(uint32_t afileId, AFileMetaDataRec* record);
  // By name: among the records whose afileName equals name without regard
  // to case (strcasecmp, current locale), the one with the highest afileId.
  // 101 when none matches, the record untouched.  Afterwards the table's
  // current record is in general another.
  // Cost: key 4 orders the exact name bytes, so the lookup steps through
  // the places where a case variant of the name can stand, each step one
  // key-only index descent: one per matching record (which is read too),
  // and one per distinct stored prefix "a case variant of the name's first
  // k bytes, then a byte that does not fold to the name's byte k" (k from
  // 0 to the name's length; at the length, any byte but the NUL), plus
  // one.  A variant's matches come first in key order (the NUL sorts
  // lowest), so one step settles a variant, but every variant that begins
  // stored names has to be visited: nothing in an exact-byte key tells
  // where the next one stands.  So the cost is the matches plus a constant
  // while few stored names begin with a case variant of the name, and it
  // grows with the table when many do: 20,000 names that are distinct case
  // variants of the name followed by ".x" cost 20,000 steps and match
  // nothing (5.8 ms in a release build, 0.5 ms for 2,000; the benchmark
  // BM_LookupByNameAmongCaseVariants in bench/catalog_lookup_bench).  A
  // bound by the matches alone needs a key over the names folded to one
  // case, which the table's stored definitions (its five keys, fixed by the
  // file format) do not have.
  // The name is its bytes before its first NUL, and at most 256 of them:
  // nothing after the 256th byte is read, so a name that fills afileName
  // needs no NUL (an afileName passed as it stands) and a longer text is
  // taken as its first 256 bytes.  The same holds for the next overload.
  int GetAFileMetaDataInfo(char* name, AFileMetaDataRec* record);
  // By job and name: the first record in key-5 order with exactly this job
  // id and exactly these name bytes; 101 when there is none.
  int GetAFileMetaDataInfo(char* name, uint32_t jobIdHigh, uint32_t jobIdLow,
                           AFileMetaDataRec* record);
  // Appends the ids of the afiles of one application type (0 is a type like
  // any other), in key order.  0 at the end of the set.
  int GetAFilesForAppType(std::vector<uint32_t>& afileIds, uint32_t appType);
  // Appends, in name order (bytes compared unsigned, then in the order the
  // records were added), the ids of the afiles whose afileName begins with
  // exactly the bytes of prefix before its NUL; an empty prefix lists every
  // afile.  One set walk over the name key: its cost follows the matches,
  // not the table.  0, also when nothing matches; DR_BAD_ARGUMENT for a
  // null prefix, one longer than afileName (256 bytes) or no open
  // catalogue; an engine status otherwise (the ids before it appended).
  int GetAFilesByNamePrefix(const char* prefix, std::vector<uint32_t>& afileIds);
  // Appends the ids of the afiles of one job.  A success flag: true at the
  // clean end of the set, false on an error (or no open catalogue).
  bool GetAFilesForJob(std::list<uint32_t>& afileIds, uint64_t jobId);
  int GetFirstAFileMetaDataRecord(AFileMetaDataRec* record, bool& found);
  int GetNextAFileMetaDataRecord(AFileMetaDataRec* record, bool& found);

  // ---- Job lists: distinct job ids, ascending, no status ----
  // appType 0: the whole catalogue.  An engine error ends the walk early.
  std::list<uint64_t> GetJobList(uint32_t appType);
  // The jobs of the records whose appType is in the list (0 included as a
  // type); an empty list means the whole catalogue.
  std::list<uint64_t> GetJobList(const std::list<uint32_t>& appTypes);

  // ---- Chunk map ----
  int AddChunkMapRecord(AFileChunkMapRec* record);
  // Appends the afile's chunk map records in restore order (stable by
  // chunkId) to *chunks; 101 when the afile has none.  Records read before
  // an engine error are appended too.  A null list: DR_BAD_ARGUMENT.
  int GetChunksToRestore(uint32_t afileId, std::list<AFileChunkMapRec>* chunks);
  // True when the afile's metadata record exists with a non-zero
  // catalogFlag and its chunkSeq values are 1..N, each once.
  bool isAFileCatalogged(uint32_t afileId);

  // ---- Chunk info and display ----
  int AddChunkData(ChunkInfoRec* record);
  // Reads the info record of key (chunkGroupId, chunkId, 0, chunkSeq), or
  // (0, 0, afileId, chunkSeq) when both chunk ids are 0.  When no such record
  // exists (101) and chunkSeq is not 0, it tries chunkSeq 0 once more.  Any
  // other status is returned at once.
  int GetChunkData(ChunkInfoRec* record, uint32_t chunkId, uint32_t chunkGroupId, uint32_t afileId,
                   uint32_t chunkSeq);
  // Fills info from the info record of the afile's first chunk in restore
  // order (displayFirstChunk), or of its first chunk with chunkSeq 1.  Texts
  // are cut to 127 characters and a NUL.  The status of GetChunksToRestore
  // leaves info untouched; no qualifying chunk gives 0 with only
  // isCatalogued (false) written; a failed GetChunkData gives its status
  // with isCatalogued false.
  int GetChunkInfoToDisplay(uint32_t afileId, DrChunkDisplayInfo& info);

  // ---- OML data ----
  int AddOMLData(OMLDataRec* record);
  // Exact lookup of all 32 name bytes (the name zero-padded).  The name is
  // its bytes before its first NUL, and at most 32 of them: nothing after
  // the 32nd byte is read, so a name that fills omlName needs no NUL and a
  // longer text is taken as its first 32 bytes.
  int GetOMLDataInfo(char* name, OMLDataRec* record);

  // ---- Backup ----
  // Writes a complete copy of the open catalogue to the eight files of
  // path (the characters before its first NUL, taken as a base path as
  // CreateOpenDb takes it), while the catalogue stays open: the four tables
  // as they stood at the call, one consistent cut of the host's writes
  // (every write acknowledged before the call, none after).  The copy is
  // an ordinary catalogue (OpenDb opens it) with tables of its own,
  // holding each record's newest image only (as large as the catalogue
  // compacted at that moment; every slot up to it is checked); each
  // table's two files get the read and write permission bits of the
  // catalogue's data file of that table, and are private until then.  Only
  // fixing that moment holds up the catalogue's other calls; the copying,
  // the copy's index rebuild and its complete verify run without the
  // engine's lock.  The copy is written to the eight names plus ".backup",
  // synced, verified and only then renamed to the eight names (the chunk
  // map's .dat last) with the directory synced, so an interrupted backup
  // leaves no openable catalogue at path, only ".backup" files (removed on
  // any failure the process lives through).  0 on success; DR_BAD_ARGUMENT
  // (nothing written) when this object does not hold an open catalogue or
  // path is empty or ends in '/'; otherwise the engine's status, nothing
  // left at path: ISAM_FILE_EXISTS when anything (a file, a symbolic link,
  // a FIFO) is at one of the eight names or their ".backup" names, touched
  // or not; ISAM_NOT_OPEN when a table did not open; an I/O, disk-full or
  // ISAM_CORRUPT status (a slot of the catalogue that does not check out)
  // with isam_last_error() naming the file.  The one call that may run on
  // a second thread while the host thread goes on working with the
  // catalogue (not while it opens, creates or closes one): the host's
  // calls meanwhile wait only for the moment to be fixed.
  int BackupTo(std::string path);

  // ---- Pruning ----
  // Deletes an afile: its metadata record, every chunk map record of it,
  // and every chunk info record whose afileId word is the afile: its afile
  // records (0, 0, afileId, seq) and the records (group, chunk, afileId,
  // seq) of the chunks its chunk map names.  Records of other afiles are
  // never touched, nor are the chunks' own info records (group, chunk, 0,
  // seq), which other afiles may share (PruneChunkInfo sweeps those).
  // The order makes a crash harmless: catalogFlag is cleared first (a
  // rewrite), then the chunk info, the chunk map and last the metadata
  // record go, so isAFileCatalogged never answers true for an afile with
  // chunks missing, and a second call finishes what a crash left.
  // 0 when the afile had a metadata or a chunk map record; 101 when it had
  // neither (nothing changes); DR_BAD_ARGUMENT when the catalogue is not
  // open; an engine status otherwise (the afile then is partly deleted and
  // never catalogued).  Moves the current record of the three tables.
  int DeleteAFile(uint32_t afileId);
  // DeleteAFile for every afile of the job (key 3 of the metadata table).
  // *afilesDeleted (may be null) receives how many were deleted, also when
  // an engine status ends it early.  0 when at least one was deleted, 101
  // when the job has none, DR_BAD_ARGUMENT when not open.
  int DeleteJob(uint64_t jobId, uint32_t* afilesDeleted);
  // Deletes the chunk info records that no afile can reach any more: a
  // chunk's records (group, chunk, 0, seq) whose pair no chunk map record
  // names, and records (group, chunk, afileId, seq) of an afile that has
  // neither a metadata nor a chunk map record.  One pass over the chunk
  // map collects the pairs and afile ids still referenced, one pass over
  // the chunk info table deletes the rest: memory grows with the distinct
  // chunks and afiles of the chunk map, time with the two tables.
  // *recordsDeleted (may be null) receives the count.  0, an engine status,
  // or DR_BAD_ARGUMENT when not open.
  int PruneChunkInfo(uint64_t* recordsDeleted);

 private:
  friend class drcatalog::ReadOnlyOpen;
  friend class drcatalog::PruneRun;

  std::string dbPath;
  ifil* chunkMapTable;
  ifil* chunkInfoTable;
  ifil* metaDataTable;
  ifil* omlDataTable;

 public:
  // Which chunk GetChunkInfoToDisplay shows; the host may set it.
  bool displayFirstChunk;
};

#endif  // DRCATALOG_H
