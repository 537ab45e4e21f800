/*
 * isam.h - the public interface of libisam, an embedded ISAM engine.
 *
 * A table is one data file of fixed-length records and one index file that
 * holds every key of the table, each key its own B+tree.  A process starts
 * the engine once (INTISAMX), opens or creates tables from table
 * definitions (OPNIFILX, CREIFILX), adds, rewrites and reads records by key,
 * and closes everything with CLISAM.  The interface is plain C and usable
 * from C and C++.
 *
 * Numbers.  Opening or creating a table gives it a table number t, written
 * into the definition's table_number field; key k of the table (counted from
 * 1) is addressed as t + k, in 16-bit arithmetic.  Record operations take
 * the table number, key operations take a key number.  A number that is not
 * open (never opened, closed, or stale after CLISAM) is answered with
 * ISAM_NOT_OPEN; a table number where a key number is needed, or the
 * reverse, with ISAM_WRONG_NUMBER.
 *
 * Statuses.  Every operation returns a 16-bit signed status: ISAM_OK (0) on
 * success, ISAM_NO_RECORD (101) when a read finds no record or a walk passes
 * the end of its key or set, and one of the codes of isam_status.def for
 * every other failure.  isam_status_text() gives a short message for each.
 *
 * Current record.  Each open table has a current record.  Every successful
 * read (EQLREC, GTEREC, FRSREC, NXTREC, FRSSET, NXTSET) makes the record it
 * delivered current; a successful ADDREC makes the added record current; a
 * successful RWTREC leaves the rewritten record current; after a DELREC the
 * deleted record is current as a position only (see DELREC).  A call that fails,
 * ISAM_NO_RECORD included, leaves the current record as it was.  NXTREC and
 * NXTSET on key k continue from the current record's value in key k,
 * whichever key read it; RWTREC replaces the current record.
 *
 * Keys.  Key values compare as unsigned bytes, first byte first.  A key that
 * allows duplicates is 4 bytes longer than its segments: the engine stores
 * there the record's number (given when it is added, kept by rewrites),
 * big-endian, so equal values come back in the order their records were
 * added.  A caller's key value with those 4 bytes zero makes GTEREC land on
 * the first of equal values.  Unique keys refuse a repeated value: the
 * ADDREC or RWTREC that would repeat it returns ISAM_DUPLICATE_KEY and
 * changes nothing at all.
 *
 * Durability.  ADDREC, RWTREC and DELREC hand the record's bytes to the operating
 * system before they return, so a killed process loses no acknowledged
 * record, rewrites included.  The tables a process has open for writing
 * are one group, made durable together at the group's sync points: every
 * close, isam_sync, compaction, and at most once a second while the group
 * is written (once the oldest write not yet durable in the group is a
 * second old, checked at each write and by the engine's own sync thread,
 * which a process starts at its first write; none while nothing is
 * pending).  After a power cut or an operating system crash, the tables
 * that were open together, opened together again, reopen by themselves to
 * the state after one prefix of the process's writes in the order it made
 * them across all of them, holding every write acknowledged at least a
 * second before the cut.  Open every table the process wrote together,
 * then call isam_recover: the recovery of the group runs there (or, at the
 * latest, at the first write to one of its tables, with the tables open
 * then), and a table opened after that is recovered on its own; until then
 * a table shows the state its own header vouches for, which need not agree
 * with the others'.  A recovering table closed before its group recovered
 * is left as it was found.  An open after any crash recovers by itself:
 * a torn tail of the data file is dropped and an index that was not closed
 * cleanly is rebuilt.  A failed sync of any table of the group is reported
 * (isam_last_error names the file and the cause) and every table of the
 * group then refuses writes (ISAM_WRITE_DISABLED, the cause kept for each
 * table's next call and its close) until it is closed and reopened; the
 * tables still answer reads, and a close returns the failure, not ISAM_OK.
 *
 * Locking.  A table has at most one writer: a second writable open, in
 * this process or another, gets ISAM_LOCKED and the files are untouched.
 * Locks are open-file-description locks, which the kernel drops when the
 * process that holds them dies.  The engine is one process-wide state; its
 * calls are serialised internally, but the current record makes
 * interleaved use of one table from several threads meaningless.
 *
 * Readers beside a writer.  A read-only open (ISAM_MODE_READONLY) of a
 * table that a writer in another process holds succeeds and shows a
 * snapshot: the writer's writes up to one of its group's sync points, the
 * same one for every table the reader opened together (fixed when
 * isam_recover is called, or at the first read), never a write the writer
 * had not yet made durable nor a torn slot.  isam_refresh moves it
 * forward.  A reader writes nothing to either file and the writer never
 * waits for it; while a reader holds a snapshot, the writer keeps the
 * index pages that snapshot reads (the index file grows meanwhile), and a
 * killed reader holds nothing.  A writable open with ISAM_MODE_EXCLUSIVE
 * and a reader exclude each other (ISAM_LOCKED).  docs/durability.md has
 * the protocol.
 *
 * Fork.  A child of fork() inherits the tables the parent had open, but
 * their files stay the parent's: in the child every call that names such a
 * table, reads included, fails with ISAM_INHERITED, and CLIFIL and CLISAM
 * only let go of the child's copy (no sync, no write, no cut, no clean
 * mark), so an exit in the child that closes everything is harmless.  The
 * child may start the engine again and open tables of its own; the
 * parent's tables answer its open with ISAM_LOCKED while the parent holds
 * them.  Until the child closes its copy or exits it keeps a descriptor on
 * the parent's open files, and with it their locks, should the parent close
 * them first.  A fork waits for any engine call in progress in another
 * thread; forking from within an isam_verify callback deadlocks.
 *
 * The on-disk format is described in docs/file-format.md.
 */
