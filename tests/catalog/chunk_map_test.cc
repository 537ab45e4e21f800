// The chunk map: restore order and the completeness test.
#include <list>
#include <vector>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

using ChunkMapTest = CatalogTest;

// Keeps list order and duplicates, so one vector comparison checks both which records came back
// and in what order.
std::vector<uint32_t> ChunkIds(const std::list<AFileChunkMapRec>& chunks) {
  std::vector<uint32_t> ids;
  for (const AFileChunkMapRec& c : chunks) ids.push_back(c.chunkId);
  return ids;
}

TEST(CompareChunkIdsTest, IsAStrictUnsignedOrderOnChunkIdAlone) {
  // 0x80000000 is negative when read as signed, so a signed comparison would put b first. The
  // group and sequence numbers run the other way (9 against 1), so ordering by either of them
  // would also fail here.
  AFileChunkMapRec a = ChunkMap(1, 5, 9, 9), b = ChunkMap(2, 0x80000000u, 1, 1);
  EXPECT_TRUE(compare_chunk_ids(a, b));
  EXPECT_FALSE(compare_chunk_ids(b, a));
  EXPECT_FALSE(compare_chunk_ids(a, a));
  // Neither record is less than the other, so they count as equivalent; a stable sort then leaves
  // them in the order it found them.
  AFileChunkMapRec c = ChunkMap(9, 5, 1, 1);  // equal chunkId, other fields differ
  EXPECT_FALSE(compare_chunk_ids(a, c));
  EXPECT_FALSE(compare_chunk_ids(c, a));
}

TEST_F(ChunkMapTest, ChunksComeBackInRestoreOrder) {
  struct Case {
    const char* what;
    uint32_t afile;
    std::vector<uint32_t> stored;  // chunkIds in the order they are added
    std::vector<uint32_t> expected;
  };
  const Case kCases[] = {
      {"small ids", 10, {7, 3, 5}, {3, 5, 7}},
      {"unsigned", 11, {0xffffffffu, 0x80000000u, 5, 0}, {0, 5, 0x80000000u, 0xffffffffu}},
      {"one chunk", 12, {42}, {42}},
      // 256 is 00 01 00 00 in a key: byte order is not restore order.
      {"byte order of the key", 13, {1, 256, 2}, {1, 2, 256}},
  };
  // Everything is stored before anything is read, so each lookup has to pick its own afile's
  // records out of all four sets. Sequence numbers follow the order of adding: ids 7, 3, 5 get 1,
  // 2, 3 and must come back with sequences 2, 3, 1, so sorting by sequence would fail.
  for (const Case& c : kCases) {
    uint32_t seq = 1;
    for (uint32_t id : c.stored) {
      AFileChunkMapRec r = ChunkMap(c.afile, id, seq++);
      ASSERT_EQ(db_.AddChunkMapRecord(&r), 0);
    }
  }
  for (const Case& c : kCases) {
    std::list<AFileChunkMapRec> chunks;
    ASSERT_EQ(db_.GetChunksToRestore(c.afile, &chunks), 0) << c.what;
    EXPECT_EQ(ChunkIds(chunks), c.expected) << c.what;
    for (const AFileChunkMapRec& r : chunks) {
      EXPECT_EQ(r.afileId, c.afile);
      // ChunkMap puts the low byte of chunkSeq in this field, so a match shows that the bytes
      // outside the key fields stayed with their record through the sort.
      EXPECT_EQ(r.callerBytes20[0], static_cast<uint8_t>(r.chunkSeq)) << "whole records";
    }
  }
}

TEST_F(ChunkMapTest, EqualChunkIdsKeepTheOrderOfKeyTwo) {
  // Three records with chunkId 4 in groups 3, 1, 2: key 2 delivers them in
  // the order they were added, and the sort keeps it.
  const uint32_t kGroups[] = {3, 1, 2};
  uint32_t seq = 1;
  for (uint32_t g : kGroups) {
    AFileChunkMapRec r = ChunkMap(1, 4, seq++, g);
    ASSERT_EQ(db_.AddChunkMapRecord(&r), 0);
  }
  // Added last but with the lowest chunkId, so group 9 must move to the front. Without this record
  // the expected order would equal the order of adding, and a list that was not sorted at all
  // would pass.
  AFileChunkMapRec first = ChunkMap(1, 2, 9, 9);
  ASSERT_EQ(db_.AddChunkMapRecord(&first), 0);
  std::list<AFileChunkMapRec> chunks;
  ASSERT_EQ(db_.GetChunksToRestore(1, &chunks), 0);
  std::vector<uint32_t> groups;
  for (const AFileChunkMapRec& r : chunks) groups.push_back(r.chunkGroupId);
  EXPECT_EQ(groups, (std::vector<uint32_t>{9, 3, 1, 2}));
}

