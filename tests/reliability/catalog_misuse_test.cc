// Misuse at the library's boundary, one table of cases: every public
// operation on a new object (engine stopped, and engine started), after
// Done, with null pointers, with names too long for their keys, and on a
// second object while a first one holds the catalogue.  Each case must
// give its documented result, must not crash, and must leave the stored
// catalogue as it was: byte for byte when no table was open, record for
// record otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "drcatalog.h"
#include "reliability/catalog_tables.h"
#include "reliability/harness_report.h"
#include "reliability/holder.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

// The switch in the test body brings a case's object into its state from two fresh objects, so a
// new enumerator needs an arm there. It also needs a place in the test's choice between comparing
// the files' bytes and comparing only the records.
enum class State {
  kNew,        // a fresh object, the engine stopped
  kStarted,    // a fresh object after Init()
  kAfterDone,  // opened, then Done()
  kOpen,       // the catalogue open
  kSecond,     // a second object while the first holds the catalogue
};

// The whole record is cleared first, so padding and unset fields have fixed bytes; Contents()
// compares raw bytes and relies on that. Type 7, job 5 and the names "afile-1" to "afile-3" are
// what the lookups below ask for, so when a closed object finds nothing, it is not because the
// data is missing.
AFileMetaDataRec Afile(uint32_t id) {
  AFileMetaDataRec r;
  std::memset(&r, 0, sizeof r);
  r.afileId = id;
  r.appType = 7;
  r.catalogFlag = 1;
  r.jobIdLow = 5;
  std::snprintf(r.afileName, sizeof r.afileName, "afile-%u", id);
  return r;
}
// The chunk id follows from the sequence number alone: Chunk(1, 1) and Chunk(3, 1) both name chunk
// 11, and sequence 2 names chunk 12. Those are the two chunks SetUp() stores with Info().
AFileChunkMapRec Chunk(uint32_t afile, uint32_t seq) {
  AFileChunkMapRec r;
  std::memset(&r, 0, sizeof r);
  r.afileId = afile;
  r.chunkGroupId = 1;
  r.chunkId = 10 + seq;
  r.chunkSeq = seq;
  return r;
}
// Info(11) gives the name "chunk 11" and detailValue 33, so the two stored chunks differ in more
// than their id.
ChunkInfoRec Info(uint32_t chunk) {
  ChunkInfoRec r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.nameText, sizeof r.nameText, "chunk %u", chunk);
  r.chunkGroupId = 1;
  r.chunkId = chunk;
  r.chunkSeq = 1;
  r.detailValue = chunk * 3;
  return r;
}
// At most the field's size is copied and no terminator is added. A shorter name is followed by
// zeros from the memset; a name that fills the field has none.
OMLDataRec Oml(const char* name) {
  OMLDataRec r;
  std::memset(&r, 0, sizeof r);
  std::memcpy(r.omlName, name, std::min(std::strlen(name), sizeof r.omlName));
  return r;
}

// Every record of every table, through the library's walks.
std::vector<std::string> Contents(CDRDatabase& db) {
  // The result is a flat list, one string for each record in walk order and a closing line for
  // each table. Two catalogues count as equal only if the records, their order and the way each
  // walk ended all agree.
  std::vector<std::string> out;
  ifil* tables[] = {&AFileChunkMap, &Chunks, &AFileMetaData, &OMLData};
  // One buffer serves all four tables, so no table in the list may have records longer than
  // AFileMetaDataRec. A table with longer ones needs a larger buffer here.
  std::string buf(sizeof(AFileMetaDataRec), '\0');
  for (ifil* t : tables) {
    bool found = false;
    int st = db.GetFirstDBRecord(t, buf.data(), found);
    while (st == 0 && found) {
      // Only the table's own record length is kept; the rest of the buffer may still hold bytes of
      // a longer record from another table.
      out.push_back(buf.substr(0, t->record_length));
      st = db.GetNextDBRecord(t, buf.data(), found);
    }
    // The final status goes in too, so a walk that broke off with an error differs from one that
    // ran to its end, which gives "end 0". The line also keeps one table's records apart from the
    // next one's.
    out.push_back("end " + std::to_string(st));
  }
  return out;
}

// What a call sees: the object under test, the one holding the catalogue
// (the same object but in State::kSecond), and the paths.
struct Ctx {
  CDRDatabase& db;
  CDRDatabase& first;
  const std::string& base;
  const std::string& elsewhere;  // a base path where no catalogue is
};

