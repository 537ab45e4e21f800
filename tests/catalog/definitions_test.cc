// The twelve exported definition objects: their stored values, and what an
// open writes into them.  The first test must run before any open in the
// process, so this binary holds nothing else that opens before it.
#include <cstring>
#include <string>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

// One expected key, described by its single segment; the full key length is worked out from it in
// the test.
struct KeyCase {
  const ifil* table;
  int key;  // from 1
  int offset;
  // Bytes taken from the record, without the 4 that a key allowing duplicates adds to its length.
  int segment_length;
  bool duplicates;
};

// Keys may overlap. Key 5 of AFileMetaData covers keys 3 and 4 together: 8 bytes at 60 and 256 at
// 68 make 264 bytes from 60. Key 2 of AFileChunkMap is the first 4 bytes of its key 1.
const KeyCase kKeys[] = {
    {&AFileChunkMap, 1, 4, 16, false},  {&AFileChunkMap, 2, 4, 4, true},
    {&Chunks, 1, 128, 16, false},       {&AFileMetaData, 1, 4, 4, false},
    {&AFileMetaData, 2, 8, 4, true},    {&AFileMetaData, 3, 60, 8, true},
    {&AFileMetaData, 4, 68, 256, true}, {&AFileMetaData, 5, 60, 264, true},
    {&OMLData, 1, 0, 32, false},
};

struct TableCase {
  const ifil* table;
  const char* default_name;
  int record_length;
  int key_count;
  // Compared by address: the table must point at this very array, not at one with equal contents.
  const isam_keydef* keys;
  const isam_segdef* segments;
};

const TableCase kTables[] = {
    {&AFileChunkMap, "aFileChunkMap", 56, 2, AFileChunkMapIndex, AFileChunkMapIndexSegments},
    {&Chunks, "chunkInfo", 1380, 1, ChunkIndex, ChunkIndexSegments},
    {&AFileMetaData, "DRAFILEMETADATADB", 19280, 5, AFileMetaDataIndex, AFileMetaDataIndexSegments},
    {&OMLData, "DROMLDATADB", 312, 1, OMLDataIndex, OMLDataIndexSegments},
};

// GoogleTest runs the tests of a suite in the order they are defined unless told to shuffle.
// Placed after the test below, this one would find the base path in file_name and non-zero table
// numbers.
TEST(DefinitionsTest, HoldTheirStoredValuesBeforeAnyOpen) {
  for (const TableCase& c : kTables) {
    SCOPED_TRACE(c.default_name);
    EXPECT_STREQ(c.table->file_name, c.default_name);
    EXPECT_EQ(c.table->file_number, -1);
    EXPECT_EQ(c.table->record_length, c.record_length);
    EXPECT_EQ(c.table->data_extent, 4096);
    EXPECT_EQ(c.table->index_extent, 4096);
    EXPECT_EQ(c.table->data_mode, ISAM_MODE_SHARED);
    EXPECT_EQ(c.table->index_mode, ISAM_MODE_SHARED);
    EXPECT_EQ(c.table->key_count, c.key_count);
    EXPECT_EQ(c.table->keys, c.keys);
    EXPECT_EQ(c.table->first_field, nullptr);
    EXPECT_EQ(c.table->last_field, nullptr);
    EXPECT_EQ(c.table->table_number, 0);
    for (int k = 0; k < c.key_count; ++k) {
      // Key k uses entry k of the table's segment array, which works because every key has exactly
      // one segment.
      EXPECT_EQ(c.keys[k].segments, &c.segments[k]) << "key " << k + 1;
    }
  }
  for (const KeyCase& c : kKeys) {
    SCOPED_TRACE(std::string(c.table->file_name) + " key " + std::to_string(c.key));
    const isam_keydef& k = c.table->keys[c.key - 1];
    // A key with duplicates is 4 bytes longer than its segment: key 5 of AFileMetaData is 264 + 4
    // = 268, while the unique key 1 of AFileChunkMap stays at 16.
    EXPECT_EQ(k.key_length, c.segment_length + (c.duplicates ? 4 : 0));
    EXPECT_EQ(k.key_type, 0);
    EXPECT_EQ(k.duplicates, c.duplicates ? 1 : 0);
    EXPECT_EQ(k.null_key, 0);
    EXPECT_EQ(k.empty_char, 0);
    EXPECT_EQ(k.segment_count, 1);
    EXPECT_EQ(k.segments->offset, c.offset);
    EXPECT_EQ(k.segments->length, c.segment_length);
    EXPECT_EQ(k.segments->mode, 0);
    EXPECT_EQ(k.index_name, nullptr);
    EXPECT_EQ(k.index_file, nullptr);
    EXPECT_EQ(k.collation, nullptr);
    EXPECT_EQ(k.pad_byte, nullptr);
  }
}

TEST(DefinitionsTest, AnOpenPointsEveryFileNameAtTheBasePathAndWritesTableNumbers) {
  isam::testing::TempDir dir;
  const std::string base = dir.File("cat");
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(base));
  for (const TableCase& c : kTables) {
    // EXPECT_EQ on two char pointers compares addresses, so equal text in separate strings would
    // fail; the next line checks the text itself.
    EXPECT_EQ(c.table->file_name, AFileChunkMap.file_name) << "one string for all four";
    EXPECT_STREQ(c.table->file_name, base.c_str());
  }
  // Copied while the catalogue is open, to compare with what is left after Done.
  const int16_t numbers[] = {AFileChunkMap.table_number, Chunks.table_number,
                             AFileMetaData.table_number, OMLData.table_number};
  for (int i = 0; i < 4; ++i) {
    EXPECT_GT(numbers[i], 0);
    // With j below i each pair is compared once, so no two tables may share a number.
    for (int j = 0; j < i; ++j) EXPECT_NE(numbers[i], numbers[j]);
  }
  db.Done();
  // Done leaves the names and numbers as they were.
  EXPECT_STREQ(OMLData.file_name, base.c_str());
  // db is still in scope, so this shows the effect of Done alone, before the destructor runs.
  EXPECT_EQ(OMLData.table_number, numbers[3]);
}

}  // namespace
}  // namespace drcatalog::testing