TEST_F(ChunkMapTest, TheCallersListIsAppendedToAndNeverCleared) {
  for (uint32_t id : {7u, 3u}) {
    AFileChunkMapRec r = ChunkMap(1, id, id);
    ASSERT_EQ(db_.AddChunkMapRecord(&r), 0);
  }
  // Chunk id 1 is lower than both ids of afile 1, so it would show up in the results if the lookup
  // ran on into the next afile.
  AFileChunkMapRec other = ChunkMap(2, 1, 1);
  ASSERT_EQ(db_.AddChunkMapRecord(&other), 0);
  // The preset ids 50 and 10 are out of order on purpose. They must stay in front as they are, and
  // each call sorts just its own 3, 7 before appending; sorting the whole list would give 3, 3, 7,
  // 7, 10, 50.
  std::list<AFileChunkMapRec> chunks = {ChunkMap(9, 50, 1), ChunkMap(9, 10, 2)};
  ASSERT_EQ(db_.GetChunksToRestore(1, &chunks), 0);
  ASSERT_EQ(db_.GetChunksToRestore(1, &chunks), 0);
  EXPECT_EQ(ChunkIds(chunks), (std::vector<uint32_t>{50, 10, 3, 7, 3, 7}));
  // An afile without chunks: 101 and the list as it was.
  EXPECT_EQ(db_.GetChunksToRestore(3, &chunks), ISAM_NO_RECORD);
  EXPECT_EQ(chunks.size(), 6u);
  EXPECT_EQ(db_.GetChunksToRestore(1, nullptr), DR_BAD_ARGUMENT);
}

TEST_F(ChunkMapTest, CompletenessNeedsTheFlagAndEverySequenceNumberOnce) {
  struct Case {
    const char* what;
    // When false, no metadata record is added and flag has no effect.
    bool metadata;
    uint32_t flag;
    std::vector<uint32_t> seqs;
    bool expected;
  };
  // The false cases each break one condition. {1,2,2} has the right count but lacks 3, {2,3,4} has
  // no gap but does not start at 1, and {1,2,0} has distinct numbers but one outside 1 to 3.
  const Case kCases[] = {
      {"{1,2,3}", true, 1, {1, 2, 3}, true},
      {"{3,1,2}", true, 1, {3, 1, 2}, true},
      {"{1}", true, 1, {1}, true},
      {"any non-zero flag", true, 0x80000000u, {2, 1}, true},
      {"{1,2,2}", true, 1, {1, 2, 2}, false},
      {"{2,3,4}", true, 1, {2, 3, 4}, false},
      {"{0}", true, 1, {0}, false},
      {"{1,3}", true, 1, {1, 3}, false},
      {"{1,2,0}", true, 1, {1, 2, 0}, false},
      {"flag 0", true, 0, {1, 2, 3}, false},
      {"no metadata", false, 1, {1, 2}, false},
      {"no chunks", true, 1, {}, false},
  };
  uint32_t afile = 100;
  for (const Case& c : kCases) {
    ++afile;
    if (c.metadata) {
      AFileMetaDataRec m = Meta(afile, "f", 0, 0, c.flag);
      ASSERT_EQ(db_.AddAFileMetaData(&m), 0);
    }
    // Chunk ids count up separately from the sequence numbers, so the two records with sequence 2
    // in {1,2,2} still differ in chunkId.
    uint32_t id = 0;
    for (uint32_t seq : c.seqs) {
      AFileChunkMapRec r = ChunkMap(afile, ++id, seq);
      ASSERT_EQ(db_.AddChunkMapRecord(&r), 0);
    }
  }
  // Both loops increment before use, so restarting at 100 gives each case the afile it was stored
  // under: 101 for the first, 112 for the last.
  afile = 100;
  for (const Case& c : kCases) EXPECT_EQ(db_.isAFileCatalogged(++afile), c.expected) << c.what;
}

}  // namespace
}  // namespace drcatalog::testing
