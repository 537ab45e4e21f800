// Generic record access: walks of key 1, adds refused by a unique key,
// rewrites of the current record, and the null arguments.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

using RecordAccessTest = CatalogTest;

std::vector<uint32_t> WalkIds(CDRDatabase& db) {
  std::vector<uint32_t> ids;
  AFileMetaDataRec r;
  bool found = false;
  EXPECT_EQ(db.GetFirstDBRecord(&AFileMetaData, &r, found), 0);
  while (found) {
    ids.push_back(r.afileId);
    EXPECT_EQ(db.GetNextDBRecord(&AFileMetaData, &r, found), 0);
  }
  return ids;
}

TEST_F(RecordAccessTest, WalksFollowTheStoredBytesOfKeyOne) {
  EXPECT_TRUE(WalkIds(db_).empty()) << "an empty table: 0 with found false";
  for (uint32_t id : {2u, 256u, 1u}) {
    AFileMetaDataRec r = Meta(id);
    ASSERT_EQ(db_.AddAFileMetaData(&r), 0);
  }
  // Little-endian: 256 is 00 01 00 00 and sorts before 1 (01 00 00 00).
  EXPECT_EQ(WalkIds(db_), (std::vector<uint32_t>{256, 1, 2}));
  Reopen();
  EXPECT_EQ(WalkIds(db_), (std::vector<uint32_t>{256, 1, 2}));
}

