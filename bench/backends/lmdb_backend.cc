// LMDB backend: one database per table keyed by key 1's bytes; each
// further key a duplicate-sorted database mapping the key's bytes to the
// record's key-1 bytes, kept up to date by this backend inside the same
// transaction.  MDB_NOSYNC: commits are written to the file but never
// fsynced; a write transaction per batch of 10,000 operations.
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "backends/backend.h"
#include "backends/name_scan.h"
#include "backends/peer_tables.h"
#include "backends/registry.h"

namespace drbench {
namespace {

// LMDB's value type has a non-const pointer even for input, hence the cast. The result only
// borrows the bytes, so they must outlive the call that uses it.
MDB_val Val(const void* p, size_t n) { return MDB_val{n, const_cast<void*>(p)}; }
MDB_val KeyVal(const uint8_t* record, const KeyRange& k) {
  return Val(record + k.offset, k.length);
}

// Table reads and writes all go through txn_, so they belong between BeginBatch and EndBatch,
// while Compact and Backup work on the environment itself. In dbi_[t], index 0 is the primary
// database and index k the one for key k + 1.
class LmdbBackend final : public Backend {
 public:
  ~LmdbBackend() override { Close(); }

  std::string name() const override { return "lmdb"; }
  std::string settings() const override {
    return "LMDB " + std::to_string(MDB_VERSION_MAJOR) + "." + std::to_string(MDB_VERSION_MINOR) +
           "." + std::to_string(MDB_VERSION_PATCH) +
           ": MDB_NOSYNC (commits written, never fsynced), dupsort secondaries, one write "
           "transaction per batch of 10,000";
  }

  void Create(const std::string& dir) override { OpenEnv(dir, MDB_CREATE); }
  void Open(const std::string& dir) override { OpenEnv(dir, 0); }
  // An unfinished batch is aborted, which drops its writes, before the environment goes, as LMDB
  // requires. Nulling both pointers makes a second call harmless, such as the destructor's after
  // an explicit Close.
  void Close() override {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    txn_ = nullptr;
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }

  void BeginBatch(bool writes) override {
    Check(mdb_txn_begin(env_, nullptr, writes ? 0 : MDB_RDONLY, &txn_), "begin");
  }
  void EndBatch() override {
    MDB_txn* t = txn_;
    // mdb_txn_commit frees the handle even when it fails, so txn_ is cleared first; otherwise
    // Close would abort a freed transaction after Check throws.
    txn_ = nullptr;
    Check(mdb_txn_commit(t), "commit");
  }

  void AddChunkMap(const uint8_t* r) override { Add(kChunkMap, r); }
  void AddChunkInfo(const uint8_t* r) override { Add(kChunkInfo, r); }
  void AddMetadata(const uint8_t* r) override { Add(kMetadata, r); }
  void AddOml(const uint8_t* r) override { Add(kOml, r); }

