// SQLite backend: the four tables as SQL tables whose key fields are
// columns, each catalogue key a (unique) index, every statement prepared
// once.  WAL journal with synchronous=OFF: commits reach the operating
// system but are never fsynced, like the other backends.
#include <sqlite3.h>

#include <cstring>
#include <memory>

#include "backends/backend.h"
#include "backends/name_scan.h"
#include "backends/registry.h"

namespace drbench {
namespace {

// Each table keeps the whole record in rec beside copies of its key fields. Reads of a record
// return rec, while the other columns serve searching, ordering and the id lists.
constexpr const char* kSchema = R"sql(
CREATE TABLE chunkmap(afile INTEGER, grp INTEGER, chunk INTEGER, seq INTEGER, rec BLOB);
CREATE UNIQUE INDEX chunkmap_k1 ON chunkmap(afile, grp, chunk, seq);
CREATE INDEX chunkmap_k2 ON chunkmap(afile);
CREATE TABLE chunkinfo(grp INTEGER, chunk INTEGER, afile INTEGER, seq INTEGER, rec BLOB);
CREATE UNIQUE INDEX chunkinfo_k1 ON chunkinfo(grp, chunk, afile, seq);
CREATE TABLE metadata(afile INTEGER, apptype INTEGER, job INTEGER, name BLOB, rec BLOB);
CREATE UNIQUE INDEX metadata_k1 ON metadata(afile);
CREATE INDEX metadata_k2 ON metadata(apptype);
CREATE INDEX metadata_k3 ON metadata(job);
CREATE INDEX metadata_k4 ON metadata(name);
CREATE INDEX metadata_k5 ON metadata(job, name);
CREATE TABLE oml(name BLOB, rec BLOB);
CREATE UNIQUE INDEX oml_k1 ON oml(name);
)sql";

// These values index both kSql and stmts_, so a new statement must take the same position here and
// in kSql.
enum Stmt {
  kAddChunkMap,
  kAddChunkInfo,
  kAddMetadata,
  kAddOml,
  kReadChunkMap,
  kRestore,
  kReadMetadata,
  kRewrite,
  kWalk,
  kByName,
  kByJob,
  kJobsOfType,
  kJobsAll,
  kBegin,
  kCommit,
  kDeleteMetadata,
  kDeleteChunkMap,
  kDeleteChunkInfo,
  kReadChunkInfo,
  kStmtCount
};

constexpr const char* kSql[kStmtCount] = {
    "INSERT INTO chunkmap VALUES(?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO chunkinfo VALUES(?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO metadata VALUES(?1, ?2, ?3, ?4, ?5)",
    "INSERT INTO oml VALUES(?1, ?2)",
    "SELECT rec FROM chunkmap WHERE afile=?1 AND grp=?2 AND chunk=?3 AND seq=?4",
    "SELECT rec FROM chunkmap WHERE afile=?1",
    "SELECT rec FROM metadata WHERE afile=?1",
    "UPDATE metadata SET rec=?2 WHERE afile=?1",
    "SELECT rec FROM metadata ORDER BY afile",
    "SELECT name, afile FROM metadata WHERE name >= ?1 ORDER BY name",
    "SELECT afile FROM metadata WHERE job=?1",
    "SELECT job FROM metadata WHERE apptype=?1",
    "SELECT job FROM metadata",
    "BEGIN",
    "COMMIT",
    "DELETE FROM metadata WHERE afile=?1",
    "DELETE FROM chunkmap WHERE afile=?1 AND grp=?2 AND chunk=?3 AND seq=?4",
    "DELETE FROM chunkinfo WHERE grp=?1 AND chunk=?2 AND afile=?3 AND seq=?4",
    "SELECT rec FROM chunkinfo WHERE grp=?1 AND chunk=?2 AND afile=?3 AND seq=?4",
};

// The name as stored in the name column: the bytes before the first NUL.
std::string NameColumn(const uint8_t* record) {
  // A name that fills the whole field has no NUL, so the length is bounded by the field's size.
  const char* p = reinterpret_cast<const char*>(record + metadata::kName);
  return std::string(p, strnlen(p, metadata::kNameLength));
}

// Each prepared statement is a single shared object: a query has to be run to its end or reset
// before it is bound again. Row, ReadOne and Step take care of this, and LookupByName does so
// itself when it stops early.
class SqliteBackend final : public Backend {
 public:
  ~SqliteBackend() override { Close(); }

  std::string name() const override { return "sqlite"; }
  std::string settings() const override {
    return "SQLite " SQLITE_VERSION
           ": journal_mode=WAL, synchronous=OFF (no fsync), one transaction per batch of "
           "10,000, prepared statements, page cache " +
           CacheMiB();
  }

