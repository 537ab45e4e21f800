// Berkeley DB backend: one B-tree primary per table keyed by key 1's bytes,
// each further key a secondary B-tree with sorted duplicates, kept by
// DB->associate.  No transactions and no logging: writes go to the shared
// memory pool (the size of our engine's caches) and reach the files
// when pages are evicted or at close; nothing is fsynced before close.
//
// Shared (MakeBdbSharedBackend): the environment lives in region files in
// the store's directory, so other processes open the same store beside
// this one: Concurrent Data Store (DB_INIT_CDB, with DB_CDB_ALLDB), one
// writer or any number of readers at a time across all the databases,
// each call taking the environment's lock for as long as it runs (a
// cursor, until it closes).  Still no transactions, no log, no snapshots.
#include <db.h>

#include <cstring>
#include <memory>

#include "backends/backend.h"
#include "backends/name_scan.h"
#include "backends/peer_tables.h"
#include "backends/registry.h"

namespace drbench {
namespace {

// Secondary key extractor: the secondary's KeyRange rides in app_private.
int ExtractKey(DB* secondary, const DBT*, const DBT* data, DBT* result) {
  const auto* range = static_cast<const KeyRange*>(secondary->app_private);
  std::memset(result, 0, sizeof *result);
  result->data = static_cast<uint8_t*>(data->data) + range->offset;
  result->size = range->length;
  return 0;
}

DBT Dbt(const void* p, size_t n) {
  DBT d;
  std::memset(&d, 0, sizeof d);
  d.data = const_cast<void*>(p);
  d.size = static_cast<u_int32_t>(n);
  return d;
}
// A DBT that receives into the caller's buffer.
DBT Into(void* p, size_t n) {
  DBT d = Dbt(p, 0);
  d.ulen = static_cast<u_int32_t>(n);
  d.flags = DB_DBT_USERMEM;
  return d;
}
// A DBT that receives only bytes [offset, offset + n) of the record, in
// memory of the library's own (valid until the next call on the handle).
DBT Part(size_t offset, size_t n) {
  DBT d = Dbt(nullptr, 0);
  d.flags = DB_DBT_PARTIAL;
  d.doff = static_cast<u_int32_t>(offset);
  d.dlen = static_cast<u_int32_t>(n);
  return d;
}

class BdbBackend final : public Backend {
 public:
  explicit BdbBackend(bool shared) : shared_(shared) {}
  ~BdbBackend() override { Close(); }

  std::string name() const override { return "bdb"; }
  std::string settings() const override {
    return "Berkeley DB " + std::to_string(DB_VERSION_MAJOR) + "." +
           std::to_string(DB_VERSION_MINOR) + "." + std::to_string(DB_VERSION_PATCH) +
           ": B-tree primaries, secondaries with sorted duplicates (associate), no "
           "transactions, no log, " +
           (shared_ ? "Concurrent Data Store (DB_INIT_CDB, DB_CDB_ALLDB), memory pool of " +
                          CacheMiB() + " shared by the processes"
                    : "private memory pool of " + CacheMiB()) +
           ", no fsync before close";
  }

  void Create(const std::string& dir) override { OpenAll(dir, DB_CREATE | DB_EXCL); }
  void Open(const std::string& dir) override { OpenAll(dir, 0); }
  void Close() override {
    for (auto& t : tables_) {
      for (size_t k = t.size(); k-- > 0;) t[k]->close(t[k], 0);
      t.clear();
    }
    if (env_ != nullptr) env_->close(env_, 0);
    env_ = nullptr;
  }

  void AddChunkMap(const uint8_t* r) override { Add(kChunkMap, r); }
  void AddChunkInfo(const uint8_t* r) override { Add(kChunkInfo, r); }
  void AddMetadata(const uint8_t* r) override { Add(kMetadata, r); }
  void AddOml(const uint8_t* r) override { Add(kOml, r); }