  bool ReadChunkMap(const uint8_t key[16], uint8_t* record) override {
    return Get(kChunkMap, Val(key, 16), record);
  }
  // Walks the duplicates stored under one afile id in key 2's database and fetches each record by
  // the primary key found there. Records are appended, and `from` marks where this call's share
  // begins for the sort. An id with no chunks appends nothing.
  void ChunksToRestore(uint32_t afile_id, std::vector<ChunkImage>* out) override {
    const size_t from = out->size();
    MDB_cursor* c = Cursor(dbi_[kChunkMap][1]);
    MDB_val key = Val(&afile_id, 4), pkey;
    int rc = mdb_cursor_get(c, &key, &pkey, MDB_SET);
    while (rc == 0) {
      out->emplace_back();
      if (!Get(kChunkMap, pkey, out->back().data())) throw BackendError("lmdb: dangling key 2");
      rc = mdb_cursor_get(c, &key, &pkey, MDB_NEXT_DUP);
    }
    EndCursor(c, rc);
    SortRestoreOrder(out, from);
  }
  bool ReadMetadata(uint32_t afile_id, uint8_t* record) override {
    return Get(kMetadata, Val(&afile_id, 4), record);
  }
  // Replaces a record that must already exist. Index entries are moved only where the key's bytes
  // differ between the stored and the new record, so a change outside the indexed fields touches
  // the primary database alone.
  void RewriteMetadata(const uint8_t* r) override {
    const TableSpec& shape = kTables[kMetadata];
    MDB_val pkey = KeyVal(r, shape.keys[0]), old;
    Check(mdb_get(txn_, dbi_[kMetadata][0], &pkey, &old), "rewrite: no record");
    const auto* o = static_cast<const uint8_t*>(old.mv_data);
    for (size_t k = 1; k < shape.key_count; ++k) {
      const KeyRange& kr = shape.keys[k];
      if (std::memcmp(o + kr.offset, r + kr.offset, kr.length) == 0) continue;
      MDB_val ok = KeyVal(o, kr), nk = KeyVal(r, kr), pk = pkey;
      // Key and value are both given because many records can share a secondary key: with a null
      // value LMDB would delete every duplicate under it.
      Check(mdb_del(txn_, dbi_[kMetadata][k], &ok, &pk), "rewrite: del");
      Check(mdb_put(txn_, dbi_[kMetadata][k], &nk, &pk, 0), "rewrite: put");
    }
    MDB_val data = Val(r, shape.record_length);
    // No MDB_NOOVERWRITE here, unlike in Add, so the put replaces the stored record.
    Check(mdb_put(txn_, dbi_[kMetadata][0], &pkey, &data, 0), "rewrite");
  }
  // Adds to *flag_sum without clearing it, so the caller sets the starting value; the return value
  // is the number of records.
  uint64_t WalkMetadata(uint64_t* flag_sum) override {
    std::vector<uint8_t> rec(metadata::kLength);
    MDB_cursor* c = Cursor(dbi_[kMetadata][0]);
    MDB_val key, data;
    uint64_t n = 0;
    int rc;
    for (rc = mdb_cursor_get(c, &key, &data, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &key, &data, MDB_NEXT)) {
      std::memcpy(rec.data(), data.mv_data, metadata::kLength);
      *flag_sum += GetU32(rec.data(), metadata::kCatalogFlag);
      ++n;
    }
    EndCursor(c, rc);
    return n;
  }
  bool LookupByName(const std::string& name, uint8_t* record) override {
    const NameScan scan(name);
    uint8_t seek[NameScan::kField];
    scan.First(seek);
    MDB_cursor* c = Cursor(dbi_[kMetadata][3]);
    MDB_val key = Val(seek, sizeof seek), pkey;
    // Every 32-bit afile id fits in the wider type, which leaves -1 free to mean that no match was
    // found, even if an id is 0.
    int64_t best = -1;
    int rc = mdb_cursor_get(c, &key, &pkey, MDB_SET_RANGE);
    while (rc == 0) {
      const auto* field = static_cast<const uint8_t*>(key.mv_data);
      if (scan.Matches(field)) {
        best = std::max<int64_t>(best, GetU32(static_cast<const uint8_t*>(pkey.mv_data), 0));
        // MDB_NEXT also steps through duplicates, so all afiles with an identical name field
        // compete for the highest id.
        rc = mdb_cursor_get(c, &key, &pkey, MDB_NEXT);
      } else if (scan.NextAfter(field, seek)) {
        // The cursor call left key pointing at the entry it found, so it is aimed at seek again.
        // For the name "ab", a field "Ac" makes NextAfter write "aB": the variants "AB" and "Ab"
        // lie below the field, and the jump skips everything up to the next one.
        key = Val(seek, sizeof seek);
        rc = mdb_cursor_get(c, &key, &pkey, MDB_SET_RANGE);
      } else {
        // Ends the loop with the code EndCursor accepts as a normal finish.
        rc = MDB_NOTFOUND;
      }
    }
    EndCursor(c, rc);
    return best >= 0 && ReadMetadata(static_cast<uint32_t>(best), record);
  }
  void AfilesForJob(uint64_t job_id, std::vector<uint32_t>* out) override {
    // The index key is two 32-bit words, high word first, each in host byte order: job 0x100000002
    // becomes {1, 2}. Results are appended to out, which is not cleared.
    uint32_t job[2] = {static_cast<uint32_t>(job_id >> 32), static_cast<uint32_t>(job_id)};
    MDB_cursor* c = Cursor(dbi_[kMetadata][2]);
    MDB_val key = Val(job, 8), pkey;
    int rc = mdb_cursor_get(c, &key, &pkey, MDB_SET);
    while (rc == 0) {
      out->push_back(GetU32(static_cast<const uint8_t*>(pkey.mv_data), 0));
      rc = mdb_cursor_get(c, &key, &pkey, MDB_NEXT_DUP);
    }
    EndCursor(c, rc);
  }
  // Type 0 means all jobs and walks the primary database; another type walks only its duplicates
  // in key 2's database. Each afile contributes its job id, so repeats are expected until
  // SortDistinct runs.
  void JobList(uint32_t app_type, std::vector<uint64_t>* out) override {
    out->clear();
    MDB_cursor* c = Cursor(dbi_[kMetadata][app_type == 0 ? 0 : 1]);
    MDB_val key = Val(&app_type, 4), val;
    int rc = mdb_cursor_get(c, &key, &val, app_type == 0 ? MDB_FIRST : MDB_SET);
    while (rc == 0) {
      MDB_val data = val;
      // In the filtered walk val is a primary key and the record has to be fetched; in the full
      // walk val is already the record.
      if (app_type != 0) Check(mdb_get(txn_, dbi_[kMetadata][0], &val, &data), "dangling key 2");
      out->push_back(JobIdOf(static_cast<const uint8_t*>(data.mv_data)));
      rc = mdb_cursor_get(c, &key, &val, app_type == 0 ? MDB_NEXT : MDB_NEXT_DUP);
    }
    EndCursor(c, rc);
    SortDistinct(out);
  }

