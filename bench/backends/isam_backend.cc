// Our engine alone: the catalogue's tables through isam.h, each query done
// with the engine calls the catalogue library makes for it (set walks for
// restore order and job lists, the name lookup's walk to the end of key 4).

#include <cstring>
#include <memory>

#include "backends/backend.h"
#include "backends/isam_tables.h"
#include "backends/name_scan.h"
#include "backends/registry.h"
#include "drcatalog_maintenance.h"
#include "isam.h"

namespace drbench {
namespace {

// Runs each query as a seek followed by steps along one index, with Found ending the loop at
// ISAM_NO_RECORD and throwing on any other error. Table and Key turn an IsamTable into the
// engine's numbers. The engine remembers a current record per table, and RWTREC and DELREC act on
// it without being given a key, so the read that selects the record must come immediately before
// them. OpenAll starts the engine before the tables, and Close undoes this in reverse.
class IsamBackend final : public Backend {
 public:
  ~IsamBackend() override { Close(); }

  std::string name() const override { return "isam"; }
  std::string settings() const override {
    return "libisam through isam.h: every add and rewrite handed to the OS before it returns; "
           "data files fsynced at close and at sync points (every second); "
           "default index page cache";
  }

  void Create(const std::string& dir) override { OpenAll(dir, true); }
  void Open(const std::string& dir) override { OpenAll(dir, false); }
  void Close() override {
    if (!open_) return;
    // Every table is closed before CLISAM shuts the engine down.
    for (const auto& t : kIsamTables) Check(CLIFIL(t.definition), "CLIFIL");
    Check(CLISAM(), "CLISAM");
    open_ = false;
  }
  std::string OpenNote() const override { return note_; }

  void AddChunkMap(const uint8_t* r) override { Add(kIsamChunkMap, r); }
  void AddChunkInfo(const uint8_t* r) override { Add(kIsamChunkInfo, r); }
  void AddMetadata(const uint8_t* r) override { Add(kIsamMetadata, r); }
  void AddOml(const uint8_t* r) override { Add(kIsamOml, r); }

  bool ReadChunkMap(const uint8_t key[16], uint8_t* record) override {
    return Found(EQLREC(Key(kIsamChunkMap, 1), key, record), "EQLREC");
  }
  void ChunksToRestore(uint32_t afile_id, std::vector<ChunkImage>* out) override {
    const size_t from = out->size();
    // Only the first four bytes, the afileId, are significant: the length 4 given to FRSSET makes
    // the set all records whose key 2 begins with them.
    uint8_t key[8] = {};
    std::memcpy(key, &afile_id, 4);
    const int16_t k2 = Key(kIsamChunkMap, 2);
    ChunkImage rec;
    // FRSSET fixes the set and NXTSET steps through it on the same key number. An afile without
    // chunks ends the loop at its first test.
    for (int rc = FRSSET(k2, key, rec.data(), 4); Found(rc, "FRSSET/NXTSET");
         rc = NXTSET(k2, rec.data())) {
      out->push_back(rec);
    }
    // Sorts only what this call appended; images already in `out` keep their places.
    SortRestoreOrder(out, from);
  }
  bool ReadMetadata(uint32_t afile_id, uint8_t* record) override {
    return Found(EQLREC(Key(kIsamMetadata, 1), &afile_id, record), "EQLREC");
  }
  void RewriteMetadata(const uint8_t* r) override {
    // No key is passed: the table's current record is overwritten, which is the one ReadMetadata
    // has just read. Another metadata read in between would redirect the rewrite.
    Check(RWTREC(Table(kIsamMetadata), r), "RWTREC");
  }
  uint64_t WalkMetadata(uint64_t* flag_sum) override {
    std::vector<uint8_t> rec(metadata::kLength);
    const int16_t k1 = Key(kIsamMetadata, 1);
    uint64_t n = 0;
    for (int rc = FRSREC(k1, rec.data()); Found(rc, "FRSREC/NXTREC"); rc = NXTREC(k1, rec.data())) {
      *flag_sum += GetU32(rec.data(), metadata::kCatalogFlag);
      ++n;
    }
    return n;
  }
  bool LookupByName(const std::string& name, uint8_t* record) override {
    const NameScan scan(name);
    // Key 4 is the name plus four bytes that tell duplicates apart. With those at zero, a seek
    // lands on the first duplicate of a name and cannot skip any.
    uint8_t key[NameScan::kField + 4] = {};  // the duplicate suffix stays zero
    scan.First(key);
    std::vector<uint8_t> scratch(metadata::kLength);
    const int16_t k4 = Key(kIsamMetadata, 4);
    bool found = false;
    bool more = Found(GTEREC(k4, key, scratch.data()), "GTEREC");
    // Spellings that differ in case are not neighbours in the index: "AC" sorts between "AB" and
    // "ab". A match therefore steps to the next record, a mismatch seeks to the next possible
    // spelling, and the walk stops when none is left.
    while (more) {
      const uint8_t* field = scratch.data() + metadata::kName;
      if (scan.Matches(field)) {
        // `found` is tested first because `record` holds nothing meaningful before the first
        // match. The highest afileId may sit under any spelling, so the scan goes on after a hit:
        // ids 7, 12, 9 leave 12 in `record`.
        if (!found ||
            GetU32(record, metadata::kAfileId) < GetU32(scratch.data(), metadata::kAfileId)) {
          std::memcpy(record, scratch.data(), metadata::kLength);
          found = true;
        }
        more = Found(NXTREC(k4, scratch.data()), "NXTREC");
      } else if (scan.NextAfter(field, key)) {
        more = Found(GTEREC(k4, key, scratch.data()), "GTEREC");
      } else {
        more = false;
      }
    }
    return found;
  }
  void AfilesForJob(uint64_t job_id, std::vector<uint32_t>* out) override {
    uint8_t key[12] = {};
    // The key stores the high word before the low one, so job 0x0000000100000002 is written as the
    // words 1 and 2. The set length of 8 covers both and leaves the last four bytes out of the
    // comparison.
    PutU32(key, 0, static_cast<uint32_t>(job_id >> 32));
    PutU32(key, 4, static_cast<uint32_t>(job_id));
    std::vector<uint8_t> rec(metadata::kLength);
    const int16_t k3 = Key(kIsamMetadata, 3);
    for (int rc = FRSSET(k3, key, rec.data(), 8); Found(rc, "FRSSET/NXTSET");
         rc = NXTSET(k3, rec.data())) {
      out->push_back(GetU32(rec.data(), metadata::kAfileId));
    }
  }
  void JobList(uint32_t app_type, std::vector<uint64_t>* out) override {
    out->clear();
    std::vector<uint8_t> rec(metadata::kLength);
    if (app_type == 0) {
      // No index is limited to job ids, so every metadata record is read and gives one id, repeats
      // included.
      const int16_t k1 = Key(kIsamMetadata, 1);
      for (int rc = FRSREC(k1, rec.data()); Found(rc, "FRSREC/NXTREC");
           rc = NXTREC(k1, rec.data())) {
        out->push_back(JobIdOf(rec.data()));
      }
    } else {
      uint8_t key[8] = {};
      std::memcpy(key, &app_type, 4);
      // Key 2 begins with the application type, so a four-byte set holds just that type's records.
      const int16_t k2 = Key(kIsamMetadata, 2);
      for (int rc = FRSSET(k2, key, rec.data(), 4); Found(rc, "FRSSET/NXTSET");
           rc = NXTSET(k2, rec.data())) {
        out->push_back(JobIdOf(rec.data()));
      }
    }
    // Both branches collect one id per record; jobs 9, 4, 9 become 4, 9.
    SortDistinct(out);
  }

