// Chunk info records: the key built from the arguments, the fallback to
// sequence number 0, and the display record on each of its paths.
#include <cstring>
#include <string>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

using ChunkInfoTest = CatalogTest;

TEST_F(ChunkInfoTest, GetChunkDataBuildsItsKeyAndFallsBackToSequenceZero) {
  const ChunkInfoRec kStored[] = {
      ChunkInfo(2, 4, 0, 3, "g2c4s3"), ChunkInfo(2, 4, 0, 0, "g2c4s0"),
      ChunkInfo(5, 6, 0, 0, "g5c6s0"), ChunkInfo(2, 4, 9, 7, "g2c4a9s7"),
      ChunkInfo(0, 0, 9, 1, "a9s1"),   ChunkInfo(0, 0, 0, 2, "zero"),
      ChunkInfo(0, 8, 0, 1, "c8s1"),
  };
  for (const ChunkInfoRec& r : kStored) {
    ChunkInfoRec copy = r;
    ASSERT_EQ(db_.AddChunkData(&copy), 0);
  }
  struct Case {
    uint32_t chunkId, chunkGroupId, afileId, chunkSeq;
    int status;
    const char* name;
  };
  const Case kCases[] = {
      {4, 2, 0, 3, 0, "g2c4s3"},              // its own sequence number first
      {4, 2, 0, 5, 0, "g2c4s0"},              // then the record for every number
      {4, 2, 77, 5, 0, "g2c4s0"},             // afileId ignored for a chunk
      {6, 5, 0, 3, 0, "g5c6s0"},              // only a sequence-0 record
      {4, 2, 9, 7, 0, "g2c4s0"},              // (2,4,9,7) is never found
      {8, 0, 0, 1, 0, "c8s1"},                // one chunk id non-zero is enough
      {0, 0, 9, 1, 0, "a9s1"},                // an afile's record
      {0, 0, 9, 2, ISAM_NO_RECORD, nullptr},  // (0,0,9,2) nor (0,0,9,0)
      {0, 0, 0, 2, 0, "zero"},
      {7, 7, 0, 0, ISAM_NO_RECORD, nullptr},  // one lookup only
      {7, 7, 0, 1, ISAM_NO_RECORD, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "chunk " << c.chunkId << " group " << c.chunkGroupId
                                      << " afile " << c.afileId << " seq " << c.chunkSeq);
    ChunkInfoRec out;
    std::memset(&out, 0, sizeof out);
    ASSERT_EQ(db_.GetChunkData(&out, c.chunkId, c.chunkGroupId, c.afileId, c.chunkSeq), c.status);
    if (c.name != nullptr) {
      EXPECT_STREQ(out.nameText, c.name);
    }
  }
  EXPECT_EQ(db_.GetChunkData(nullptr, 4, 2, 0, 3), DR_BAD_ARGUMENT);
}

class DisplayTest : public CatalogTest {
 protected:
  void AddAFile(uint32_t afile, uint32_t flag) {
    AFileMetaDataRec m = Meta(afile, "f", 0, 0, flag);
    ASSERT_EQ(db_.AddAFileMetaData(&m), 0);
  }
  void AddChunk(uint32_t afile, uint32_t chunkId, uint32_t seq, uint32_t group = 1) {
    AFileChunkMapRec r = ChunkMap(afile, chunkId, seq, group);
    ASSERT_EQ(db_.AddChunkMapRecord(&r), 0);
  }
  void AddInfo(uint32_t group, uint32_t chunkId, uint32_t seq, const char* name, const char* detail,
               uint32_t value) {
    ChunkInfoRec r = ChunkInfo(group, chunkId, 0, seq, name, detail, value);
    ASSERT_EQ(db_.AddChunkData(&r), 0);
  }
  static DrChunkDisplayInfo Filled() {
    DrChunkDisplayInfo info;
    std::memset(&info, 0x5a, sizeof info);
    info.isCatalogued = true;
    return info;
  }
};