  // The primary record first, for the secondary keys it holds; then every
  // secondary entry and the primary go.
  bool DeleteAfile(uint32_t afile_id, const std::vector<ChunkImage>& chunks) override {
    return DeleteAfileAndItsInfo(afile_id, chunks);
  }
  // Chunk info records stay. A record that is not there makes Del throw, so the result is never
  // false.
  bool DeleteAfileKeepInfo(uint32_t afile_id, const std::vector<ChunkImage>& chunks) override {
    Del(kMetadata, Val(&afile_id, 4));
    // Bytes 4 to 19 of a chunk map image are its primary key.
    for (const ChunkImage& c : chunks) Del(kChunkMap, Val(c.data() + 4, 16));
    return true;
  }
  bool ReadChunkInfo(const uint8_t key[16], uint8_t* record) override {
    return Get(kChunkInfo, Val(key, 16), record);
  }
  void DeleteChunkInfo(const uint8_t key[16]) override { Del(kChunkInfo, Val(key, 16)); }
  // LMDB never shrinks its file in place: a compacting copy (free pages
  // left out) takes the old file's place.
  void Compact() override {
    // Call this between batches: the copy holds committed data only, and Close would abort an open
    // transaction.
    const std::string copy = dir_ + "/compacting";
    if (mkdir(copy.c_str(), 0755) != 0) throw BackendError("lmdb: mkdir " + copy);
    Check(mdb_env_copy2(env_, copy.c_str(), MDB_CP_COMPACT), "copy");
    // The old file's map must be released before the rename, or this environment would go on using
    // the replaced file.
    Close();
    if (rename((copy + "/data.mdb").c_str(), (dir_ + "/data.mdb").c_str()) != 0 ||
        rmdir(copy.c_str()) != 0)
      throw BackendError("lmdb: cannot put the compacted copy in place");
    OpenEnv(dir_, 0);
  }
  // LMDB's hot backup: a copy of the whole map as it is, free pages too.
  bool Backup(const std::string& dir) override {
    // LMDB expects dir to exist already and to be empty.
    Check(mdb_env_copy2(env_, dir.c_str(), 0), "backup");
    return true;
  }