// The call folds all it observes into one int, which the test compares with expected. The calls
// run after Cases() has returned, so a lambda stored here must capture by value and take the
// objects from Ctx.
struct Case {
  std::string name;
  State state;
  std::function<int(Ctx&)> call;
  int expected;
};

// Gives a flag a fixed value of 1 or 0, so that several flags can be weighted and added into one
// result.
int B(bool v) { return v ? 1 : 0; }

// The operations that take a table's definition as an argument.
std::vector<std::pair<std::string, std::function<int(Ctx&)>>> TableOperations() {
  return {
      {"AddData",
       [](Ctx& c) {
         // Afile 9 is not among the stored afiles 1 to 3, so if this record were written after
         // all, the later comparison of contents would show it.
         auto r = Chunk(9, 1);
         return c.db.AddData(&AFileChunkMap, &r);
       }},
      {"UpdateData",
       [](Ctx& c) {
         auto r = Chunk(9, 1);
         return c.db.UpdateData(&AFileChunkMap, &r);
       }},
      {"GetFirstDBRecord",
       [](Ctx& c) {
         OMLDataRec r;
         bool f = true;
         return c.db.GetFirstDBRecord(&OMLData, &r, f);
       }},
      {"GetNextDBRecord",
       [](Ctx& c) {
         OMLDataRec r;
         bool f = true;
         return c.db.GetNextDBRecord(&OMLData, &r, f);
       }},
  };
}

// Each of these returns a status, and all must give the same one on a closed object, so Cases()
// can run the list with a single expected value. Those that fill a list or a display record return
// -1 if the output was touched, which matches no expected result here.
std::vector<std::pair<std::string, std::function<int(Ctx&)>>> TypedOperations() {
  return {
      {"AddAFileMetaData",
       [](Ctx& c) {
         auto r = Afile(99);
         return c.db.AddAFileMetaData(&r);
       }},
      {"UpdateAFileMetaData",
       [](Ctx& c) {
         // This is byte for byte the stored record, so an update that went through would show in
         // the status and not in the contents.
         auto r = Afile(1);
         return c.db.UpdateAFileMetaData(&r);
       }},
      {"GetAFileMetaDataInfo_id",
       [](Ctx& c) {
         AFileMetaDataRec r;
         return c.db.GetAFileMetaDataInfo(1u, &r);
       }},
      {"GetAFileMetaDataInfo_name",
       [](Ctx& c) {
         AFileMetaDataRec r;
         char n[] = "afile-1";
         return c.db.GetAFileMetaDataInfo(n, &r);
       }},
      {"GetAFileMetaDataInfo_job_name",
       [](Ctx& c) {
         AFileMetaDataRec r;
         char n[] = "afile-1";
         return c.db.GetAFileMetaDataInfo(n, 0, 5, &r);
       }},
      {"GetAFilesForAppType",
       [](Ctx& c) {
         std::vector<uint32_t> ids;
         // All three stored afiles have type 7, so an id in the list would mean the table was read
         // in spite of the closed object.
         const int st = c.db.GetAFilesForAppType(ids, 7);
         return ids.empty() ? st : -1;
       }},
      {"GetFirstAFileMetaDataRecord",
       [](Ctx& c) {
         AFileMetaDataRec r;
         bool f = true;
         return c.db.GetFirstAFileMetaDataRecord(&r, f);
       }},
      {"GetNextAFileMetaDataRecord",
       [](Ctx& c) {
         AFileMetaDataRec r;
         bool f = true;
         return c.db.GetNextAFileMetaDataRecord(&r, f);
       }},
      {"AddChunkMapRecord",
       [](Ctx& c) {
         auto r = Chunk(9, 1);
         return c.db.AddChunkMapRecord(&r);
       }},
      {"GetChunksToRestore",
       [](Ctx& c) {
         std::list<AFileChunkMapRec> l;
         const int st = c.db.GetChunksToRestore(1, &l);
         return l.empty() ? st : -1;
       }},
      {"AddChunkData",
       [](Ctx& c) {
         auto r = Info(99);
         return c.db.AddChunkData(&r);
       }},
      {"GetChunkData",
       [](Ctx& c) {
         ChunkInfoRec r;
         return c.db.GetChunkData(&r, 11, 1, 0, 1);
       }},
      {"GetChunkInfoToDisplay",
       [](Ctx& c) {
         DrChunkDisplayInfo info;
         // The fill marks the output: if the first byte of nameText is no longer 0x5A after the
         // call, the record was written to and the case yields -1.
         std::memset(&info, 0x5A, sizeof info);
         const int st = c.db.GetChunkInfoToDisplay(1, info);
         return static_cast<uint8_t>(info.nameText[0]) == 0x5A ? st : -1;  // untouched
       }},
      {"AddOMLData",
       [](Ctx& c) {
         auto r = Oml("new");
         return c.db.AddOMLData(&r);
       }},
      {"GetOMLDataInfo",
       [](Ctx& c) {
         OMLDataRec r;
         char n[] = "abc";
         return c.db.GetOMLDataInfo(n, &r);
       }},
  };
}

