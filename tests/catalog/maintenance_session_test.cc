// MaintenanceSession: a read-only session changes nothing on disk nor in
// the process-wide definitions; each table's open status and the engine's
// text; verify, salvage and compaction on a damaged table, with their
// progress; an add of a stored key stops with the cause; the session and
// CDRDatabase hold the catalogue in turn.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_fixture.h"
#include "drcatalog_maintenance.h"
#include "support/file_bytes.h"

namespace drcatalog::testing {
namespace {

using isam::testing::TempDir;

// What a session must never change in the library's definitions.
std::string Definitions() {
  std::ostringstream out;
  for (const CatalogueTable& t : CatalogueTables()) {
    out << t.name << ' ' << static_cast<const void*>(t.definition->file_name) << ' '
        << t.definition->data_mode << ' ' << t.definition->table_number << '\n';
  }
  return out.str();
}

size_t IndexOf(const MaintenanceSession& s, const char* name) {
  for (size_t i = 0; i < s.tables().size(); ++i) {
    if (std::string(s.tables()[i].table->name) == name) return i;
  }
  ADD_FAILURE() << "no table " << name;
  return 0;
}

struct Findings {
  std::vector<uint64_t> locations;
  static void Add(const isam_finding* f, void* self) {
    static_cast<Findings*>(self)->locations.push_back(f->location);
  }
};

// Every report of one call: done never goes back nor past total, and the
// last one says the work is complete.
struct Reports {
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  static void Add(uint64_t done, uint64_t total, void* self) {
    static_cast<Reports*>(self)->seen.emplace_back(done, total);
  }
  ProgressSink Sink() { return {&Reports::Add, this}; }
  // `work`: the call had slots or records to go through.
  void ExpectComplete(const char* what, bool work = true) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(seen.empty());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_LE(seen[i].first, seen[i].second);
      if (i > 0) {
        EXPECT_GE(seen[i].first, seen[i - 1].first);
      }
    }
    EXPECT_EQ(seen.back().first, seen.back().second);
    if (work) {
      EXPECT_GT(seen.back().second, 0u);
    }
    seen.clear();
  }
};

class MaintenanceSessionTest : public ClosedCatalogTest {
 protected:
  static constexpr uint32_t kChunks = 10'000;

  void SetUp() override {
    ClosedCatalogTest::SetUp();
    CDRDatabase db;
    ASSERT_TRUE(db.Init(base_));
    for (uint32_t i = 0; i < kChunks; ++i) {
      AFileChunkMapRec map = ChunkMap(1, i + 1, i);
      ASSERT_EQ(db.AddChunkMapRecord(&map), 0);
    }
    db.Done();
  }

  void LeaveUnclean() { LeaveUncleanAsAKilledWriter(base_); }

  std::string File(const char* ext) const { return base_ + ext; }
};