TEST_F(DisplayTest, TheChosenChunkDependsOnDisplayFirstChunk) {
  AddAFile(1, 1);
  AddChunk(1, 2, 1);  // chunkId 2 has sequence 1
  AddChunk(1, 1, 2);  // chunkId 1, the lowest, has sequence 2
  AddInfo(1, 2, 1, "second id", "detail of 2", 22);
  AddInfo(1, 1, 0, "first id", "detail of 1", 11);
  for (bool first : {false, true}) {
    db_.displayFirstChunk = first;
    DrChunkDisplayInfo info = Filled();
    ASSERT_EQ(db_.GetChunkInfoToDisplay(1, info), 0);
    EXPECT_STREQ(info.nameText, first ? "first id" : "second id");
    EXPECT_STREQ(info.detailText, first ? "detail of 1" : "detail of 2");
    EXPECT_EQ(info.detailValue, first ? 11u : 22u);
    EXPECT_TRUE(info.isCatalogued);
    // Bytes after the copied NUL keep what they held.
    EXPECT_EQ(info.nameText[std::strlen(info.nameText) + 1], 0x5a);
  }
}

TEST_F(DisplayTest, WhatEachPathLeavesUntouched) {
  AddAFile(1, 1);  // no chunk with sequence 1
  AddChunk(1, 1, 2);
  AddChunk(1, 2, 3);
  AddInfo(1, 1, 2, "n", "d", 1);
  AddAFile(2, 1);  // chunk info missing
  AddChunk(2, 5, 1, 7);
  AddAFile(3, 1);  // a gap in the sequence numbers
  AddChunk(3, 1, 1, 3);
  AddChunk(3, 2, 3, 3);
  AddInfo(3, 1, 1, "gap", "detail", 3);
  AddAFile(4, 0);  // complete but not marked
  AddChunk(4, 1, 1, 4);
  AddInfo(4, 1, 0, "unmarked", "detail", 4);

  struct Case {
    const char* what;
    uint32_t afile;
    int status;
    bool touched;      // isCatalogued written
    const char* name;  // null: the texts and the value untouched
    bool catalogued;
  };
  const Case kCases[] = {
      {"no chunk map records", 9, ISAM_NO_RECORD, false, nullptr, false},
      {"no chunk with sequence 1", 1, 0, true, nullptr, false},
      {"chunk info missing", 2, ISAM_NO_RECORD, true, nullptr, false},
      {"gap", 3, 0, true, "gap", false},
      {"not marked", 4, 0, true, "unmarked", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    DrChunkDisplayInfo info = Filled();
    const DrChunkDisplayInfo before = info;
    ASSERT_EQ(db_.GetChunkInfoToDisplay(c.afile, info), c.status);
    EXPECT_EQ(info.isCatalogued, c.touched ? c.catalogued : true);
    if (c.name == nullptr) {
      EXPECT_EQ(std::memcmp(info.nameText, before.nameText, sizeof info.nameText), 0);
      EXPECT_EQ(std::memcmp(info.detailText, before.detailText, sizeof info.detailText), 0);
      EXPECT_EQ(info.detailValue, before.detailValue);
    } else {
      EXPECT_STREQ(info.nameText, c.name);
      EXPECT_STREQ(info.detailText, "detail");
    }
  }
}

// A name text without a NUL in its field, and a detail text that runs on
// towards the record's end: both are cut to 127 characters and a NUL.
TEST_F(DisplayTest, LongTextsAreCutToTheDisplayField) {
  AddAFile(1, 1);
  AddChunk(1, 1, 1);
  ChunkInfoRec r = ChunkInfo(1, 1, 0, 1);
  std::memset(r.nameText, 'N', sizeof r.nameText);
  std::memset(r.detailText, 'D', sizeof r.detailText - 1);
  ASSERT_EQ(db_.AddChunkData(&r), 0);
  AddAFile(2, 1);
  AddChunk(2, 2, 1);
  ChunkInfoRec exact =
      ChunkInfo(1, 2, 0, 1, std::string(127, 'n').c_str(), std::string(127, 'd').c_str(), 2);
  ASSERT_EQ(db_.AddChunkData(&exact), 0);

  for (uint32_t afile : {1u, 2u}) {
    DrChunkDisplayInfo info = Filled();
    ASSERT_EQ(db_.GetChunkInfoToDisplay(afile, info), 0);
    EXPECT_EQ(std::strlen(info.nameText), 127u);
    EXPECT_EQ(std::strlen(info.detailText), 127u);
    EXPECT_EQ(info.nameText[0], afile == 1 ? 'N' : 'n');
    EXPECT_EQ(info.detailText[126], afile == 1 ? 'D' : 'd');
  }
}

}  // namespace
}  // namespace drcatalog::testing