#ifndef ISAM_H
#define ISAM_H

#include <stdint.h>

#if defined(__GNUC__)
#define ISAM_API __attribute__((visibility("default")))
#else
#define ISAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: ISAM_OK, ISAM_NO_RECORD and the engine's own failures. */
enum isam_status_code {
#define ISAM_STATUS(name, number, message) name = (number),
#include "isam_status.def"
#undef ISAM_STATUS
};

/* Bits of the data and index file mode fields of a table definition. */
enum isam_file_mode {
  /* Accepted for compatibility; a table is always opened exclusively. */
  ISAM_MODE_SHARED = 0x0001,
  /* Open for reading only: no recovery is written back, no write is
   * accepted (ISAM_ACCESS_DENIED), and a shared lock lets other read-only
   * openers in.  Set it in the data file mode; CREIFILX refuses it. */
  ISAM_MODE_READONLY = 0x0004,
  /* Open for repair (data file mode; not with ISAM_MODE_READONLY): an
   * index rebuild at open salvages as isam_salvage does instead of failing
   * at a slot that does not check out, and a missing index file is created
   * (it is derived data) with the data file's owner, group and mode.  A
   * normal open of such a table fails with ISAM_CORRUPT. */
  ISAM_MODE_REPAIR = 0x0008,
  /* Open for writing with the table to itself (data file mode; not with
   * ISAM_MODE_READONLY): refused with ISAM_LOCKED while a reader has it
   * open, and no reader opens it meanwhile.  For maintenance that must not
   * run beside readers (a tool's compaction, repair, prune or load).
   * Without it a writable open lets any number of readers in beside it
   * (see Readers beside a writer). */
  ISAM_MODE_EXCLUSIVE = 0x0010
};

/* Limits of the engine and of its files. */
enum isam_limits {
  ISAM_MAX_KEYS = 32,         /* keys per table */
  ISAM_MAX_SEGMENTS = 16,     /* segments per key */
  ISAM_MAX_KEY_LENGTH = 1024, /* bytes of one key value, suffix included */
  ISAM_MAX_RECORD_LENGTH = 65535,
  ISAM_DUPLICATE_SUFFIX = 4 /* bytes the engine appends to duplicate keys */
};