  bool ReadChunkMap(const uint8_t key[16], uint8_t* record) override {
    return Get(kChunkMap, key, 16, record);
  }
  void ChunksToRestore(uint32_t afile_id, std::vector<ChunkImage>* out) override {
    const size_t from = out->size();
    DBC* c = Cursor(tables_[kChunkMap][1]);
    DBT key = Dbt(&afile_id, 4);
    ChunkImage image;
    DBT data = Into(image.data(), image.size());
    int rc = c->get(c, &key, &data, DB_SET);
    while (rc == 0) {
      out->push_back(image);
      rc = c->get(c, &key, &data, DB_NEXT_DUP);
    }
    EndCursor(c, rc, "ChunksToRestore");
    SortRestoreOrder(out, from);
  }
  bool ReadMetadata(uint32_t afile_id, uint8_t* record) override {
    return Get(kMetadata, &afile_id, 4, record);
  }
  void RewriteMetadata(const uint8_t* r) override {
    DB* db = tables_[kMetadata][0];
    DBT key = Dbt(r + metadata::kAfileId, 4);
    DBT data = Dbt(r, metadata::kLength);
    Check(db->put(db, nullptr, &key, &data, 0), "rewrite");
  }
  uint64_t WalkMetadata(uint64_t* flag_sum) override {
    std::vector<uint8_t> rec(metadata::kLength);
    DBC* c = Cursor(tables_[kMetadata][0]);
    uint32_t id;
    DBT key = Into(&id, 4);
    DBT data = Into(rec.data(), rec.size());
    uint64_t n = 0;
    int rc;
    while ((rc = c->get(c, &key, &data, DB_NEXT)) == 0) {
      *flag_sum += GetU32(rec.data(), metadata::kCatalogFlag);
      ++n;
    }
    EndCursor(c, rc, "WalkMetadata");
    return n;
  }
  bool LookupByName(const std::string& name, uint8_t* record) override {
    const NameScan scan(name);
    uint8_t seek[NameScan::kField];
    scan.First(seek);
    DBC* c = Cursor(tables_[kMetadata][3]);
    // Key and primary key come back in the library's memory.
    DBT key = Dbt(seek, sizeof seek);
    DBT pkey = Dbt(nullptr, 0);
    DBT data = Part(0, 0);
    int64_t best = -1;
    int rc = c->pget(c, &key, &pkey, &data, DB_SET_RANGE);
    while (rc == 0) {
      const auto* field = static_cast<const uint8_t*>(key.data);
      if (scan.Matches(field)) {
        best = std::max<int64_t>(best, GetU32(static_cast<const uint8_t*>(pkey.data), 0));
        rc = c->pget(c, &key, &pkey, &data, DB_NEXT);
      } else if (scan.NextAfter(field, seek)) {
        key = Dbt(seek, sizeof seek);
        rc = c->pget(c, &key, &pkey, &data, DB_SET_RANGE);
      } else {
        rc = DB_NOTFOUND;
      }
    }
    EndCursor(c, rc, "LookupByName");
    return best >= 0 && ReadMetadata(static_cast<uint32_t>(best), record);
  }
  void AfilesForJob(uint64_t job_id, std::vector<uint32_t>* out) override {
    uint32_t job[2] = {static_cast<uint32_t>(job_id >> 32), static_cast<uint32_t>(job_id)};
    DBC* c = Cursor(tables_[kMetadata][2]);
    DBT key = Dbt(job, 8);
    uint32_t id = 0;
    DBT pkey = Into(&id, 4);
    DBT data = Part(0, 0);
    int rc = c->pget(c, &key, &pkey, &data, DB_SET);
    while (rc == 0) {
      out->push_back(id);
      rc = c->pget(c, &key, &pkey, &data, DB_NEXT_DUP);
    }
    EndCursor(c, rc, "AfilesForJob");
  }
  void JobList(uint32_t app_type, std::vector<uint64_t>* out) override {
    out->clear();
    DBC* c = Cursor(tables_[kMetadata][app_type == 0 ? 0 : 1]);
    uint8_t key_bytes[4] = {};
    std::memcpy(key_bytes, &app_type, 4);
    DBT key = Into(key_bytes, 4);
    key.size = 4;
    DBT data = Part(metadata::kJobIdHigh, 8);
    int rc = c->get(c, &key, &data, app_type == 0 ? DB_FIRST : DB_SET);
    while (rc == 0) {
      uint8_t rec[metadata::kJobIdLow + 4];
      std::memcpy(rec + metadata::kJobIdHigh, data.data, 8);
      out->push_back(JobIdOf(rec));
      rc = c->get(c, &key, &data, app_type == 0 ? DB_NEXT : DB_NEXT_DUP);
    }
    EndCursor(c, rc, "JobList");
    SortDistinct(out);
  }

