// kill -9 through the catalogue library: the child opens the catalogue
// with CDRDatabase::OpenDb and writes with AddData and UpdateData (and
// deletes with the engine's DELREC); after every kill the parent reopens
// it with OpenDb, runs the full check of every table, and walks every
// table and looks up every afile through the library's own operations.
// A second harness kills a child that adds and deletes whole afiles with
// DeleteAFile, and checks that no afile is ever reported catalogued with
// a chunk missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <vector>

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

// ---- Afiles deleted under kill -9 ----------------------------------------

// Afile A has ChunksOf(A) chunks in group 1 + A % 3, chunk ids 4A + k (so
// neighbouring afiles of a group share chunk ids), added in a shuffled
// order of their sequence numbers, each chunk with an info record of its
// own, and an info record of the afile; its metadata record comes last,
// marked catalogued.
uint32_t ChunksOf(uint32_t afile) { return 8 + afile % 24; }

void AddCompleteAFile(CDRDatabase& db, uint32_t afile, Rng& rng) {
  const uint32_t n = ChunksOf(afile);
  std::vector<uint32_t> seqs(n);
  for (uint32_t i = 0; i < n; ++i) seqs[i] = i + 1;
  for (uint32_t i = n; i > 1; --i) std::swap(seqs[i - 1], seqs[rng.Below(i)]);
  for (uint32_t seq : seqs) {
    AFileChunkMapRec c{};
    c.afileId = afile;
    c.chunkGroupId = 1 + afile % 3;
    c.chunkId = 4 * afile + seq;
    c.chunkSeq = seq;
    if (db.AddChunkMapRecord(&c) != 0) _exit(3);
    ChunkInfoRec info{};
    info.chunkGroupId = c.chunkGroupId;
    info.chunkId = c.chunkId;
    std::snprintf(info.nameText, sizeof info.nameText, "chunk %u", c.chunkId);
    const int st = db.AddChunkData(&info);  // shared: the neighbour may have added it
    if (st != 0 && st != ISAM_DUPLICATE_KEY) _exit(4);
  }
  ChunkInfoRec own{};
  own.afileId = afile;
  own.chunkSeq = 1;
  if (db.AddChunkData(&own) != 0) _exit(5);
  AFileMetaDataRec meta{};
  meta.afileId = afile;
  meta.catalogFlag = 1;
  if (db.AddAFileMetaData(&meta) != 0) _exit(6);
}

// Whether the library calls the afile catalogued while any of it is
// missing: a chunk map record, its chunk's info, or its own info record.
bool CataloguedButIncomplete(CDRDatabase& db, uint32_t afile) {
  if (!db.isAFileCatalogged(afile)) return false;
  std::list<AFileChunkMapRec> chunks;
  if (db.GetChunksToRestore(afile, &chunks) != 0 || chunks.size() != ChunksOf(afile)) return true;
  ChunkInfoRec info;
  for (const AFileChunkMapRec& c : chunks) {
    if (db.GetChunkData(&info, c.chunkId, c.chunkGroupId, afile, c.chunkSeq) != 0) return true;
  }
  return db.GetChunkData(&info, 0, 0, afile, 1) != 0;
}

TEST(CatalogKillNineTest, NoAFileIsCataloguedWithAChunkMissingAfterAKill) {
  isam::testing::TempDir dir;
  const std::string base = dir.File("cat");
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base));
    db.Done();
  }
  const uint64_t kills = CountFromEnv("RELIABILITY_KILLS", 40);
  Rng rng(CountFromEnv("RELIABILITY_SEED", 20261218) + 7);
  uint32_t next = 1;  // the next afile id to add
  uint64_t cut_short = 0, complete_with_missing = 0, afiles_checked = 0;
  for (uint64_t k = 0; k < kills; ++k) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint64_t child_seed = rng.Next();
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      // Adds afiles and deletes them again five behind, telling the parent
      // the afile it is about to delete (0 once done with it).
      close(fds[0]);
      Rng crng(child_seed);
      CDRDatabase db;
      if (!db.Init() || !db.OpenDb(base)) _exit(2);
      for (uint32_t a = next;; ++a) {
        AddCompleteAFile(db, a, crng);
        if (a < next + 5) continue;
        const uint32_t victim = a - 5;
        if (write(fds[1], &victim, sizeof victim) != sizeof victim) _exit(7);
        if (db.DeleteAFile(victim) != 0) _exit(8);
        const uint32_t done = 0;
        if (write(fds[1], &done, sizeof done) != sizeof done) _exit(7);
      }
    }
    close(fds[1]);
    // The kill comes at a random moment once the child deletes (its start
    // takes long under the sanitizers).
    uint32_t message = 0, deleting = 0;
    if (read(fds[0], &message, sizeof message) == sizeof message) deleting = message;
    usleep(rng.Below(20000));
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFSIGNALED(wstatus))
        << "the child failed on its own: exit " << WEXITSTATUS(wstatus);
    while (read(fds[0], &message, sizeof message) == sizeof message) deleting = message;
    close(fds[0]);

    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.OpenDb(base));
    auto meta = std::make_unique<AFileMetaDataRec>();
    std::vector<uint32_t> ids;
    bool found = false;
    for (int st = db.GetFirstAFileMetaDataRecord(meta.get(), found); st == 0 && found;
         st = db.GetNextAFileMetaDataRecord(meta.get(), found))
      ids.push_back(meta->afileId);
    // The chunk map alone may name an afile too: one cut short in its add
    // (metadata comes last) or in its delete (metadata goes last).
    uint32_t highest = 0;
    AFileChunkMapRec c;
    for (int st = db.GetFirstDBRecord(&AFileChunkMap, &c, found); st == 0 && found;
         st = db.GetNextDBRecord(&AFileChunkMap, &c, found))
      highest = std::max(highest, c.afileId);
    for (uint32_t id : ids) highest = std::max(highest, id);
    for (uint32_t id = 1; id <= highest; ++id) {
      ++afiles_checked;
      if (CataloguedButIncomplete(db, id)) {
        ++complete_with_missing;
        ADD_FAILURE() << "after kill " << k << ": afile " << id
                      << " is catalogued with records missing";
      }
    }
    if (deleting != 0) {
      // The kill came between the message and the end of the delete: the
      // afile is whole (the delete had not begun; checked above) or
      // visibly incomplete, and deleting it again finishes the job.
      const bool whole = db.isAFileCatalogged(deleting);
      const int st = db.DeleteAFile(deleting);
      EXPECT_TRUE(st == 0 || st == ISAM_NO_RECORD) << st;
      cut_short += !whole && st == 0 ? 1 : 0;  // begun, not done: finished now
      std::list<AFileChunkMapRec> left;
      EXPECT_EQ(db.GetChunksToRestore(deleting, &left), ISAM_NO_RECORD);
      EXPECT_EQ(db.GetAFileMetaDataInfo(deleting, meta.get()), ISAM_NO_RECORD);
    }
    next = highest + 1;
    db.Done();
  }
  std::printf(
      "kill9-afile-deletes: kills %llu, deletes cut short and finished by a second delete %llu, "
      "afiles checked %llu, catalogued with records missing %llu\n",
      static_cast<unsigned long long>(kills), static_cast<unsigned long long>(cut_short),
      static_cast<unsigned long long>(afiles_checked),
      static_cast<unsigned long long>(complete_with_missing));
  EXPECT_EQ(complete_with_missing, 0u);
  EXPECT_GT(cut_short, 0u) << "no kill landed in a delete";
}

}  // namespace
}  // namespace reliability