/* One segment of a key: a run of record bytes taken as they stand. */
struct isam_segdef {
  uint16_t offset; /* first byte of the segment in the record */
  uint16_t length; /* bytes in the segment */
  int16_t mode;    /* 0: the bytes as they stand (the only mode supported) */
};

/* One key of a table.  Its values are the segments' bytes, concatenated,
 * followed for a key with duplicates by the engine's 4-byte suffix. */
struct isam_keydef {
  int16_t key_length;    /* bytes of a key value, suffix included */
  int16_t key_type;      /* 0: fixed length, no compression (only type) */
  int16_t duplicates;    /* 0: unique; 1: duplicates allowed */
  int16_t null_key;      /* 0: every record has an entry (only value) */
  int16_t empty_char;    /* 0 (unused) */
  int16_t segment_count; /* 1 .. ISAM_MAX_SEGMENTS */
  struct isam_segdef* segments;
  char* index_name; /* must be null: keys have no names of their own */
  char* index_file; /* must be null: every key lives in the index file */
  char* collation;  /* must be null: keys compare as unsigned bytes */
  char* pad_byte;   /* must be null */
};

/* A table definition.  The engine reads it at open, create and close and
 * writes table_number at open and create; it keeps no pointer into it. */
struct ifil {
  char* file_name;     /* path of the table's files, without extension */
  int16_t file_number; /* -1: the engine chooses the numbers */
  uint16_t record_length;
  uint16_t data_extent;     /* growth hint for the data file, bytes */
  int16_t data_mode;        /* isam_file_mode bits */
  int16_t key_count;        /* 0 .. ISAM_MAX_KEYS */
  uint16_t index_extent;    /* growth hint for the index file, bytes */
  int16_t index_mode;       /* isam_file_mode bits */
  struct isam_keydef* keys; /* key_count definitions, key 1 first */
  char* first_field;        /* record schema names: unused, may be null */
  char* last_field;
  int16_t table_number; /* written by OPNIFILX and CREIFILX */
};

/* Starts the engine for the whole process.  The five counts are sizing
 * hints of older engines and are accepted and ignored: the engine sizes its
 * own page cache.  The three pointers name a server and a login, which this
 * local engine does not have: they must be null (ISAM_BAD_ARGUMENT).
 * Starting a running engine is harmless and returns ISAM_OK. */
ISAM_API int16_t INTISAMX(int16_t index_buffers, int16_t max_files, int16_t node_sectors,
                          int16_t data_buffers, int16_t options, const char* reserved_server,
                          const char* reserved_user, const char* reserved_password);

/* Opens the table's two files, file_name + data_ext and file_name +
 * index_ext, checks the definition against what the files were created
 * with (ISAM_DEFINITION_MISMATCH otherwise), recovers them if they were not
 * closed cleanly, and writes the table number into the definition.
 * reserved must be null.  Missing file: ISAM_FILE_NOT_FOUND; a name longer
 * than the file system takes (a component over NAME_MAX, a path over
 * PATH_MAX): ISAM_NAME_TOO_LONG. */
ISAM_API int16_t OPNIFILX(struct ifil* definition, const char* data_ext, const char* index_ext,
                          const char* reserved);

/* Creates and opens a new table.  If either file exists it returns
 * ISAM_FILE_EXISTS and touches nothing.  New files get mode 0666 limited by
 * the process's umask.  flags must be 0, the reserved pointers null. */
ISAM_API int16_t CREIFILX(struct ifil* definition, const char* data_ext, const char* index_ext,
                          int32_t flags, const char* reserved_a, const char* reserved_b);