 private:
  void Del(TableId t, MDB_val pkey) {
    const TableSpec& shape = kTables[t];
    MDB_val data;
    Check(mdb_get(txn_, dbi_[t][0], &pkey, &data), "delete: no record");
    // The secondaries' values point into the record: copy it first.
    std::vector<uint8_t> rec(static_cast<const uint8_t*>(data.mv_data),
                             static_cast<const uint8_t*>(data.mv_data) + shape.record_length);
    for (size_t k = 1; k < shape.key_count; ++k) {
      MDB_val sk = KeyVal(rec.data(), shape.keys[k]), pk = pkey;
      Check(mdb_del(txn_, dbi_[t][k], &sk, &pk), "delete key");
    }
    Check(mdb_del(txn_, dbi_[t][0], &pkey, nullptr), "delete");
  }
  void OpenEnv(const std::string& dir, unsigned create) {
    dir_ = dir;
    Check(mdb_env_create(&env_), "env");
    // Must be set before the environment is opened. The tables need 2 + 1 + 5 + 1 = 9 named
    // databases, so 16 leaves some spare.
    Check(mdb_env_set_maxdbs(env_, 16), "maxdbs");
    // The map size is the upper limit for the data, here 256 GiB; size_t{256} keeps the shift from
    // overflowing an int.
    Check(mdb_env_set_mapsize(env_, size_t{256} << 30), "mapsize");
    Check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644), "open " + dir);
    // Database handles stay private to the transaction that opened them until it commits, so the
    // EndBatch below is what makes them usable by later batches.
    BeginBatch(true);
    for (size_t t = 0; t < kTableCount; ++t) {
      // Compact opens the environment again on the same object, so handles from the earlier one
      // are dropped.
      dbi_[t].clear();
      for (size_t k = 0; k < kTables[t].key_count; ++k) {
        const std::string name = std::string(kTables[t].name) + "_k" + std::to_string(k + 1);
        const unsigned flags = create | (k > 0 ? MDB_DUPSORT : 0);
        MDB_dbi dbi;
        Check(mdb_dbi_open(txn_, name.c_str(), flags, &dbi), name);
        dbi_[t].push_back(dbi);
      }
    }
    EndBatch();
  }
  void Add(TableId t, const uint8_t* r) {
    const TableSpec& shape = kTables[t];
    MDB_val pkey = KeyVal(r, shape.keys[0]);
    MDB_val data = Val(r, shape.record_length);
    // A duplicate primary key fails here and throws before any index entry is written.
    Check(mdb_put(txn_, dbi_[t][0], &pkey, &data, MDB_NOOVERWRITE), "add");
    for (size_t k = 1; k < shape.key_count; ++k) {
      MDB_val sk = KeyVal(r, shape.keys[k]), pk = pkey;
      Check(mdb_put(txn_, dbi_[t][k], &sk, &pk, 0), "add key");
    }
  }
  bool Get(TableId t, MDB_val key, uint8_t* record) {
    MDB_val data;
    const int rc = mdb_get(txn_, dbi_[t][0], &key, &data);
    if (rc == MDB_NOTFOUND) return false;
    Check(rc, "get");
    // data points into memory owned by LMDB and is valid only until the transaction next writes or
    // ends, so the caller gets a copy. record needs room for the table's full record length.
    std::memcpy(record, data.mv_data, kTables[t].record_length);
    return true;
  }
  MDB_cursor* Cursor(MDB_dbi dbi) {
    MDB_cursor* c = nullptr;
    Check(mdb_cursor_open(txn_, dbi, &c), "cursor");
    return c;
  }
  // Closes the cursor before looking at rc, so a failed step still releases it. MDB_NOTFOUND is
  // how a walk normally ends; other errors throw.
  void EndCursor(MDB_cursor* c, int rc) {
    mdb_cursor_close(c);
    if (rc != MDB_NOTFOUND) Check(rc, "cursor walk");
  }
  void Check(int rc, const std::string& what) {
    if (rc != 0) throw BackendError("lmdb: " + what + ": " + mdb_strerror(rc));
  }

  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  std::vector<MDB_dbi> dbi_[kTableCount];
  std::string dir_;
};

}  // namespace

std::unique_ptr<Backend> MakeLmdbBackend() { return std::make_unique<LmdbBackend>(); }

}  // namespace drbench