TEST_F(RecordAccessTest, ANullRecordNeitherReadsNorMovesTheWalk) {
  for (uint32_t id : {1u, 2u, 3u}) {
    AFileMetaDataRec r = Meta(id);
    ASSERT_EQ(db_.AddAFileMetaData(&r), 0);
  }
  AFileMetaDataRec r;
  bool found = false;
  ASSERT_EQ(db_.GetFirstAFileMetaDataRecord(&r, found), 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(r.afileId, 1u);
  found = true;
  EXPECT_EQ(db_.GetNextAFileMetaDataRecord(nullptr, found), 0);
  EXPECT_FALSE(found);
  found = true;
  EXPECT_EQ(db_.GetFirstDBRecord(&AFileMetaData, nullptr, found), 0);
  EXPECT_FALSE(found);
  ASSERT_EQ(db_.GetNextAFileMetaDataRecord(&r, found), 0);
  EXPECT_TRUE(found);
  EXPECT_EQ(r.afileId, 2u) << "the record that was due";

  EXPECT_EQ(db_.AddData(&AFileMetaData, nullptr), 0);
  EXPECT_EQ(db_.UpdateData(&AFileMetaData, nullptr), 0);
  EXPECT_EQ(WalkIds(db_).size(), 3u);
}

TEST_F(RecordAccessTest, ANullTableIsRefused) {
  AFileMetaDataRec r = Meta(1);
  bool found = true;
  EXPECT_EQ(db_.AddData(nullptr, &r), DR_BAD_ARGUMENT);
  EXPECT_EQ(db_.UpdateData(nullptr, &r), DR_BAD_ARGUMENT);
  EXPECT_EQ(db_.GetFirstDBRecord(nullptr, &r, found), DR_BAD_ARGUMENT);
  EXPECT_FALSE(found);
  found = true;
  EXPECT_EQ(db_.GetNextDBRecord(nullptr, &r, found), DR_BAD_ARGUMENT);
  EXPECT_FALSE(found);
  // A null record comes first.
  EXPECT_EQ(db_.AddData(nullptr, nullptr), 0);
}

// The definitions are process-wide, so the pointer of an open table is in
// every object's reach: only the object that opened the table may use it.
// Another object (new, or one that opened nothing since its Done) and a
// copy of the definition are refused without an engine call, and the
// holder's catalogue is as it was.
TEST_F(RecordAccessTest, OnlyTheObjectThatOpenedATableReachesIt) {
  AFileMetaDataRec r = Meta(1, "one");
  ASSERT_EQ(db_.AddAFileMetaData(&r), 0);
  ifil copy = AFileMetaData;

  CDRDatabase never_opened;
  CDRDatabase refused;
  ASSERT_TRUE(refused.OpenDb(base_ + "-other") == false);  // refused: db_ holds one
  struct Case {
    const char* what;
    CDRDatabase* db;
    ifil* table;
  };
  const Case kCases[] = {
      {"a new object", &never_opened, &AFileMetaData},
      {"an object whose open was refused", &refused, &AFileMetaData},
      {"a copy of the definition", &db_, &copy},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    AFileMetaDataRec other = Meta(2, "two");
    bool found = true;
    EXPECT_EQ(c.db->AddData(c.table, &other), DR_BAD_ARGUMENT);
    EXPECT_EQ(c.db->UpdateData(c.table, &other), DR_BAD_ARGUMENT);
    EXPECT_EQ(c.db->GetFirstDBRecord(c.table, &other, found), DR_BAD_ARGUMENT);
    EXPECT_FALSE(found);
    found = true;
    EXPECT_EQ(c.db->GetNextDBRecord(c.table, &other, found), DR_BAD_ARGUMENT);
    EXPECT_FALSE(found);
    EXPECT_EQ(other.afileId, 2u) << "nothing was read into the record";
  }
  // The holder's own pointer still works, and nothing else was stored.
  EXPECT_EQ(WalkIds(db_), (std::vector<uint32_t>{1}));
  AFileMetaDataRec three = Meta(3);
  EXPECT_EQ(db_.AddData(&AFileMetaData, &three), 0);
  EXPECT_EQ(WalkIds(db_), (std::vector<uint32_t>{1, 3}));
}

// Per table: a record, one that repeats its unique key (refused), and one
// that differs only in a key byte (stored).
struct UniqueCase {
  const char* table;
  std::function<int(CDRDatabase&, int variant)> add;
};

TEST_F(RecordAccessTest, EachUniqueKeyRefusesARepeatedValue) {
  const UniqueCase kCases[] = {
      {"metadata",
       [](CDRDatabase& db, int v) {
         // Same id, different everything else; or another id.
         AFileMetaDataRec r = Meta(v == 2 ? 6 : 5, v == 0 ? "a" : "b", v, v);
         return db.AddAFileMetaData(&r);
       }},
      {"chunk map",
       [](CDRDatabase& db, int v) {
         // Two records differing only in chunkSeq are both stored.
         AFileChunkMapRec r = ChunkMap(5, 9, v == 2 ? 2 : 1, 3);
         r.callerBytes0[0] = static_cast<uint8_t>(v);
         return db.AddChunkMapRecord(&r);
       }},
      {"chunk info",
       [](CDRDatabase& db, int v) {
         // (2, 4, 0, 1) twice is refused; (0, 0, 9, 1) is another record.
         ChunkInfoRec r = v == 2 ? ChunkInfo(0, 0, 9, 1) : ChunkInfo(2, 4, 0, 1, v ? "b" : "a");
         return db.AddChunkData(&r);
       }},
      {"OML data",
       [](CDRDatabase& db, int v) {
         OMLDataRec r = Oml(v == 2 ? "ABC" : "abc", static_cast<uint8_t>(v));
         return db.AddOMLData(&r);
       }},
      {"all-zero keys",
       [](CDRDatabase& db, int v) {
         ChunkInfoRec r = ChunkInfo(0, 0, 0, v == 2 ? 1 : 0);
         return db.AddChunkData(&r);
       }},
  };
  for (const UniqueCase& c : kCases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(c.add(db_, 0), 0);
    EXPECT_EQ(c.add(db_, 1), ISAM_DUPLICATE_KEY);
    EXPECT_EQ(c.add(db_, 2), 0);
  }
  // The refused records changed nothing.
  AFileMetaDataRec meta;
  ASSERT_EQ(db_.GetAFileMetaDataInfo(5u, &meta), 0);
  EXPECT_STREQ(meta.afileName, "a");
  char abc[] = "abc";
  OMLDataRec oml;
  ASSERT_EQ(db_.GetOMLDataInfo(abc, &oml), 0);
  EXPECT_EQ(oml.callerBytes32[0], 0);
}

TEST_F(RecordAccessTest, NonUniqueKeysNeverRefuse) {
  for (uint32_t id : {1u, 2u}) {
    AFileMetaDataRec r = Meta(id, "same", 4, 77);
    EXPECT_EQ(db_.AddAFileMetaData(&r), 0);
  }
}

TEST_F(RecordAccessTest, UpdateRewritesTheRecordLastRead) {
  for (uint32_t id : {1u, 2u}) {
    AFileMetaDataRec r = Meta(id, "before");
    ASSERT_EQ(db_.AddAFileMetaData(&r), 0);
  }
  AFileMetaDataRec r;
  bool found = false;
  ASSERT_EQ(db_.GetFirstAFileMetaDataRecord(&r, found), 0);
  ASSERT_TRUE(found);
  std::strcpy(r.afileName, "after walk");
  r.callerBytes332[5] = 0x5a;
  ASSERT_EQ(db_.UpdateAFileMetaData(&r), 0);

  ASSERT_EQ(db_.GetAFileMetaDataInfo(2u, &r), 0);
  r.catalogFlag = 0;
  ASSERT_EQ(db_.UpdateData(&AFileMetaData, &r), 0);

  Reopen();
  AFileMetaDataRec out;
  ASSERT_EQ(db_.GetAFileMetaDataInfo(1u, &out), 0);
  EXPECT_STREQ(out.afileName, "after walk");
  EXPECT_EQ(out.callerBytes332[5], 0x5a);
  ASSERT_EQ(db_.GetAFileMetaDataInfo(2u, &out), 0);
  EXPECT_EQ(out.catalogFlag, 0u);
  EXPECT_STREQ(out.afileName, "before");
  // The rewrite moved the name's key entry too.
  char name[] = "AFTER WALK";
  ASSERT_EQ(db_.GetAFileMetaDataInfo(name, &out), 0);
  EXPECT_EQ(out.afileId, 1u);
}

TEST_F(RecordAccessTest, TheOtherTablesWalkInKeyOneOrder) {
  OMLDataRec a = Oml("b"), b = Oml("a"), c = Oml("B");
  for (OMLDataRec* r : {&a, &b, &c}) ASSERT_EQ(db_.AddOMLData(r), 0);
  std::vector<std::string> names;
  OMLDataRec r;
  bool found = false;
  ASSERT_EQ(db_.GetFirstDBRecord(&OMLData, &r, found), 0);
  while (found) {
    names.emplace_back(r.omlName, strnlen(r.omlName, sizeof r.omlName));
    ASSERT_EQ(db_.GetNextDBRecord(&OMLData, &r, found), 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
}

}  // namespace
}  // namespace drcatalog::testing