/* Closes the table whose number the definition holds: syncs the data file,
 * writes the index and marks both clean.  The table is closed whatever
 * happens; ISAM_OK means its records are on the disk, and any failure (a
 * sync or write of either file, or an earlier failed sync that disabled its
 * writes) is returned, isam_last_error() naming the file and the cause.
 * CLISAM returns the first such failure of its closes.  Harmless on a
 * table that is not open, repeated, or before INTISAMX (it then returns
 * ISAM_NOT_OPEN or ISAM_NOT_STARTED).  A table inherited across fork is
 * only let go of, its files untouched (see Fork above). */
ISAM_API int16_t CLIFIL(struct ifil* definition);

/* Closes every open table and stops the engine; every number becomes
 * stale.  Harmless in any state.  Tables inherited across fork are only
 * let go of (see Fork above). */
ISAM_API int16_t CLISAM(void);

/* Adds a record (record_length bytes at record) with an entry in every key.
 * A repeated unique value gives ISAM_DUPLICATE_KEY and nothing is written.
 * The added record becomes current. */
ISAM_API int16_t ADDREC(int16_t table_number, const void* record);

/* Replaces the current record with the given image and brings every key up
 * to date; the record keeps its number.  ISAM_NO_CURRENT without a current
 * record; ISAM_DUPLICATE_KEY (nothing changed) if a unique key's new value
 * belongs to another record. */
ISAM_API int16_t RWTREC(int16_t table_number, const void* record);

/* Deletes the current record: every key entry of it goes, and its number
 * is never handed out again (compaction included).  The deleted record
 * stays the current position: NXTREC and NXTSET go on to the record that
 * followed it in the key's order, while RWTREC and a second DELREC get
 * ISAM_NO_CURRENT until the next read.  ISAM_NO_CURRENT without a current
 * record.  Durable and crash-safe like ADDREC: a tombstone appended to the
 * data file is the commit point, so no read, walk, index rebuild or
 * salvage brings the record back; isam_compact gives its space back. */
ISAM_API int16_t DELREC(int16_t table_number);

/* Reads the record whose key value equals key_value (key_length bytes). */
ISAM_API int16_t EQLREC(int16_t key_number, const void* key_value, void* record);

/* Reads the first record whose key value is not less than key_value. */
ISAM_API int16_t GTEREC(int16_t key_number, const void* key_value, void* record);

/* Reads the first record in key order; ISAM_NO_RECORD if the table is empty. */
ISAM_API int16_t FRSREC(int16_t key_number, void* record);

/* Reads the record after the current one in the key's order. */
ISAM_API int16_t NXTREC(int16_t key_number, void* record);

/* Starts a set: the records whose key value begins with the first
 * significant_length bytes of key_value (1 .. key_length), and reads the
 * first of them. */
ISAM_API int16_t FRSSET(int16_t key_number, const void* key_value, void* record,
                        int16_t significant_length);

/* Reads the next record of the set last started on this key: the record
 * after the current one in the key's order, if it still begins with the
 * set's bytes.  ISAM_NO_CURRENT if no set was started on the key. */
ISAM_API int16_t NXTSET(int16_t key_number, void* record);

/* A short message for a status, for people; never null. */
ISAM_API const char* isam_status_text(int status);

/* The last failure of any call made on the calling thread, for people:
 * the status's message and what it concerns (a file, a slot, a page), for
 * example "file not found: open cat.idx: No such file or directory".
 * Neither ISAM_OK nor ISAM_NO_RECORD changes it; "" before any failure.
 * At most 8191 bytes (a longer context is cut).  Valid until the thread's
 * next call into the engine; never null.  Kept without a destructor, so
 * calls made while the process exits (a close from the destructor of a
 * host's static object) work as any other. */
ISAM_API const char* isam_last_error(void);

/* ---- Maintenance, for tools and tests ---------------------------------- */

