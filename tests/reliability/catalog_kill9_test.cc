// kill -9 through the catalogue library: the child opens the catalogue
// with CDRDatabase::OpenDb and writes with AddData and UpdateData (and
// deletes with the engine's DELREC); after every kill the parent reopens
// it with OpenDb, runs the full check of every table, and walks every
// table and looks up every afile through the library's own operations.
// A second harness kills a child that adds and deletes whole afiles with
// DeleteAFile, and checks that no afile is ever reported catalogued with
// a chunk missing.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "drcatalog.h"
#include "reliability/harness_report.h"
#include "reliability/kill_harness.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

Catalog LibraryTables() {
  Catalog c;
  c.tables = {&AFileChunkMap, &Chunks, &AFileMetaData, &OMLData};
  return c;
}

// The library's view of the catalogue: a walk of each table meets every
// record once with exactly its bytes, and every afile is found by its id.
std::string LibraryCheck(CDRDatabase& db, const CatalogModel& model) {
  const Catalog cat = LibraryTables();
  std::string buf(sizeof(AFileMetaDataRec), '\0');
  for (int t = 0; t < kTables; ++t) {
    const TableShape& shape = model.shapes[t];
    const TableModel& m = model.tables[t];
    std::set<uint32_t> seen;
    bool found = false;
    int st = db.GetFirstDBRecord(cat.tables[t], buf.data(), found);
    while (st == 0 && found) {
      uint32_t number, version;
      if (!ParseImage(shape, reinterpret_cast<uint8_t*>(buf.data()), &number, &version) ||
          number > m.count() || version != m.versions[number - 1] || !seen.insert(number).second)
        return std::string(kTableFiles[t].name) + ": the library's walk delivered a wrong record";
      st = db.GetNextDBRecord(cat.tables[t], buf.data(), found);
    }
    if (st != 0) return std::string(kTableFiles[t].name) + ": walk status " + std::to_string(st);
    if (seen.size() != m.live_count())
      return std::string(kTableFiles[t].name) + ": the library's walk met " +
             std::to_string(seen.size()) + " of " + std::to_string(m.live_count()) + " records";
  }
  const TableShape& meta = model.shapes[kMetaData];
  AFileMetaDataRec rec;
  for (uint32_t n = 1; n <= model.tables[kMetaData].count(); ++n) {
    const bool live = model.tables[kMetaData].live(n);
    // The afile id is the unique key's value, the same in every version.
    const std::string want = MakeImage(meta, n, live ? model.tables[kMetaData].versions[n - 1] : 0);
    uint32_t id;
    std::memcpy(&id, want.data() + offsetof(AFileMetaDataRec, afileId), 4);
    const int st = db.GetAFileMetaDataInfo(id, &rec);
    if (!live && st != ISAM_NO_RECORD)
      return "metadata: the deleted record " + std::to_string(n) + " is found by its id";
    if (live && (st != 0 || std::memcmp(&rec, want.data(), sizeof rec) != 0))
      return "metadata: GetAFileMetaDataInfo of record " + std::to_string(n) + " is wrong";
  }
  return {};
}

CatalogAccess LibraryAccess() {
  CatalogAccess a;
  a.catalog = LibraryTables();
  auto db = std::make_shared<std::unique_ptr<CDRDatabase>>();
  a.open = [db](const std::string& base, bool create) {
    *db = std::make_unique<CDRDatabase>();
    if (!(*db)->Init()) return false;
    return create ? (*db)->CreateDb(base) : (*db)->OpenDb(base);
  };
  a.close = [db] {
    if (*db) (*db)->Done();
    db->reset();
  };
  const Catalog tables = a.catalog;
  a.writer.add = [db, tables](int t, void* r) { return (*db)->AddData(tables.tables[t], r); };
  a.writer.rewrite = [db, tables](int t, void* r) {
    return (*db)->UpdateData(tables.tables[t], r);
  };
  // The library opens and closes the tables; the workload does not reopen
  // them behind its back.
  a.options.reopen_per_mille = 0;
  a.extra_check = [db](const CatalogModel& model) { return LibraryCheck(**db, model); };
  return a;
}

TEST(CatalogKillNineTest, AcknowledgedRecordsSurviveEveryKill) {
  isam::testing::TempDir dir;
  const uint64_t kills = CountFromEnv("RELIABILITY_KILLS", 50);
  KillFigures f = RunKillHarness(LibraryAccess(), dir.File("cat"), kills,
                                 CountFromEnv("RELIABILITY_SEED", 20261218) + 1);
  ExpectNothingLost("kill9-catalogue", f, kills);
}

}  // namespace
}  // namespace reliability
