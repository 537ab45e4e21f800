// A read checks the index entry it followed against the record it found:
// the entry must hold exactly that record's value in the key, every
// segment of it and, for a key with duplicates, the record number.  Each
// case points one entry of a clean, checksummed index at the slot of
// another record that differs from it in one place only, and every read
// through that entry must be ISAM_CORRUPT.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_file.h"
#include "io/env.h"
#include "isam.h"
#include "support/start_engine.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kLength = 32;

// Key 1, unique: bytes 0-3 and 8-11 (two segments apart in the record).
// Key 2, duplicates: bytes 4-7, then the record number.
struct Table {
  explicit Table(std::string base_path) : base(std::move(base_path)) {
    segs[0] = {0, 4, 0};
    segs[1] = {8, 4, 0};
    segs[2] = {4, 4, 0};
    keys[0] = {};
    keys[0].key_length = 8;
    keys[0].segment_count = 2;
    keys[0].segments = &segs[0];
    keys[1] = {};
    keys[1].key_length = 8;
    keys[1].duplicates = 1;
    keys[1].segment_count = 1;
    keys[1].segments = &segs[2];
    def.file_name = base.data();
    def.file_number = -1;
    def.record_length = kLength;
    def.data_extent = 4096;
    def.data_mode = ISAM_MODE_SHARED;
    def.key_count = 2;
    def.index_extent = 4096;
    def.index_mode = ISAM_MODE_SHARED;
    def.keys = keys;
  }
  std::string base;
  isam_segdef segs[3];
  isam_keydef keys[2];
  ifil def{};
};

Bytes Rec(uint32_t a, uint32_t dup, uint32_t b) {
  Bytes r(kLength, 0x33);
  std::memcpy(r.data(), &a, 4);
  std::memcpy(r.data() + 4, &dup, 4);
  std::memcpy(r.data() + 8, &b, 4);
  return r;
}
Bytes Key1(const Bytes& r) {
  Bytes k(r.begin(), r.begin() + 4);
  k.insert(k.end(), r.begin() + 8, r.begin() + 12);
  return k;
}
Bytes Key2(const Bytes& r, uint32_t record_number) {
  Bytes k(r.begin() + 4, r.begin() + 8);
  for (int shift = 24; shift >= 0; shift -= 8)
    k.push_back(static_cast<uint8_t>(record_number >> shift));
  return k;
}

TEST(EntryCheckTest, AnEntryThatDoesNotHoldItsRecordsValueIsCorrupt) {
  // Records 1..3 (slots 0..2): 1 and 2 share key 1's first segment, 1 and
  // 3 share key 2's value.
  const Bytes recs[] = {Rec(10, 5, 100), Rec(10, 6, 200), Rec(11, 5, 300)};
  struct Case {
    const char* what;
    size_t key;        // 0-based
    Bytes entry;       // the entry redirected
    uint64_t to_slot;  // 0 leaves it where it is (the control case)
    int16_t status;
  };
  const Case cases[] = {
      {"entry where it belongs", 0, Key1(recs[0]), 0, ISAM_OK},
      {"unique key, first segment differs", 0, Key1(recs[0]), 2, ISAM_CORRUPT},
      {"unique key, only the second segment differs", 0, Key1(recs[0]), 1, ISAM_CORRUPT},
      {"duplicates, only the record number differs", 1, Key2(recs[0], 1), 2, ISAM_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    isam::testing::TempDir tmp;
    Table t(tmp.File("t"));
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(CREIFILX(&t.def, ".dat", ".idx", 0, nullptr, nullptr), ISAM_OK);
    for (const Bytes& r : recs) ASSERT_EQ(ADDREC(t.def.table_number, r.data()), ISAM_OK);
    ASSERT_EQ(CLIFIL(&t.def), ISAM_OK);

    if (c.to_slot != 0) {
      std::unique_ptr<isam::IndexFile> index;
      ASSERT_TRUE(isam::IndexFile::Open(isam::Env::Posix(), tmp.File("t.idx"), {}, &index).ok());
      ASSERT_TRUE(index->tree(c.key)->Update(c.entry.data(), c.to_slot).ok());
      const isam::DataMark mark = index->mark();
      ASSERT_TRUE(index->Close(mark).ok());
    }

    ASSERT_EQ(OPNIFILX(&t.def, ".dat", ".idx", nullptr), ISAM_OK);
    const auto key = static_cast<int16_t>(t.def.table_number + 1 + c.key);
    Bytes rec(kLength);
    if (c.key == 0) {
      EXPECT_EQ(EQLREC(key, c.entry.data(), rec.data()), c.status);
      EXPECT_EQ(GTEREC(key, c.entry.data(), rec.data()), c.status);
    } else {
      EXPECT_EQ(FRSSET(key, c.entry.data(), rec.data(), 4), c.status);
      uint32_t part = 0;
      EXPECT_EQ(isam_first_in_set_part(key, c.entry.data(), 4, 0, 4, &part), c.status);
    }
    if (c.status == ISAM_OK) {
      EXPECT_EQ(rec, recs[0]);
    }
    CLISAM();
  }
}

}  // namespace