/* Index page caches.  Every index file the engine has open takes its
 * cached pages from one budget shared by all of them: by default a quarter
 * of the machine's physical memory (ISAM_DEFAULT_INDEX_CACHE_BYTES where
 * that cannot be learnt), or what isam_set_cache_budget set.  Frames are
 * made as pages first need them, so a small index costs only its own pages
 * and a large one may take the room the others leave; once the budget is
 * used, a page not used lately, of any file, makes room.  The frames'
 * memory is mapped by the engine from the kernel in blocks of 1 MiB (less
 * for a budget under 1 MiB), not taken from malloc, and goes back to the
 * kernel when the last table closes.  ISAM_DEFAULT_INDEX_CACHE_BYTES is
 * also the bound of an index file opened outside that budget, with a cache
 * of its own (the copy an online backup builds and checks), in bytes; it
 * is then held to a sixteenth of the machine's physical memory. */
#define ISAM_DEFAULT_INDEX_CACHE_BYTES (UINT64_C(1) << 30)

/* Sets the budget of the index files' caches, in bytes, for the process:
 * 0 restores the default; any other value is held to at least 8 pages
 * (32 KiB).  It may be called before INTISAMX (the budget then holds from
 * the first open) or at any time after.  Frames the caches made past a
 * lowered budget are not taken back at once: from then on a miss evicts a
 * page instead of adding a frame, and their memory goes back to the kernel
 * when the last table closes.  A budget smaller than the index pages a
 * workload keeps using costs reads of the index file (from the kernel's
 * cache, or the disk) on its misses.  Always ISAM_OK. */
ISAM_API int16_t isam_set_cache_budget(uint64_t bytes);

/* The engine's own memory, process-wide, for a host that watches its
 * resident set (isam_get_memory_info). */
struct isam_memory_info {
  uint64_t cache_budget_bytes; /* the index caches' budget in effect */
  uint64_t cache_bytes;        /* memory of the frames the caches made */
  uint64_t cached_bytes;       /* of those, frames holding a page now */
  uint64_t mapped_bytes;       /* all the memory the engine maps itself:
                                * the frames and the buffers of an index
                                * rebuild or a compaction while one runs */
};
/* Fills in *info (ISAM_BAD_ARGUMENT when null); works before INTISAMX. */
ISAM_API int16_t isam_get_memory_info(struct isam_memory_info* info);

/* Forces a sync point of the group of tables open for writing (see
 * Durability): every data file with writes not yet durable is synced and
 * its durable point recorded.  Nothing happens when nothing is pending.  A
 * failed sync disables the group's writes (see Durability above). */
ISAM_API int16_t isam_sync(int16_t table_number);

/* Completes the recovery after a crash of every open table that still
 * awaits it (see Durability), with the tables open now: call it once every
 * table the process wrote together is open.  Only the caller knows that
 * they all are: a table's header cannot tell, since the newest header of a
 * group may be one of those not yet open.  ISAM_OK when nothing awaited
 * recovery; otherwise the first failure (a table that failed to recover
 * refuses writes until it is closed and reopened). */
ISAM_API int16_t isam_recover(void);

/* Moves the snapshot of every table this process opened read-only beside
 * a writer in another process forward to the writer's last sync point,
 * one prefix of the writer's writes across all of them (see Readers beside
 * a writer); cursors stay where they were.  ISAM_OK, nothing changed, for
 * tables with no writer. */
ISAM_API int16_t isam_refresh(void);

/* One finding of isam_verify: which file, where, and what is wrong. */
struct isam_finding {
  const char* file;  /* path of the file concerned */
  uint64_t location; /* slot or page number, as the message says */
  const char* message;
};
typedef void (*isam_finding_fn)(const struct isam_finding* finding, void* context);

/* Checks an open table completely: every slot of the data file (a
 * tombstone included; a record number with a slot after its tombstone is a
 * finding), every page and entry of every key, and that the keys hold
 * exactly one entry per record that is not deleted.  Reports every finding through fn (may be null)
 * and returns ISAM_OK when there were none, ISAM_CORRUPT otherwise. */
ISAM_API int16_t isam_verify(int16_t table_number, isam_finding_fn fn, void* context);