// These return no status, only an answer, so a closed object has to answer "no" or "nothing",
// which comes out as 0.
std::vector<std::pair<std::string, std::function<int(Ctx&)>>> Questions() {
  return {
      {"GetAFilesForJob",
       [](Ctx& c) {
         std::list<uint32_t> ids;
         // The sum is 0 only if the call returns false and the list stays empty. Had it found the
         // three stored afiles of job 5 and returned true, the result would be 4.
         return B(c.db.GetAFilesForJob(ids, 5)) + static_cast<int>(ids.size());
       }},
      {"isAFileCatalogged", [](Ctx& c) { return B(c.db.isAFileCatalogged(1)); }},
      {"GetJobList_type", [](Ctx& c) { return static_cast<int>(c.db.GetJobList(7u).size()); }},
      {"GetJobList_types",
       [](Ctx& c) {
         // The list is spelled out to select the overload that takes several types; 7 is the type
         // of the stored afiles and 8 belongs to none.
         return static_cast<int>(c.db.GetJobList(std::list<uint32_t>{7, 8}).size());
       }},
  };
}

// Builds the whole table of cases before any of them runs. The three closed states take 4 table
// operations, 15 typed ones and 4 questions each, 69 cases in all; the single cases follow.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  const std::pair<State, const char*> closed[] = {
      {State::kNew, "new_"}, {State::kStarted, "started_"}, {State::kAfterDone, "after_done_"}};
  for (auto [state, prefix] : closed) {
    // A definition this object has not opened never reaches the engine.
    for (auto& [name, call] : TableOperations())
      cases.push_back({prefix + name, state, call, DR_BAD_ARGUMENT});
    for (auto& [name, call] : TypedOperations())
      cases.push_back({prefix + name, state, call, DR_BAD_ARGUMENT});
    for (auto& [name, call] : Questions()) cases.push_back({prefix + name, state, call, 0});
  }
  // The state is kNew, so the test also compares the files' bytes, and the stored catalogue must
  // survive a delete by an object that never opened it.
  cases.push_back({"new_DeleteDatabaseFiles_removes_nothing", State::kNew,
                   [](Ctx& c) { return c.db.DeleteDatabaseFiles(); }, 0});
  // Done() has to be harmless without Init() and when repeated. The 0 is fixed; what counts is
  // that both calls return and the files stay the same.
  cases.push_back({"new_Done", State::kNew,
                   [](Ctx& c) {
                     c.db.Done();
                     c.db.Done();
                     return 0;
                   },
                   0});
  // The case calls Init() itself because kNew leaves the engine stopped. The loop checks
  // afterwards that the failed open left no .dat file at the other path.
  cases.push_back({"new_OpenDb_where_no_catalogue_is", State::kNew,
                   [](Ctx& c) { return B(c.db.Init() && c.db.OpenDb(c.elsewhere)); }, 0});
  cases.push_back(
      {"new_OpenDb_with_an_overlong_path", State::kNew,
       [](Ctx& c) { return B(c.db.Init() && c.db.OpenDb(c.base + std::string(5000, 'x'))); }, 0});

  // Null pointers while open: adders and walks do nothing, lookups refuse.
  auto open = [&](const std::string& name, std::function<int(Ctx&)> call, int expected) {
    cases.push_back({"open_" + name, State::kOpen, std::move(call), expected});
  };
  open(
      "AddData_null_record", [](Ctx& c) { return c.db.AddData(&AFileChunkMap, nullptr); }, 0);
  open(
      "AddData_null_table",
      [](Ctx& c) {
        auto r = Chunk(9, 1);
        return c.db.AddData(nullptr, &r);
      },
      DR_BAD_ARGUMENT);
  open(
      "UpdateData_null_record", [](Ctx& c) { return c.db.UpdateData(&AFileChunkMap, nullptr); }, 0);
  open(
      "UpdateData_null_table",
      [](Ctx& c) {
        // Chunk(1, 1) is a stored record, so the refusal can only come from the null table and not
        // from a missing record.
        auto r = Chunk(1, 1);
        return c.db.UpdateData(nullptr, &r);
      },
      DR_BAD_ARGUMENT);
  open(
      "GetFirstDBRecord_null_record",
      [](Ctx& c) {
        // The flag starts as true and is added to the status, so 0 needs both a status of 0 and a
        // flag the call has cleared. A flag left alone would give 1.
        bool f = true;
        return c.db.GetFirstDBRecord(&OMLData, nullptr, f) + B(f);
      },
      0);
  open(
      "GetFirstDBRecord_null_table",
      [](Ctx& c) {
        OMLDataRec r;
        bool f = true;
        return c.db.GetFirstDBRecord(nullptr, &r, f);
      },
      DR_BAD_ARGUMENT);
  open(
      "GetNextDBRecord_null_record",
      [](Ctx& c) {
        bool f = true;
        return c.db.GetNextDBRecord(&OMLData, nullptr, f) + B(f);
      },
      0);
  open(
      "AddAFileMetaData_null", [](Ctx& c) { return c.db.AddAFileMetaData(nullptr); }, 0);
  open(
      "UpdateAFileMetaData_null", [](Ctx& c) { return c.db.UpdateAFileMetaData(nullptr); }, 0);
  open(
      "GetAFileMetaDataInfo_id_null_record",
      [](Ctx& c) { return c.db.GetAFileMetaDataInfo(1u, nullptr); }, DR_BAD_ARGUMENT);
  open(
      "GetAFileMetaDataInfo_null_name",
      [](Ctx& c) {
        AFileMetaDataRec r;
        // A null pointer cannot convert to an integer, so this picks the overload by name, while
        // 1u above picks the one by id.
        return c.db.GetAFileMetaDataInfo(nullptr, &r);
      },
      DR_BAD_ARGUMENT);
  open(
      "GetAFileMetaDataInfo_name_null_record",
      [](Ctx& c) {
        char n[] = "afile-1";
        return c.db.GetAFileMetaDataInfo(n, nullptr);
      },
      DR_BAD_ARGUMENT);
  open(
      "GetAFileMetaDataInfo_job_null_name",
      [](Ctx& c) {
        AFileMetaDataRec r;
        return c.db.GetAFileMetaDataInfo(nullptr, 0, 5, &r);
      },
      DR_BAD_ARGUMENT);
  open(
      "GetFirstAFileMetaDataRecord_null",
      [](Ctx& c) {
        bool f = true;
        return c.db.GetFirstAFileMetaDataRecord(nullptr, f) + B(f);
      },
      0);
  open(
      "AddChunkMapRecord_null", [](Ctx& c) { return c.db.AddChunkMapRecord(nullptr); }, 0);
  open(
      "GetChunksToRestore_null_list", [](Ctx& c) { return c.db.GetChunksToRestore(1, nullptr); },
      DR_BAD_ARGUMENT);
  open(
      "AddChunkData_null", [](Ctx& c) { return c.db.AddChunkData(nullptr); }, 0);
  open(
      "GetChunkData_null", [](Ctx& c) { return c.db.GetChunkData(nullptr, 11, 1, 0, 1); },
      DR_BAD_ARGUMENT);
  open(
      "AddOMLData_null", [](Ctx& c) { return c.db.AddOMLData(nullptr); }, 0);
  open(
      "GetOMLDataInfo_null_name",
      [](Ctx& c) {
        OMLDataRec r;
        return c.db.GetOMLDataInfo(nullptr, &r);
      },
      DR_BAD_ARGUMENT);
  open(
      "GetOMLDataInfo_null_record",
      [](Ctx& c) {
        char n[] = "abc";
        return c.db.GetOMLDataInfo(n, nullptr);
      },
      DR_BAD_ARGUMENT);

  // Names: nothing after the key's length is read, so one byte over it is
  // looked up as its first bytes, an ordinary miss like exactly the key's
  // length.
  open(
      "name_of_257_bytes",
      [](Ctx& c) {
        AFileMetaDataRec r;
        // Stored names all begin with "afile-", so a name of n's has no match, whether it is cut
        // at the key's length or not.
        std::string n(257, 'n');
        return c.db.GetAFileMetaDataInfo(n.data(), &r);
      },
      ISAM_NO_RECORD);
  open(
      "name_of_256_bytes",
      [](Ctx& c) {
        AFileMetaDataRec r;
        // The name fills the key completely and its terminator lies just beyond, so the lookup
        // must manage without finding a zero inside the key.
        std::string n(256, 'n');
        return c.db.GetAFileMetaDataInfo(n.data(), &r);
      },
      ISAM_NO_RECORD);
  open(
      "job_and_name_of_257_bytes",
      [](Ctx& c) {
        AFileMetaDataRec r;
        std::string n(257, 'n');
        return c.db.GetAFileMetaDataInfo(n.data(), 0, 5, &r);
      },
      ISAM_NO_RECORD);
  open(
      "job_and_name_of_256_bytes",
      [](Ctx& c) {
        AFileMetaDataRec r;
        std::string n(256, 'n');
        return c.db.GetAFileMetaDataInfo(n.data(), 0, 5, &r);
      },
      ISAM_NO_RECORD);
  open(
      "oml_name_of_33_bytes",
      [](Ctx& c) {
        OMLDataRec r;
        std::string n(33, 'o');
        return c.db.GetOMLDataInfo(n.data(), &r);
      },
      ISAM_NO_RECORD);
  open(
      "oml_name_of_32_bytes",
      [](Ctx& c) {
        OMLDataRec r;
        std::string n(32, 'o');
        return c.db.GetOMLDataInfo(n.data(), &r);
      },
      ISAM_NO_RECORD);
  open(
      "reopen_by_the_same_object", [](Ctx& c) { return B(c.db.OpenDb(c.base)); }, 0);
  // The refusal has a second check: after each case the loop requires that no .dat file exists at
  // the other path.
  open(
      "create_by_the_same_object", [](Ctx& c) { return B(c.db.CreateDb(c.elsewhere)); }, 0);

  // A second object while the first holds the catalogue: refused, and the
  // first object's work goes on.
  auto second = [&](const std::string& name, std::function<int(Ctx&)> call, int expected) {
    cases.push_back({"second_" + name, State::kSecond, std::move(call), expected});
  };
  // Reads afile 1 through the holder and checks the id as well as the status, so a call that
  // reports success without filling the record does not pass. The cases below copy this lambda
  // with [=] because they outlive this function.
  auto first_still_works = [](Ctx& c) {
    AFileMetaDataRec r;
    return c.first.GetAFileMetaDataInfo(1u, &r) == 0 && r.afileId == 1;
  };
  // The result tells the failures apart: 1 means the second open succeeded, 2 that the holder can
  // no longer read, 3 both.
  second(
      "OpenDb", [=](Ctx& c) { return B(c.db.OpenDb(c.base)) + 2 * B(!first_still_works(c)); }, 0);
  second(
      "Init_with_path", [=](Ctx& c) { return B(c.db.Init(c.base)) + 2 * B(!first_still_works(c)); },
      0);
  second(
      "CreateDb_elsewhere",
      [=](Ctx& c) {
        // Three weighted flags: 1 for a create that reported success, 2 for a .dat file left
        // behind, 4 for a holder that no longer works. A result of 6, for instance, is a refused
        // create that still left a file and disturbed the holder.
        return B(c.db.CreateDb(c.elsewhere)) +
               2 * B(std::filesystem::exists(c.elsewhere + ".dat")) + 4 * B(!first_still_works(c));
      },
      0);
  second(
      "AddAFileMetaData",
      [](Ctx& c) {
        auto r = Afile(98);
        return c.db.AddAFileMetaData(&r);
      },
      DR_BAD_ARGUMENT);
  // The definitions are the holder's open tables, but not this object's.
  for (auto& [name, call] : TableOperations()) second(name, call, DR_BAD_ARGUMENT);
  second(
      "GetAFileMetaDataInfo",
      [](Ctx& c) {
        AFileMetaDataRec r;
        return c.db.GetAFileMetaDataInfo(1u, &r);
      },
      DR_BAD_ARGUMENT);
  second(
      "DeleteDatabaseFiles_removes_nothing",
      [=](Ctx& c) { return c.db.DeleteDatabaseFiles() + 2 * B(!first_still_works(c)); }, 0);
  // Done of any object stops the engine for all: the holder's calls then
  // fail with the engine's status, and nothing stored changes.
  second(
      "Done_stops_the_engine_for_the_holder",
      [](Ctx& c) {
        // The second object has opened nothing and never called Init(), yet its Done() is enough.
        // Afile 97 is not stored, so an add that got through would also show in the comparison of
        // contents.
        c.db.Done();
        AFileMetaDataRec r = Afile(97);
        return c.first.AddAFileMetaData(&r);
      },
      ISAM_NOT_STARTED);
  return cases;
}