TEST_F(MaintenanceSessionTest, ReadOnlyChangesNoByteModeOrTimeAndNoDefinition) {
  LeaveUnclean();
  // Modes a permission pass would change, and a pause long enough for the
  // file system's clock to move, so that a touched ctime shows.
  for (const char* ext : kExtensions) ASSERT_EQ(::chmod(File(ext).c_str(), 0600), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string before = Attributes(base_);
  const std::string definitions = Definitions();
  {
    MaintenanceSession s(base_, TableAccess::kReadOnly);
    ASSERT_TRUE(s.AllOpen());
    EXPECT_EQ(Definitions(), definitions) << "the session opened the process-wide definitions";
    const size_t meta = IndexOf(s, "metadata");
    isam_table_info info{};
    ASSERT_EQ(s.Info(meta, &info), ISAM_OK);
    EXPECT_EQ(info.records, 2u) << "the unclean tail is recovered in memory";
    EXPECT_TRUE(info.read_only);
    Reports reports;
    for (size_t i = 0; i < s.tables().size(); ++i) {
      const char* name = s.tables()[i].table->name;
      EXPECT_EQ(s.Verify(i, nullptr, nullptr, reports.Sink()), ISAM_OK) << name;
      reports.ExpectComplete(name, i == meta || i == IndexOf(s, "chunkmap"));
    }
    AFileMetaDataRec r{};
    ASSERT_EQ(s.First(meta, &r), ISAM_OK);
    EXPECT_EQ(r.afileId, 7u);
    ASSERT_EQ(s.Next(meta, &r), ISAM_OK);
    EXPECT_EQ(r.afileId, 8u);
    EXPECT_EQ(s.Next(meta, &r), ISAM_NO_RECORD);
    const AFileMetaDataRec added = Meta(9);
    EXPECT_EQ(s.Add(meta, &added), ISAM_ACCESS_DENIED);
    EXPECT_EQ(s.Salvage(meta, nullptr, nullptr), ISAM_ACCESS_DENIED);
    EXPECT_EQ(s.Compact(meta), ISAM_ACCESS_DENIED);
    // Out of range, or a null buffer: refused without an engine call.
    EXPECT_EQ(s.Info(s.tables().size(), &info), DR_BAD_ARGUMENT);
    EXPECT_EQ(s.First(static_cast<size_t>(-1), &r), DR_BAD_ARGUMENT);
    EXPECT_EQ(s.Next(meta, nullptr), DR_BAD_ARGUMENT);
    EXPECT_EQ(Attributes(base_), before) << "changed while open";
    EXPECT_TRUE(s.Close().empty());
    // Closed: every call is refused without an engine call.
    EXPECT_EQ(s.Info(meta, &info), DR_BAD_ARGUMENT);
  }
  EXPECT_EQ(Attributes(base_), before) << "changed by the close";
  EXPECT_EQ(Definitions(), definitions);
}

TEST_F(MaintenanceSessionTest, EachTableSaysWhyItDidNotOpen) {
  struct Case {
    const char* what;
    const char* ext;  // the file damaged
    bool remove;      // removed, or both copies of its header damaged
    TableAccess access;
    int status;  // of the chunk info table's open
  } const cases[] = {
      {"index missing, read-only", ".cdx", true, TableAccess::kReadOnly, ISAM_FILE_NOT_FOUND},
      {"data missing, repair", ".cdb", true, TableAccess::kRepair, ISAM_FILE_NOT_FOUND},
      {"data header damaged", ".cdb", false, TableAccess::kReadOnly, ISAM_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string base = dir.File("cat");
    {
      CDRDatabase db;
      ASSERT_TRUE(db.Init());
      ASSERT_TRUE(db.CreateDb(base));
      db.Done();
    }
    if (c.remove) {
      ASSERT_EQ(::unlink((base + c.ext).c_str()), 0);
    } else {
      isam::testing::FlipBytes(base + c.ext, 0, 8192);  // both header copies
    }
    MaintenanceSession s(base, c.access);
    ASSERT_EQ(s.start_status(), ISAM_OK);
    EXPECT_FALSE(s.AllOpen());
    ASSERT_EQ(s.tables().size(), 4u);
    for (const SessionTable& t : s.tables()) {
      if (std::string(t.table->name) != "chunkinfo") {
        EXPECT_EQ(t.open_status, ISAM_OK) << t.table->name;
        EXPECT_EQ(t.open_error, "");
        continue;
      }
      EXPECT_EQ(t.open_status, c.status);
      EXPECT_NE(t.open_error.find(base + c.ext), std::string::npos) << t.open_error;
    }
    // A table that did not open is refused; the others answer.
    isam_table_info info{};
    EXPECT_EQ(s.Info(IndexOf(s, "chunkinfo"), &info), DR_BAD_ARGUMENT);
    EXPECT_EQ(s.Info(IndexOf(s, "oml"), &info), ISAM_OK);
  }
}

TEST_F(MaintenanceSessionTest, VerifyRepairCompactRoundTripOnADamagedTable) {
  isam::testing::FlipBytes(File(".dat"), 8192 + 24 + 20);  // the first chunk map slot
  Reports reports;
  {
    MaintenanceSession s(base_, TableAccess::kReadOnly, "chunkmap");
    ASSERT_EQ(s.tables().size(), 1u);
    ASSERT_EQ(s.tables()[0].open_status, ISAM_OK);
    Findings f;
    EXPECT_EQ(s.Verify(0, &Findings::Add, &f, reports.Sink()), ISAM_CORRUPT);
    // Reports inside the walks, not only at the start and the end.
    EXPECT_GT(reports.seen.size(), 5u);
    reports.ExpectComplete("verify of the damaged table");
    EXPECT_FALSE(f.locations.empty());
  }
  {
    MaintenanceSession s(base_, TableAccess::kRepair, "chunkmap");
    ASSERT_EQ(s.tables()[0].open_status, ISAM_OK) << s.tables()[0].open_error;
    Findings left_out;
    EXPECT_EQ(s.Salvage(0, &Findings::Add, &left_out, reports.Sink()), ISAM_CORRUPT);
    reports.ExpectComplete("salvage");
    EXPECT_EQ(left_out.locations, std::vector<uint64_t>{0});
    isam_table_info info{};
    ASSERT_EQ(s.Info(0, &info), ISAM_OK);
    EXPECT_EQ(info.records, kChunks - 1);
    // The bad slot stays until the compaction drops it.
    EXPECT_EQ(s.Verify(0, nullptr, nullptr), ISAM_CORRUPT);
    EXPECT_EQ(s.Compact(0, reports.Sink()), ISAM_OK) << MaintenanceSession::LastError();
    reports.ExpectComplete("compaction");
    EXPECT_EQ(s.Verify(0, nullptr, nullptr), ISAM_OK);
    EXPECT_TRUE(s.Close().empty());
  }
  MaintenanceSession s(base_, TableAccess::kReadOnly);
  ASSERT_TRUE(s.AllOpen());
  for (size_t i = 0; i < s.tables().size(); ++i) EXPECT_EQ(s.Verify(i, nullptr, nullptr), ISAM_OK);
  AFileChunkMapRec r{};
  const size_t map = IndexOf(s, "chunkmap");
  uint32_t n = 0;
  for (int st = s.First(map, &r); st == ISAM_OK; st = s.Next(map, &r)) {
    ++n;
    EXPECT_NE(r.chunkId, 1u) << "the record of the damaged slot is gone";
  }
  EXPECT_EQ(n, kChunks - 1);
}

TEST_F(MaintenanceSessionTest, AnAddOfAStoredKeyStopsWithTheCauseAndWritesNothing) {
  {
    MaintenanceSession s(base_, TableAccess::kReadWrite, "oml");
    ASSERT_TRUE(s.AllOpen());
    const OMLDataRec first = Oml("tape-1", 1);
    const OMLDataRec again = Oml("tape-1", 2);  // same key, other bytes
    ASSERT_EQ(s.Add(0, &first), ISAM_OK);
    EXPECT_EQ(s.Add(0, &again), ISAM_DUPLICATE_KEY);
    EXPECT_NE(MaintenanceSession::LastError().find("unique key is already present"),
              std::string::npos)
        << MaintenanceSession::LastError();
    EXPECT_TRUE(s.Close().empty());
  }
  MaintenanceSession s(base_, TableAccess::kReadOnly, "oml");
  OMLDataRec r{};
  ASSERT_EQ(s.First(0, &r), ISAM_OK);
  EXPECT_EQ(r.callerBytes32[0], 1) << "the first record's bytes stay";
  EXPECT_EQ(s.Next(0, &r), ISAM_NO_RECORD);
}

TEST_F(MaintenanceSessionTest, SessionAndDatabaseHoldTheCatalogueInTurn) {
  {
    MaintenanceSession s(base_, TableAccess::kReadOnly);
    ASSERT_TRUE(s.AllOpen());
    CDRDatabase db;
    EXPECT_FALSE(db.Init(base_));
    EXPECT_FALSE(CreateCatalogue(dir_.File("other"), nullptr));
    MaintenanceSession second(base_, TableAccess::kReadOnly);
    EXPECT_EQ(second.start_status(), DR_BAD_ARGUMENT);
    EXPECT_TRUE(second.tables().empty());
  }
  CDRDatabase db;
  ASSERT_TRUE(db.Init(base_));
  MaintenanceSession refused(base_, TableAccess::kReadOnly);
  EXPECT_EQ(refused.start_status(), DR_BAD_ARGUMENT);
  isam_table_info info{};
  EXPECT_EQ(OpenTableInfo(&AFileMetaData, &info), ISAM_OK);
  EXPECT_EQ(info.records, 1u);
  db.Done();
  EXPECT_EQ(OpenTableInfo(&AFileMetaData, &info), ISAM_NOT_OPEN);
  // Paths that name no catalogue are refused before any engine call.
  for (const std::string& base : {std::string(), dir_.path() + "/"}) {
    MaintenanceSession s(base, TableAccess::kReadOnly);
    EXPECT_EQ(s.start_status(), DR_BAD_ARGUMENT) << base;
  }
}

}  // namespace
}  // namespace drcatalog::testing