/* Rebuilds every key of an open table from its data file.  A slot that
 * does not check out fails it (ISAM_CORRUPT); a failed rebuild leaves the
 * table refusing writes and its index not clean. */
ISAM_API int16_t isam_rebuild_index(int16_t table_number);

/* Rebuilds every key of an open table over the records whose newest image
 * checks out, and reports through fn (may be null) every slot it could not
 * use: location is the slot number, the message names the record number
 * the slot claims (when that field is readable), why the slot is unusable
 * and what became of the record.  A record with a good image followed by
 * an unusable slot claiming it is left out, not shown with an image that
 * may be stale.  The unusable slots stay in the data file (isam_verify
 * still reports them) until isam_compact drops them.  Returns ISAM_OK when
 * every slot was usable; ISAM_CORRUPT when slots were left out but the
 * index now covers every usable record (the table is fully usable); any
 * other status when the rebuild failed, the index then being left not
 * clean. */
ISAM_API int16_t isam_salvage(int16_t table_number, isam_finding_fn fn, void* context);

/* Rewrites the data file of an open table with only the newest image of
 * each record, reclaiming the space of rewritten images and of deleted
 * records (their images and tombstones), then rebuilds the index.  Record numbers, and so the order
 * of equal values, are kept.  A data file with slots that do not check out is compacted once its
 * index has been salvaged (isam_salvage; ISAM_CORRUPT before): exactly the records the salvage kept
 * are copied and the unusable slots dropped. */
ISAM_API int16_t isam_compact(int16_t table_number);

/* Reclamation by the host.  While tables are open for writing, the
 * engine's sync thread reclaims the dead space of a table by itself: once
 * the slots of its data file that hold no live record (rewritten images,
 * deleted records and their tombstones) are at least dead_percent of its
 * slots and at least floor_bytes bytes, it compacts the table a slice at a
 * time, each slice under the engine's lock for about 2 ms, with the host's
 * calls served between slices.  The result is what isam_compact leaves
 * (record numbers kept), and a crash at any moment leaves what a crash of
 * isam_compact does: the old data file whole or the new one whole.
 * Readers beside the host keep reading what they read.  It is off by
 * default (ISAM_DEFAULT_RECLAIM_DEAD_PERCENT is 0): while it runs, the
 * host holds a second index and a map of its records, and the swap's
 * syncs still pause it for up to a few hundred ms (docs/benchmarks.md).
 * ISAM_RECLAIM_DEAD_PERCENT_SUGGESTED (20) keeps the data file within 1.25
 * times its live records' slots (plus what the host writes during a
 * reclamation); ISAM_DEFAULT_RECLAIM_FLOOR_BYTES leaves small tables
 * alone.  Only tables with at least one key whose index is on the
 * disk are reclaimed; a table with slots that do not check out is left to
 * isam_salvage and isam_compact.
 * isam_set_reclaim sets both for the process (dead_percent 0 turns the
 * host's reclamation off; above 100 is ISAM_BAD_ARGUMENT); it may be
 * called before INTISAMX or at any time after. */
#define ISAM_DEFAULT_RECLAIM_DEAD_PERCENT 0u
#define ISAM_RECLAIM_DEAD_PERCENT_SUGGESTED 20u
#define ISAM_DEFAULT_RECLAIM_FLOOR_BYTES (UINT64_C(64) << 20)
ISAM_API int16_t isam_set_reclaim(uint32_t dead_percent, uint64_t floor_bytes);

/* Runs a reclamation of an open table to its end in this one call,
 * whatever its dead share: the same slices one after another (a
 * reclamation the sync thread has in progress is the one finished).  The
 * current record and the sets of the table stay, unless the current
 * record is one just deleted: then, as after isam_compact, there is none.
 * ISAM_BAD_ARGUMENT for a table without keys or with its index in memory
 * (isam_compact takes those). */
ISAM_API int16_t isam_reclaim(int16_t table_number);