// SetUp() builds one catalogue and the single test runs every case against it in turn. Each case
// therefore depends on the ones before it having left the records alone, and one that changes them
// makes later cases fail too.
class CatalogMisuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.File("cat");
    elsewhere_ = dir_.File("nothing_here");
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base_));
    // Three afiles with two chunks each make 3 metadata records and 6 map records; the loops below
    // add 2 chunks and 2 OML records, 13 records in all.
    for (uint32_t id = 1; id <= 3; ++id) {
      AFileMetaDataRec a = Afile(id);
      ASSERT_EQ(db.AddAFileMetaData(&a), 0);
      for (uint32_t seq = 1; seq <= 2; ++seq) {
        AFileChunkMapRec m = Chunk(id, seq);
        ASSERT_EQ(db.AddChunkMapRecord(&m), 0);
      }
    }
    for (uint32_t c : {11u, 12u}) {
      ChunkInfoRec i = Info(c);
      ASSERT_EQ(db.AddChunkData(&i), 0);
    }
    // The two names differ only in case, and both adds must succeed.
    for (const char* n : {"abc", "ABC"}) {
      OMLDataRec o = Oml(n);
      ASSERT_EQ(db.AddOMLData(&o), 0);
    }
    // The reference copy is taken through the library while the catalogue is still open, with the
    // same walk that checks it after each case.
    stored_ = Contents(db);
    db.Done();
  }

  isam::testing::TempDir dir_;
  std::string base_, elsewhere_;
  std::vector<std::string> stored_;
};