  // Deletes through the primaries; the associated secondaries follow.
  bool DeleteAfile(uint32_t afile_id, const std::vector<ChunkImage>& chunks) override {
    return DeleteAfileAndItsInfo(afile_id, chunks);
  }
  bool DeleteAfileKeepInfo(uint32_t afile_id, const std::vector<ChunkImage>& chunks) override {
    Del(kMetadata, &afile_id, 4);
    for (const ChunkImage& c : chunks) Del(kChunkMap, c.data() + 4, 16);
    return true;
  }
  bool ReadChunkInfo(const uint8_t key[16], uint8_t* record) override {
    return Get(kChunkInfo, key, 16, record);
  }
  void DeleteChunkInfo(const uint8_t key[16]) override { Del(kChunkInfo, key, 16); }
  // DB->compact with DB_FREE_SPACE gives emptied pages back to the file
  // system, secondaries included.
  void Compact() override {
    for (auto& t : tables_) {
      for (DB* db : t)
        Check(db->compact(db, nullptr, nullptr, nullptr, nullptr, DB_FREE_SPACE, nullptr),
              "compact");
    }
  }

 private:
  void Del(TableId t, const void* k, size_t n) {
    DB* db = tables_[t][0];
    DBT key = Dbt(k, n);
    Check(db->del(db, nullptr, &key, 0), "del");
  }
  void OpenAll(const std::string& dir, u_int32_t create) {
    Check(db_env_create(&env_, 0), "env");
    Check(env_->set_cachesize(env_, static_cast<u_int32_t>(kCacheBytes >> 30),
                              static_cast<u_int32_t>(kCacheBytes & ((1u << 30) - 1)), 1),
          "cache");
    u_int32_t flags = DB_CREATE | DB_INIT_MPOOL;
    if (shared_) {
      Check(env_->set_flags(env_, DB_CDB_ALLDB, 1), "cdb_alldb");
      flags |= DB_INIT_CDB;
    } else {
      flags |= DB_PRIVATE;
    }
    Check(env_->open(env_, dir.c_str(), flags, 0644), "env open");
    for (size_t t = 0; t < kTableCount; ++t) {
      const TableSpec& shape = kTables[t];
      for (size_t k = 0; k < shape.key_count; ++k) {
        DB* db = nullptr;
        Check(db_create(&db, env_, 0), "create");
        tables_[t].push_back(db);
        const std::string file = std::string(shape.name) + "_k" + std::to_string(k + 1) + ".db";
        if (k > 0) {
          db->app_private = const_cast<KeyRange*>(&shape.keys[k]);
          Check(db->set_flags(db, DB_DUP | DB_DUPSORT), "flags");
        }
        Check(db->open(db, nullptr, file.c_str(), nullptr, DB_BTREE, create, 0644), file);
        if (k > 0) {
          DB* primary = tables_[t][0];
          Check(primary->associate(primary, nullptr, db, ExtractKey, 0), "associate");
        }
      }
    }
  }
  void Add(TableId t, const uint8_t* r) {
    DB* db = tables_[t][0];
    const KeyRange& k1 = kTables[t].keys[0];
    DBT key = Dbt(r + k1.offset, k1.length);
    DBT data = Dbt(r, kTables[t].record_length);
    Check(db->put(db, nullptr, &key, &data, DB_NOOVERWRITE), "add");
  }
  bool Get(TableId t, const void* k, size_t n, uint8_t* record) {
    DB* db = tables_[t][0];
    DBT key = Dbt(k, n);
    DBT data = Into(record, kTables[t].record_length);
    const int rc = db->get(db, nullptr, &key, &data, 0);
    if (rc == DB_NOTFOUND) return false;
    Check(rc, "get");
    return true;
  }
  DBC* Cursor(DB* db) {
    DBC* c = nullptr;
    Check(db->cursor(db, nullptr, &c, 0), "cursor");
    return c;
  }
  void EndCursor(DBC* c, int rc, const char* what) {
    c->close(c);
    if (rc != DB_NOTFOUND) Check(rc, what);
  }
  void Check(int rc, const std::string& what) {
    if (rc != 0) throw BackendError("bdb: " + what + ": " + db_strerror(rc));
  }

  const bool shared_;
  DB_ENV* env_ = nullptr;
  std::vector<DB*> tables_[kTableCount];  // primary, then its secondaries
};

}  // namespace

std::unique_ptr<Backend> MakeBdbBackend() { return std::make_unique<BdbBackend>(false); }
std::unique_ptr<Backend> MakeBdbSharedBackend() { return std::make_unique<BdbBackend>(true); }

}  // namespace drbench