/* Looks at key key_number alone: finds its first entry whose value is not
 * less than target (strictly_greater zero) or greater than target
 * (strictly_greater non-zero) and copies that entry's value into key_out.
 * target and key_out are the key's stored length (key_length of its
 * definition), so for a key with duplicates both carry the 4-byte record
 * number suffix: a target with a zero suffix finds the first of equal
 * values, an entry's own value with strictly_greater set the entry after
 * it.  Only the index is read, never the data file, so the record behind
 * the entry is neither read nor checked against it; a later read of that
 * record (EQLREC with the copied value, for instance) checks it as usual.
 * The current record, the key's set and every cursor used by NXTREC and
 * NXTSET stay as they were.  ISAM_NO_RECORD (key_out untouched) when no
 * entry follows; numbers are checked as for the other key operations. */
ISAM_API int16_t isam_next_key(int16_t key_number, const void* target, int16_t strictly_greater,
                               void* key_out);

/* FRSSET and NXTSET handing out only part of each record: the length bytes
 * from byte offset of the record (offset + length within the table's
 * record length, length at least 1; ISAM_BAD_ARGUMENT otherwise) are
 * copied to part, which is length bytes.  For a walk that wants a field or
 * two of long records, the copy of the rest is the bulk of its work.  The
 * record is read and checked as by FRSSET and NXTSET (its slot's checksum
 * the first time it is read in an open, the key entry against the record)
 * and becomes current, and the set is the key's set for NXTSET and these
 * calls alike; the statuses are theirs. */
ISAM_API int16_t isam_first_in_set_part(int16_t key_number, const void* key_value,
                                        int16_t significant_length, int32_t offset, int32_t length,
                                        void* part);
ISAM_API int16_t isam_next_in_set_part(int16_t key_number, int32_t offset, int32_t length,
                                       void* part);

/* Progress of the long maintenance calls on one table: isam_verify,
 * isam_rebuild_index, isam_salvage and isam_compact call fn with how much
 * of their work is done out of how much there is.  The units are slots and
 * key entries visited (a pass over the data file counts one per slot, a
 * walk of a key one per entry, an index build one per record for taking
 * the key values and one for loading them), so done and total say how far
 * the call has come, not how many records there are.  fn is called at the
 * start (done 0), every few thousand units and at the end of each stage,
 * and once with done equal to total when the call gets to its end (with
 * or without findings); total changes when the call learns how many
 * records there are, and done never passes it.  fn runs inside the engine's call: it must not call
 * the engine.  The registration lasts until the table is closed or another call replaces it; a null
 * fn removes it.  Registering changes nothing on disk and is allowed on a table opened read-only.
 */
typedef void (*isam_progress_fn)(uint64_t done, uint64_t total, void* context);
ISAM_API int16_t isam_set_progress(int16_t table_number, isam_progress_fn fn, void* context);

/* One table of isam_backup: an open table and the two new files its copy
 * is written to. */
struct isam_backup_table {
  int16_t table_number;
  const char* data_path;
  const char* index_path;
};

/* Copies count open tables (readers or writers) to new files while they
 * stay open, as they stood at one moment: between two calls of the host,
 * every write acknowledged before isam_backup and none after, one prefix
 * of the process's writes across all of them.  The engine's lock is held
 * only while that moment is fixed (after a sync point of the group, so
 * the copy never holds a write the tables themselves could still lose);
 * the copying runs without it, so the host's calls, from other threads,
 * go on meanwhile and wait for none of it.  Each copy is written to the
 * paths plus ".backup", synced, opened as a table of its own (its index
 * rebuilt), verified, closed clean, given the read and write permission
 * bits of the table's data file (private until then), and only then renamed to the given
 * paths: the index files first, the first table's data file last, then
 * the directory is synced.  A copy is a table of its own (a new pairing
 * id; its records, record numbers and sequence numbers are the source's)
 * holding only the newest image of each record live at that moment, as a
 * compaction would leave the table: no dead image and no tombstone, though
 * every slot of the source up to that moment is checked.
 * Anything at any of the paths or their ".backup" names (a symbolic link
 * or a FIFO included) is ISAM_FILE_EXISTS before anything is written; any
 * failure removes every file the call made, and a killed process leaves
 * only ".backup" files and, during the renames, a set without the first
 * table's data file.  A table whose old group's recovery is pending is
 * recovered first (in memory only for one open read-only).  fn (may be
 * null) is called
 * from the calling thread with the work done and all of it, in slots of
 * the sources: each counts twice, once when checked and once when the
 * copy has gone past it.  ISAM_BAD_ARGUMENT for
 * null or empty arguments, a count below 1 or a table named twice. */
