// Every operation on an object without an open catalogue: a new object, and
// one that has run Done since its open.  Nothing crashes and nothing
// reaches the engine: DR_BAD_ARGUMENT, false, or an empty list.
#include <cstring>
#include <functional>
#include <string>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

// Runs one table of calls, each paired with the result it must give while no catalogue is open,
// against a CDRDatabase in three states: newly constructed, after Done, and after a further Init
// that opens nothing. Each entry boils its operation down to one int, so that statuses, bools and
// list sizes go through the same comparison. Where a call also has an output to check, the lambda
// folds that check in and returns -1 in place of the status if the output is wrong.
struct Call {
  const char* what;
  std::function<int(CDRDatabase&)> run;
  int expected;
};

// The records and the name are static because the lambdas use them without a capture and run after
// this function has returned. All entries and all rounds share them, so no expected result may
// depend on what an earlier call left in them.
std::vector<Call> Calls() {
  static AFileMetaDataRec meta;
  static AFileChunkMapRec chunk;
  static ChunkInfoRec info;
  static OMLDataRec oml;
  static char name[] = "name";
  // An expected 0 has two meanings here. For a bool or a list size it is false or empty; for the
  // three entries that pass a null record it is the status itself, so null is answered with 0 even
  // when there is no catalogue.
  return {
      {"AddAFileMetaData", [](CDRDatabase& d) { return d.AddAFileMetaData(&meta); },
       DR_BAD_ARGUMENT},
      {"AddAFileMetaData null", [](CDRDatabase& d) { return d.AddAFileMetaData(nullptr); }, 0},
      {"UpdateAFileMetaData", [](CDRDatabase& d) { return d.UpdateAFileMetaData(&meta); },
       DR_BAD_ARGUMENT},
      {"by id", [](CDRDatabase& d) { return d.GetAFileMetaDataInfo(1u, &meta); }, DR_BAD_ARGUMENT},
      {"by name", [](CDRDatabase& d) { return d.GetAFileMetaDataInfo(name, &meta); },
       DR_BAD_ARGUMENT},
      {"by job and name", [](CDRDatabase& d) { return d.GetAFileMetaDataInfo(name, 0, 1, &meta); },
       DR_BAD_ARGUMENT},
      {"first",
       [](CDRDatabase& d) {
         // Starts as true so that the call has to clear it: a flag left alone turns the result
         // into -1.
         bool found = true;
         const int st = d.GetFirstAFileMetaDataRecord(&meta, found);
         return found ? -1 : st;
       },
       DR_BAD_ARGUMENT},
      {"next",
       [](CDRDatabase& d) {
         bool found = true;
         const int st = d.GetNextAFileMetaDataRecord(&meta, found);
         return found ? -1 : st;
       },
       DR_BAD_ARGUMENT},
      {"next null",
       [](CDRDatabase& d) {
         // The status is 0 here, so the cleared flag is all that tells the caller no record was
         // delivered.
         bool found = true;
         const int st = d.GetNextAFileMetaDataRecord(nullptr, found);
         return found ? -1 : st;
       },
       0},
      {"afiles of a type",
       [](CDRDatabase& d) {
         std::vector<uint32_t> ids;
         return d.GetAFilesForAppType(ids, 1);
       },
       DR_BAD_ARGUMENT},
      {"afiles by name prefix",
       [](CDRDatabase& d) {
         std::vector<uint32_t> ids;
         return d.GetAFilesByNamePrefix("a", ids);
       },
       DR_BAD_ARGUMENT},
      {"afiles of a job",
       [](CDRDatabase& d) {
         std::list<uint32_t> ids;
         return d.GetAFilesForJob(ids, 1) ? 1 : 0;
       },
       0},
      {"job list of a type", [](CDRDatabase& d) { return int(d.GetJobList(3u).size()); }, 0},
      {"job list of all", [](CDRDatabase& d) { return int(d.GetJobList(0u).size()); }, 0},
      {"job list of types",
       [](CDRDatabase& d) {
         return int(d.GetJobList(std::list<uint32_t>{1, 2}).size());
       },
       0},
      {"AddChunkMapRecord", [](CDRDatabase& d) { return d.AddChunkMapRecord(&chunk); },
       DR_BAD_ARGUMENT},
      {"GetChunksToRestore",
       [](CDRDatabase& d) {
         std::list<AFileChunkMapRec> chunks;
         return d.GetChunksToRestore(1, &chunks);
       },
       DR_BAD_ARGUMENT},
      {"isAFileCatalogged", [](CDRDatabase& d) { return int(d.isAFileCatalogged(1)); }, 0},
      {"AddChunkData", [](CDRDatabase& d) { return d.AddChunkData(&info); }, DR_BAD_ARGUMENT},
      {"GetChunkData", [](CDRDatabase& d) { return d.GetChunkData(&info, 1, 1, 0, 1); },
       DR_BAD_ARGUMENT},
      {"GetChunkInfoToDisplay",
       [](CDRDatabase& d) {
         // The output must stay untouched on refusal. Filling it with 0x22 makes the four bytes of
         // detailValue read as 0x22222222, so a call that cleared either checked field would give
         // -1.
         DrChunkDisplayInfo out;
         std::memset(&out, 0x22, sizeof out);
         const int st = d.GetChunkInfoToDisplay(1, out);
         return out.nameText[0] == 0x22 && out.detailValue == 0x22222222u ? st : -1;
       },
       DR_BAD_ARGUMENT},
      {"AddOMLData", [](CDRDatabase& d) { return d.AddOMLData(&oml); }, DR_BAD_ARGUMENT},
      {"AddOMLData null", [](CDRDatabase& d) { return d.AddOMLData(nullptr); }, 0},
      {"GetOMLDataInfo", [](CDRDatabase& d) { return d.GetOMLDataInfo(name, &oml); },
       DR_BAD_ARGUMENT},
      {"DeleteAFile", [](CDRDatabase& d) { return d.DeleteAFile(1); }, DR_BAD_ARGUMENT},
      {"DeleteJob",
       [](CDRDatabase& d) {
         // The count starts at 7, so a 0 afterwards proves that the refused call wrote it.
         uint32_t n = 7;
         const int st = d.DeleteJob(1, &n);
         return n == 0 ? st : -1;
       },
       DR_BAD_ARGUMENT},
      {"PruneChunkInfo",
       [](CDRDatabase& d) {
         uint64_t n = 7;
         const int st = d.PruneChunkInfo(&n);
         return n == 0 ? st : -1;
       },
       DR_BAD_ARGUMENT},
  };
}

// Done at the end is part of the test: it must also be harmless on an object that never ran Init.
TEST(NotOpenTest, EveryOperationOfANewObject) {
  CDRDatabase db;
  for (const Call& c : Calls()) EXPECT_EQ(c.run(db), c.expected) << c.what;
  db.Done();
}

TEST(NotOpenTest, EveryOperationAfterDone) {
  isam::testing::TempDir dir;
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(dir.File("cat")));
  // The id 1, the name and the job 1 are those the table asks for, so a lookup that still reached
  // the closed tables would find this record and fail the comparison.
  AFileMetaDataRec meta = Meta(1, "name", 3, 1);
  ASSERT_EQ(db.AddAFileMetaData(&meta), 0);
  db.Done();
  for (const Call& c : Calls()) EXPECT_EQ(c.run(db), c.expected) << c.what;
  // The engine is stopped; still nothing crashes when a host restarts it
  // without an open.
  ASSERT_TRUE(db.Init());
  for (const Call& c : Calls()) EXPECT_EQ(c.run(db), c.expected) << c.what;
  db.Done();
}

}  // namespace
}  // namespace drcatalog::testing
