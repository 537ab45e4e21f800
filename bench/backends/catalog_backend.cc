// Our catalogue library: every phase through CDRDatabase, as the restore
// tool calls it.  The one exception is the exact read on chunk map key 1,
// which the library does not offer: it is the engine's EQLREC on the
// library's own table definition.  Compaction is drcat compact's: the
// catalogue closed, each table compacted through a MaintenanceSession,
// then opened again.
#include <cstring>
#include <list>
#include <memory>

#include "backends/backend.h"
#include "backends/registry.h"
#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "isam.h"

namespace drbench {
namespace {

// Records cross this adapter as raw bytes: memcpy into these structs, or a caller's buffer cast to
// one. The sizes must therefore equal the workload's record lengths, or a copy would run past a
// buffer or leave its tail unset. The two offsets pin fields that the other backends read straight
// from the image.
static_assert(sizeof(AFileChunkMapRec) == chunkmap::kLength);
static_assert(sizeof(ChunkInfoRec) == chunkinfo::kLength);
static_assert(sizeof(AFileMetaDataRec) == metadata::kLength);
static_assert(sizeof(OMLDataRec) == oml::kLength);
static_assert(offsetof(AFileMetaDataRec, jobIdHigh) == metadata::kJobIdHigh);
static_assert(offsetof(AFileMetaDataRec, afileName) == metadata::kName);

// Passes each call to db_ and turns its results into the Backend contract: no record becomes
// false, any other failure throws. Start and Close bracket the use of db_, with open_ recording
// which state holds. The record buffers are members, overwritten by call after call, so nothing
// may rely on their contents between calls. Batches are ignored, and DeleteAfile keeps the base's
// false; afiles are deleted through DeleteAfileKeepInfo, with SweepChunkInfo for the info records
// left behind.
class CatalogBackend final : public Backend {
 public:
  ~CatalogBackend() override { Close(); }

  std::string name() const override { return "drcatalog"; }
  std::string settings() const override {
    return "libdrcatalog (CDRDatabase) on libisam: every add and rewrite handed to the OS before "
           "it returns; data files fsynced at close and at sync points (every second); default "
           "index page cache";
  }

  void Create(const std::string& dir) override { Start(dir, false); }
  void Open(const std::string& dir) override { Start(dir, true); }
  void Close() override {
    // Makes a second Close harmless: the destructor calls it again after an explicit one, and
    // Start has already called Done itself when an open failed.
    if (!open_) return;
    db_.Done();
    open_ = false;
  }
  std::string OpenNote() const override { return note_; }

  void AddChunkMap(const uint8_t* r) override {
    std::memcpy(&chunk_, r, sizeof chunk_);
    Check(db_.AddChunkMapRecord(&chunk_), "AddChunkMapRecord");
  }
  void AddChunkInfo(const uint8_t* r) override {
    std::memcpy(&info_, r, sizeof info_);
    Check(db_.AddChunkData(&info_), "AddChunkData");
  }
  void AddMetadata(const uint8_t* r) override {
    std::memcpy(meta_.get(), r, sizeof *meta_);
    Check(db_.AddAFileMetaData(meta_.get()), "AddAFileMetaData");
  }
  void AddOml(const uint8_t* r) override {
    std::memcpy(&oml_, r, sizeof oml_);
    Check(db_.AddOMLData(&oml_), "AddOMLData");
  }