  bool DeleteAfile(uint32_t afile_id, const std::vector<ChunkImage>& chunks) override {
    // One scratch buffer serves the reads from all three tables, so metadata::kLength must not be
    // less than the other two record lengths.
    std::vector<uint8_t> rec(metadata::kLength);
    Delete(kIsamMetadata, &afile_id, rec.data());
    for (const ChunkImage& c : chunks) {
      // Key 1 of the chunk map is the 16 bytes starting at offset 4 of the image, so it can be
      // passed in place.
      Delete(kIsamChunkMap, c.data() + 4, rec.data());
      uint8_t key[16];
      ChunkInfoKeyOf(c, key);
      Delete(kIsamChunkInfo, key, rec.data());
    }
    return true;
  }
  void Compact() override {
    // Works on the open tables, with no closing and reopening.
    for (const auto& t : kIsamTables) Check(isam_compact(t.definition->table_number), "compact");
  }

 private:
  // Reads the record of key 1 value `key` and deletes it.
  void Delete(IsamTable t, const void* key, uint8_t* scratch) {
    if (!Found(EQLREC(Key(t, 1), key, scratch), "EQLREC"))
      throw BackendError("no record to delete");
    // Deletes the record that the EQLREC above made current; the image in `scratch` plays no part.
    Check(DELREC(Table(t)), "DELREC");
  }

  void OpenAll(const std::string& dir, bool create) {
    base_ = dir + "/catalog";
    Check(drcatalog::StartEngine(), "INTISAMX");
    note_.clear();
    for (const auto& t : kIsamTables) {
      // The definition receives a pointer into base_, not a copy. base_ is a member for that
      // reason, and must not change while the definition is in use.
      t.definition->file_name = base_.data();
      const int rc = create ? CREIFILX(t.definition, t.data_ext, t.index_ext, 0, nullptr, nullptr)
                            : OPNIFILX(t.definition, t.data_ext, t.index_ext, nullptr);
      Check(rc, create ? "CREIFILX" : "OPNIFILX");
      isam_table_info info{};
      if (isam_get_table_info(t.definition->table_number, &info) == ISAM_OK &&
          (info.recovered || info.index_rebuilt)) {
        if (!note_.empty()) note_ += ", ";
        // Drops the first character of the extension, so ".dat" would be reported as "dat".
        note_ +=
            std::string(t.data_ext + 1) + (info.index_rebuilt ? ": index rebuilt" : ": recovered");
      }
    }
    // As the library does once its four tables are open: a crash's
    // recovery of the group runs here, and counts in the open's time.
    if (!create) Check(isam_recover(), "isam_recover");
    open_ = true;
  }
  static int16_t Table(IsamTable t) { return kIsamTables[t].definition->table_number; }
  // With table number 20, key 3 is 23. The sum is an int, hence the cast back to the engine's
  // 16-bit type.
  static int16_t Key(IsamTable t, int k) { return static_cast<int16_t>(Table(t) + k); }
  void Add(IsamTable t, const uint8_t* r) { Check(ADDREC(Table(t), r), "ADDREC"); }
  // True for a record, false at 101, throws for anything else.
  static bool Found(int rc, const char* what) {
    if (rc == ISAM_NO_RECORD) return false;
    Check(rc, what);
    return true;
  }
  static void Check(int rc, const char* what) {
    if (rc != ISAM_OK) {
      throw BackendError(std::string("isam: ") + what + ": " + std::to_string(rc) + " " +
                         isam_status_text(rc));
    }
  }

  std::string base_;
  std::string note_;
  bool open_ = false;
};

}  // namespace

std::unique_ptr<Backend> MakeIsamBackend() { return std::make_unique<IsamBackend>(); }

}  // namespace drbench