TEST_F(CatalogMisuseTest, EveryMisuseGivesItsDocumentedResultAndChangesNothing) {
  const std::vector<Case> cases = Cases();
  ReportFigures("misuse", {{"cases", cases.size()}});
  for (const Case& c : cases) {
    // All cases share one test, so the trace is what puts the case's name into a failure message.
    SCOPED_TRACE(c.name);
    {
      CDRDatabase first, second;
      // Outside kSecond the object under test and the holder are the same object, and second stays
      // unused until its Done().
      CDRDatabase& db = c.state == State::kSecond ? second : first;
      switch (c.state) {
        case State::kNew:
          break;
        case State::kStarted:
          ASSERT_TRUE(first.Init());
          break;
        case State::kAfterDone:
          ASSERT_TRUE(first.Init() && first.OpenDb(base_));
          first.Done();
          break;
        case State::kOpen:
        case State::kSecond:
          ASSERT_TRUE(first.Init() && first.OpenDb(base_));
          break;
      }
      Ctx ctx{db, first, base_, elsewhere_};
      // Taken after the state has been set up, so that only what the call itself does to the files
      // can make a difference.
      const std::string before = Snapshot(base_);
      EXPECT_EQ(c.call(ctx), c.expected);
      // Only the states that never opened the catalogue are held to identical bytes. For the
      // others the comparison of records below decides, since opening and closing tables may alter
      // the files without changing a record.
      if (c.state == State::kNew || c.state == State::kStarted) {
        EXPECT_TRUE(Snapshot(base_) == before) << "the files changed";
      }
      // Both objects are closed before the check opens the catalogue, since an open is refused
      // while another object holds it. This also stops the engine, which the next kNew case takes
      // for granted.
      second.Done();
      first.Done();
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere_ + ".dat"));
    // A fresh object does the checking, so the result does not depend on the state the case left
    // its own objects in. Its Done() leaves the engine stopped for the next round.
    CDRDatabase check;
    ASSERT_TRUE(check.Init() && check.OpenDb(base_)) << "the catalogue no longer opens";
    EXPECT_TRUE(Contents(check) == stored_) << "the stored records changed";
    check.Done();
  }
}

}  // namespace
}  // namespace reliability