  bool ReadChunkMap(const uint8_t key[16], uint8_t* record) override {
    // The engine numbers a table's keys upward from its table number, so key 1 is table_number +
    // 1.
    return Found(EQLREC(static_cast<int16_t>(AFileChunkMap.table_number + 1), key, record),
                 "EQLREC");
  }
  void ChunksToRestore(uint32_t afile_id, std::vector<ChunkImage>* out) override {
    std::list<AFileChunkMapRec> chunks;
    const int rc = db_.GetChunksToRestore(afile_id, &chunks);
    // An afile without chunks is not an error: the list is empty and `out` stays as it was.
    // Otherwise the images are appended in the order the library returned them, with no sort here.
    if (rc != ISAM_NO_RECORD) Check(rc, "GetChunksToRestore");
    for (const AFileChunkMapRec& c : chunks) {
      out->emplace_back();
      std::memcpy(out->back().data(), &c, sizeof c);
    }
  }
  bool ReadMetadata(uint32_t afile_id, uint8_t* record) override {
    return Found(db_.GetAFileMetaDataInfo(afile_id, reinterpret_cast<AFileMetaDataRec*>(record)),
                 "GetAFileMetaDataInfo(id)");
  }
  void RewriteMetadata(const uint8_t* r) override {
    std::memcpy(meta_.get(), r, sizeof *meta_);
    Check(db_.UpdateAFileMetaData(meta_.get()), "UpdateAFileMetaData");
  }
  uint64_t WalkMetadata(uint64_t* flag_sum) override {
    bool found = false;
    uint64_t n = 0;
    // The end of the table is signalled through `found`, not through the status, so any non-zero
    // status throws. An empty table returns 0. *flag_sum is added to, never reset.
    Check(db_.GetFirstAFileMetaDataRecord(meta_.get(), found), "GetFirstAFileMetaDataRecord");
    while (found) {
      *flag_sum += meta_->catalogFlag;
      ++n;
      Check(db_.GetNextAFileMetaDataRecord(meta_.get(), found), "GetNextAFileMetaDataRecord");
    }
    return n;
  }
  bool LookupByName(const std::string& name, uint8_t* record) override {
    // `name` arrives padded with NULs to 256 bytes. Building the copy from c_str() stops at the
    // first NUL, so "a.txt" and its 251 padding bytes become a five-character string. The copy
    // also provides the writable buffer passed below.
    std::string arg(name.c_str());
    return Found(db_.GetAFileMetaDataInfo(arg.data(), reinterpret_cast<AFileMetaDataRec*>(record)),
                 "GetAFileMetaDataInfo(name)");
  }
  void AfilesForJob(uint64_t job_id, std::vector<uint32_t>* out) override {
    std::list<uint32_t> ids;
    // This call reports success as a bool, so the exception has no status code to show.
    if (!db_.GetAFilesForJob(ids, job_id)) throw BackendError("drcatalog: GetAFilesForJob failed");
    out->insert(out->end(), ids.begin(), ids.end());
  }
  void JobList(uint32_t app_type, std::vector<uint64_t>* out) override {
    const std::list<uint64_t> jobs = db_.GetJobList(app_type);
    // Replaces the old contents, as the contract asks; the library's order is kept as it is.
    out->assign(jobs.begin(), jobs.end());
  }