ISAM_API int16_t isam_backup(const struct isam_backup_table* tables, int16_t count,
                             isam_progress_fn fn, void* context);

/* The files an interrupted CREIFILX leaves.  A process killed during a
 * create leaves each of the table's two files missing or holding nothing
 * but (part of) the headers the create writes; CREIFILX then refuses the
 * name (ISAM_FILE_EXISTS) and OPNIFILX a table with a file missing.  This
 * judges the pair at data_path and index_path: ISAM_OK when every one of
 * them that exists is such a leftover (no record was ever written to it)
 * or neither exists, and then, when remove is not 0, removes them.
 * ISAM_FILE_EXISTS (isam_last_error naming the file) when one is longer
 * than a create's headers (a file that held a record always is) or holds
 * other bytes; ISAM_NOT_REGULAR_FILE for a symbolic link or anything but a
 * regular file; ISAM_LOCKED when one is open, in this process or another;
 * nothing is removed then.  Needs no INTISAMX. */
ISAM_API int16_t isam_take_back_create(const char* data_path, const char* index_path,
                                       int16_t remove);

/* Figures about an open table. */
struct isam_table_info {
  uint64_t records;     /* live records */
  uint64_t slots;       /* slots in the data file: record images, dead
                         * included, and tombstones */
  uint64_t data_bytes;  /* size of the data file */
  uint64_t index_bytes; /* size of the index file */
  uint64_t index_pages; /* pages in use in the index file */
  uint32_t record_length;
  uint32_t slot_length; /* bytes one image takes in the data file */
  uint16_t key_count;
  uint16_t recovered;     /* 1 when this open recovered the table */
  uint16_t index_rebuilt; /* 1 when this open rebuilt the index */
  uint16_t read_only;
  uint16_t index_damaged;      /* 1 when the index file did not check out at open
                                * (undecodable header, cut short) and was
                                * rebuilt, as opposed to merely not closed
                                * cleanly or out of date */
  uint16_t index_in_memory;    /* 1 when the disk had no room to rebuild the
                                * index: it is kept in memory for this open and
                                * the index file is rebuilt by a later open */
  uint16_t index_older_format; /* 1 when the index file was of an older
                                * format (a previous release's) and so was
                                * rebuilt, though nothing else was wrong */
  uint64_t deleted;            /* records deleted since the data file was last
                                * compacted: their tombstones, counted in slots
                                * (the first call in an open reads every slot's
                                * state) */
  /* A read-only open beside a writer in another process (see Readers
   * beside a writer); all zero otherwise. */
  uint16_t live_writer;       /* 1 when a writer holds the table */
  uint32_t readers;           /* reader opens of the table, this one included */
  uint64_t writer_pid;        /* the writer's process id, 0 when unknown */
  uint64_t snapshot_sequence; /* the writer's sync point the snapshot shows */
  uint64_t slots_behind;      /* slots in the writer's log past the snapshot */
  uint64_t micros_behind;     /* how old the snapshot's sync point is */
};
ISAM_API int16_t isam_get_table_info(int16_t table_number, struct isam_table_info* info);

#ifdef __cplusplus
}
#endif

#endif /* ISAM_H */