  void Create(const std::string& dir) override {
    OpenFile(dir, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The schema comes before Prepare, because SQLite resolves table names when it compiles a
    // statement.
    Exec(kSchema);
    Prepare();
  }
  void Open(const std::string& dir) override {
    // Without the create flag, a missing database is an error instead of a new empty file.
    OpenFile(dir, SQLITE_OPEN_READWRITE);
    // The first read runs WAL recovery after a crash.
    Exec("SELECT count(*) FROM sqlite_master");
    Prepare();
  }
  void Close() override {
    // Statements go first, since sqlite3_close refuses to close a connection that still has some.
    // Finalising a null pointer does nothing, so this also works after a Prepare that failed
    // halfway and on a second call.
    for (auto& s : stmts_) {
      sqlite3_finalize(s);
      s = nullptr;
    }
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  // The flag is not needed: a plain BEGIN is deferred, so SQLite takes the write lock only at the
  // first write.
  void BeginBatch(bool) override { Step(kBegin); }
  void EndBatch() override { Step(kCommit); }

  void AddChunkMap(const uint8_t* r) override {
    AddFourKeyed(kAddChunkMap, r, chunkmap::kAfileId, chunkmap::kLength);
  }
  void AddChunkInfo(const uint8_t* r) override {
    AddFourKeyed(kAddChunkInfo, r, chunkinfo::kChunkGroupId, chunkinfo::kLength);
  }
  void AddMetadata(const uint8_t* r) override {
    sqlite3_stmt* s = stmts_[kAddMetadata];
    sqlite3_bind_int64(s, 1, GetU32(r, metadata::kAfileId));
    sqlite3_bind_int64(s, 2, GetU32(r, metadata::kAppType));
    // SQLite integers are signed, so a job id of 2^63 or more is stored as a negative number. The
    // searches cast the same way and JobList casts back, which restores the value.
    sqlite3_bind_int64(s, 3, static_cast<int64_t>(JobIdOf(r)));
    const std::string n = NameColumn(r);
    // The binding outlives n, as a reset does not clear it, so SQLite is told to copy the bytes.
    // An empty name is still stored as a zero-length blob and not as NULL, which the search by
    // name would never return.
    sqlite3_bind_blob(s, 4, n.data(), static_cast<int>(n.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 5, r, metadata::kLength, SQLITE_STATIC);
    Step(kAddMetadata);
  }
  void AddOml(const uint8_t* r) override {
    sqlite3_stmt* s = stmts_[kAddOml];
    // The name is bound at its full fixed width, padding included, unlike the metadata name, which
    // is cut at its first NUL.
    sqlite3_bind_blob(s, 1, r + oml::kName, oml::kNameLength, SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, r, oml::kLength, SQLITE_STATIC);
    Step(kAddOml);
  }

  bool ReadChunkMap(const uint8_t key[16], uint8_t* record) override {
    sqlite3_stmt* s = stmts_[kReadChunkMap];
    // The key is four 32-bit words at offsets 0, 4, 8 and 12, bound to parameters 1 to 4 in the
    // index's column order.
    for (int i = 0; i < 4; ++i) sqlite3_bind_int64(s, i + 1, GetU32(key, size_t{4} * i));
    return ReadOne(s, record, chunkmap::kLength);
  }
  void ChunksToRestore(uint32_t afile_id, std::vector<ChunkImage>* out) override {
    sqlite3_stmt* s = stmts_[kRestore];
    sqlite3_bind_int64(s, 1, afile_id);
    const size_t from = out->size();
    while (Row(s)) {
      out->emplace_back();
      // The blob belongs to SQLite and is valid only until the next step, so it is copied now. The
      // query has no ORDER BY; the order comes from the sort after the loop.
      std::memcpy(out->back().data(), sqlite3_column_blob(s, 0), chunkmap::kLength);
    }
    SortRestoreOrder(out, from);
  }
  bool ReadMetadata(uint32_t afile_id, uint8_t* record) override {
    sqlite3_stmt* s = stmts_[kReadMetadata];
    sqlite3_bind_int64(s, 1, afile_id);
    return ReadOne(s, record, metadata::kLength);
  }
  void RewriteMetadata(const uint8_t* r) override {
    sqlite3_stmt* s = stmts_[kRewrite];
    sqlite3_bind_int64(s, 1, GetU32(r, metadata::kAfileId));
    sqlite3_bind_blob(s, 2, r, metadata::kLength, SQLITE_STATIC);
    Step(kRewrite);
  }
  uint64_t WalkMetadata(uint64_t* flag_sum) override {
    sqlite3_stmt* s = stmts_[kWalk];
    std::vector<uint8_t> rec(metadata::kLength);
    uint64_t n = 0;
    while (Row(s)) {
      std::memcpy(rec.data(), sqlite3_column_blob(s, 0), metadata::kLength);
      *flag_sum += GetU32(rec.data(), metadata::kCatalogFlag);
      ++n;
    }
    return n;
  }
  bool LookupByName(const std::string& name, uint8_t* record) override {
    const NameScan scan(name);
    uint8_t seek[NameScan::kField], field[NameScan::kField];
    scan.First(seek);
    sqlite3_stmt* s = stmts_[kByName];
    // Restarts the query at seek. The reset has to come first, because SQLite rejects new bindings
    // on a statement that is in the middle of its rows.
    auto start = [&] {
      sqlite3_reset(s);
      // Cut at the first NUL to agree with the name column. Blobs compare by bytes and then by
      // length, so "AB" padded with zeros would sort above a stored "AB" and the scan would miss
      // it.
      sqlite3_bind_blob(s, 1, seek,
                        static_cast<int>(strnlen(reinterpret_cast<char*>(seek), sizeof seek)),
                        SQLITE_STATIC);
      return Row(s);
    };
    int64_t best = -1;
    bool row = start();
    while (row) {
      const auto n = static_cast<size_t>(sqlite3_column_bytes(s, 0));
      // Puts back the zero padding that the column lacks, since Matches and NextAfter work on a
      // full field of kField bytes.
      std::memset(field, 0, sizeof field);
      std::memcpy(field, sqlite3_column_blob(s, 0), std::min(n, sizeof field));
      if (scan.Matches(field)) {
        // Rows with the same name are all visited, and the highest afile id wins; -1 stands for no
        // match.
        best = std::max<int64_t>(best, sqlite3_column_int64(s, 1));
        row = Row(s);
      } else if (scan.NextAfter(field, seek)) {
        // NextAfter has written the next possible match to seek, so the query jumps there and
        // skips the rows between.
        row = start();
      } else {
        // Row resets the query only after its last row; stopping early has to do it here, or the
        // query would stay active after the lookup.
        sqlite3_reset(s);
        row = false;
      }
    }
    return best >= 0 && ReadMetadata(static_cast<uint32_t>(best), record);
  }
  void AfilesForJob(uint64_t job_id, std::vector<uint32_t>* out) override {
    sqlite3_stmt* s = stmts_[kByJob];
    sqlite3_bind_int64(s, 1, static_cast<int64_t>(job_id));
    while (Row(s)) out->push_back(static_cast<uint32_t>(sqlite3_column_int64(s, 0)));
  }
  void JobList(uint32_t app_type, std::vector<uint64_t>* out) override {
    out->clear();
    // Type 0 selects the jobs of all types. The job column answers the query, so no record is
    // read, but each afile gives a row and repeats remain until SortDistinct.
    sqlite3_stmt* s = stmts_[app_type == 0 ? kJobsAll : kJobsOfType];
    if (app_type != 0) sqlite3_bind_int64(s, 1, app_type);
    while (Row(s)) out->push_back(static_cast<uint64_t>(sqlite3_column_int64(s, 0)));
    SortDistinct(out);
  }

  bool DeleteAfile(uint32_t afile_id, const std::vector<ChunkImage>& chunks) override {
    return DeleteAfileAndItsInfo(afile_id, chunks);
  }
  bool DeleteAfileKeepInfo(uint32_t afile_id, const std::vector<ChunkImage>& chunks) override {
    sqlite3_bind_int64(stmts_[kDeleteMetadata], 1, afile_id);
    // A missing metadata record throws here, before any chunk map row is touched.
    DeleteOne(kDeleteMetadata);
    for (const ChunkImage& c : chunks) {
      sqlite3_stmt* m = stmts_[kDeleteChunkMap];
      // The key words of a chunk map image start at byte 4, so i = 2 reads offset 12 and binds
      // parameter 3, the chunk column.
      for (int i = 0; i < 4; ++i) sqlite3_bind_int64(m, i + 1, GetU32(c.data(), 4 + 4 * size_t(i)));
      DeleteOne(kDeleteChunkMap);
    }
    return true;
  }
  bool ReadChunkInfo(const uint8_t key[16], uint8_t* record) override {
    sqlite3_stmt* s = stmts_[kReadChunkInfo];
    for (int i = 0; i < 4; ++i) sqlite3_bind_int64(s, i + 1, GetU32(key, 4 * size_t(i)));
    return ReadOne(s, record, chunkinfo::kLength);
  }
  void DeleteChunkInfo(const uint8_t key[16]) override {
    sqlite3_stmt* ci = stmts_[kDeleteChunkInfo];
    for (int i = 0; i < 4; ++i) sqlite3_bind_int64(ci, i + 1, GetU32(key, 4 * size_t(i)));
    DeleteOne(kDeleteChunkInfo);
  }
  // VACUUM rewrites the database file without its free pages; the WAL is
  // checkpointed and cut so the files hold only what is live.
  void Compact() override {
    // SQLite refuses VACUUM inside a transaction, so call this between batches.
    Exec("VACUUM");
    Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // SQLite's online backup: every page of the database, free ones too, into
  // a new database file.
  bool Backup(const std::string& dir) override {
    sqlite3* copy = nullptr;
    const std::string path = dir + "/catalog.sqlite";
    if (sqlite3_open(path.c_str(), &copy) != SQLITE_OK) {
      // sqlite3_open usually returns a handle even when it fails, and that handle still has to be
      // closed.
      sqlite3_close(copy);
      Fail("backup: open " + path);
    }
    sqlite3_backup* b = sqlite3_backup_init(copy, "main", db_, "main");
    // A count of -1 copies all pages in one step, so success is SQLITE_DONE and not SQLITE_OK. If
    // the backup could not start, its error is kept on the destination handle and must be read
    // before that is closed.
    const int rc = b == nullptr ? sqlite3_errcode(copy) : sqlite3_backup_step(b, -1);
    if (b != nullptr) sqlite3_backup_finish(b);
    sqlite3_close(copy);
    if (rc != SQLITE_DONE) Fail("backup: " + std::string(sqlite3_errstr(rc)));
    return true;
  }

 private:
  void DeleteOne(Stmt which) {
    Step(which);
    // The count belongs to the latest completed write on the connection, so nothing may run
    // between Step and this check.
    if (sqlite3_changes(db_) != 1) Fail(std::string(kSql[which]) + ": no row deleted");
  }
  void OpenFile(const std::string& dir, int flags) {
    const std::string path = dir + "/catalog.sqlite";
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) Fail("open " + path);
    // A negative cache_size is in KiB instead of pages, and the shift turns bytes into KiB: 64 MiB
    // would give -65536.
    const std::string pragmas =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-" +
        std::to_string(kCacheBytes >> 10) + ";";
    Exec(pragmas.c_str());
  }
  void Prepare() {
    for (int i = 0; i < kStmtCount; ++i) {
      // The persistent flag tells SQLite that the statement will be kept and reused for a long
      // time.
      if (sqlite3_prepare_v3(db_, kSql[i], -1, SQLITE_PREPARE_PERSISTENT, &stmts_[i], nullptr) !=
          SQLITE_OK) {
        Fail(kSql[i]);
      }
    }
  }
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before its buffer is freed, as Fail does not return; err can be
      // null.
      std::string msg = err != nullptr ? err : "?";
      sqlite3_free(err);
      Fail(msg);
    }
  }
  // Serves both chunk tables, whose keys are four consecutive 32-bit words. first_key_word is a
  // byte offset: 4 would read the words at 4, 8, 12 and 16. Parameter 5 is the whole record.
  void AddFourKeyed(Stmt which, const uint8_t* r, size_t first_key_word, int length) {
    sqlite3_stmt* s = stmts_[which];
    for (int i = 0; i < 4; ++i) {
      sqlite3_bind_int64(s, i + 1, GetU32(r, first_key_word + 4 * static_cast<size_t>(i)));
    }
    sqlite3_bind_blob(s, 5, r, length, SQLITE_STATIC);
    Step(which);
  }
  // Runs a statement that returns no rows and resets it.
  void Step(Stmt which) {
    sqlite3_stmt* s = stmts_[which];
    const int rc = sqlite3_step(s);
    // Reset before the check, so that the statement can be used again even when Fail throws.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) Fail(kSql[which]);
  }
  // Steps a query; false (and the statement reset) after its last row.
  bool Row(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) Fail(sqlite3_sql(s));
    return false;
  }
  bool ReadOne(sqlite3_stmt* s, uint8_t* record, size_t length) {
    if (!Row(s)) return false;
    std::memcpy(record, sqlite3_column_blob(s, 0), length);
    // The key's unique index allows one row at most, so the query ends here without a further
    // step. The reset must follow the copy because it invalidates the blob.
    sqlite3_reset(s);
    return true;
  }
  [[noreturn]] void Fail(const std::string& what) {
    throw BackendError("sqlite: " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "no handle"));
  }

  sqlite3* db_ = nullptr;
  // Starts out null so that Close can run before anything was prepared.
  sqlite3_stmt* stmts_[kStmtCount] = {};
};

}  // namespace

std::unique_ptr<Backend> MakeSqliteBackend() { return std::make_unique<SqliteBackend>(); }

}  // namespace drbench