  // The library's DeleteAFile: catalogFlag cleared, the chunk map and the
  // metadata record deleted; the chunks' own info records stay for
  // PruneChunkInfo.
  bool DeleteAfileKeepInfo(uint32_t afile_id, const std::vector<ChunkImage>& /*chunks*/) override {
    Check(db_.DeleteAFile(afile_id), "DeleteAFile");
    return true;
  }
  bool SweepChunkInfo(uint64_t* deleted) override {
    Check(db_.PruneChunkInfo(deleted), "PruneChunkInfo");
    // Returning true tells the season the sweep was done, so it need not fall back on
    // DeleteChunkInfo, which this class does not override and which would throw.
    return true;
  }
  bool ReadChunkInfo(const uint8_t key[16], uint8_t* record) override {
    // The key holds chunkGroupId at byte 0, chunkId at 4, a zero word at 8 and chunkSeq at 12. The
    // library takes chunkId before chunkGroupId, hence offset 4 ahead of offset 0.
    const int rc = db_.GetChunkData(&info_, GetU32(key, 4), GetU32(key, 0), 0, GetU32(key, 12));
    if (!Found(rc, "GetChunkData")) return false;
    // Copied only after a hit, so the caller's buffer is untouched when there is no record.
    std::memcpy(record, &info_, sizeof info_);
    return true;
  }
  bool CacheBytes(uint64_t* bytes) const override {
    isam_memory_info m{};
    // A failed query means "cannot tell" and returns false instead of throwing.
    if (isam_get_memory_info(&m) != ISAM_OK) return false;
    *bytes = m.cache_bytes;
    return true;
  }
  bool Backup(const std::string& dir) override {
    // Uses the same base name as Start, so the copy has the layout Open expects in `dir`.
    Check(db_.BackupTo(dir + "/catalog"), "BackupTo");
    return true;
  }
  void Compact() override {
    Close();
    {
      // The inner block ends the session's life before Open runs below, so the session and db_
      // never hold the tables together. If a step throws, the catalogue stays closed with open_
      // false.
      drcatalog::MaintenanceSession session(dir_ + "/catalog", drcatalog::TableAccess::kReadWrite);
      Check(session.start_status(), "MaintenanceSession");
      if (!session.AllOpen()) throw BackendError("drcatalog: a table did not open to compact");
      for (size_t i = 0; i < session.tables().size(); ++i) Check(session.Compact(i), "Compact");
      // Closing yields one status per entry; each is checked so that a failure at this late point
      // is not lost.
      for (const auto& f : session.Close()) Check(f.status, "close after Compact");
    }
    // Goes through Start again, so OpenNote now describes this reopening and not the earlier one.
    Open(dir_);
  }

 private:
  void Start(const std::string& dir, bool open) {
    dir_ = dir;
    if (!db_.Init()) throw BackendError("drcatalog: Init failed");
    const std::string base = dir + "/catalog";
    if (!(open ? db_.OpenDb(base) : db_.CreateDb(base))) {
      // Init has succeeded but open_ is still false, so Close would skip the shutdown; Done has to
      // be called here before throwing.
      db_.Done();
      throw BackendError(std::string("drcatalog: ") + (open ? "OpenDb" : "CreateDb") + " failed");
    }
    open_ = true;
    note_.clear();
    const struct {
      const ifil* table;
      const char* name;
    } tables[] = {{&AFileChunkMap, "chunk map"},
                  {&Chunks, "chunk info"},
                  {&AFileMetaData, "metadata"},
                  {&OMLData, "OML"}};
    for (const auto& t : tables) {
      isam_table_info info{};
      // The note is informative only, so a table whose query fails is left out. When both flags
      // are set, the rebuild is the one named. A recovered chunk map and a rebuilt metadata index
      // give "chunk map: recovered, metadata: index rebuilt".
      if (isam_get_table_info(t.table->table_number, &info) == ISAM_OK &&
          (info.recovered || info.index_rebuilt)) {
        if (!note_.empty()) note_ += ", ";
        note_ += std::string(t.name) + (info.index_rebuilt ? ": index rebuilt" : ": recovered");
      }
    }
  }
  static bool Found(int rc, const char* what) {
    if (rc == ISAM_NO_RECORD) return false;
    Check(rc, what);
    return true;
  }
  static void Check(int rc, const char* what) {
    if (rc != 0) {
      throw BackendError(std::string("drcatalog: ") + what + ": " + std::to_string(rc) + " " +
                         isam_status_text(rc));
    }
  }

  CDRDatabase db_;
  // Kept so that Compact can reopen the same catalogue.
  std::string dir_;
  bool open_ = false;
  std::string note_;
  // Buffers of the record types: the library takes non-const pointers.
  AFileChunkMapRec chunk_{};
  ChunkInfoRec info_{};
  OMLDataRec oml_{};
  std::unique_ptr<AFileMetaDataRec> meta_ = std::make_unique<AFileMetaDataRec>();
};

}  // namespace

std::unique_ptr<Backend> MakeCatalogBackend() { return std::make_unique<CatalogBackend>(); }

}  // namespace drbench
