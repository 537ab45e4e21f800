// isam_first_in_set_part / isam_next_in_set_part: set walks that hand out
// only some bytes of each record.  They must visit exactly the records
// FRSSET / NXTSET visit, copy exactly the bytes asked for (nothing around
// them), refuse parts outside the record, keep the current record and the
// set shared with NXTSET, and still check every slot they read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/data_format.h"
#include "isam.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kLength = 64;

// Record n (1-based add order): key 1 = k1, key 2 = k2, and every other
// byte i = n * 7 + i, so each byte of each record is known.
Bytes Rec(uint32_t n, uint32_t k1, uint32_t k2) {
  Bytes r(kLength);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(n * 7 + i);
  std::memcpy(r.data(), &k1, 4);
  std::memcpy(r.data() + 4, &k2, 4);
  return r;
}

// A key 2 value for a set: the 4 record bytes and a zero suffix.
Bytes SetKey(uint32_t k2) {
  Bytes b(8, 0);
  std::memcpy(b.data(), &k2, 4);
  return b;
}

class SetPartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK);
    t_ = table_.def.table_number;
    // Key 2 holds 5 for records 1, 3, 4 and 7 for records 2, 5.
    const uint32_t k2s[] = {5, 7, 5, 5, 7};
    for (uint32_t n = 1; n <= 5; ++n) {
      records_.push_back(Rec(n, 100 + n, k2s[n - 1]));
      ASSERT_EQ(ADDREC(t_, records_.back().data()), ISAM_OK);
    }
  }
  void TearDown() override {
    if (verify_at_end_ && !isam::testing::ExpectOpenTableVerifies(table_.def)) tmp_.Keep();
    CLISAM();
  }
  int16_t Key2() const { return static_cast<int16_t>(t_ + 2); }

  // Walks the set of key 2 value k2 by parts; *parts gets each part read.
  int16_t WalkParts(uint32_t k2, int32_t offset, int32_t length, std::vector<Bytes>* parts) {
    const Bytes key = SetKey(k2);
    Bytes out(static_cast<size_t>(length) + 8, 0xee);
    int16_t st = isam_first_in_set_part(Key2(), key.data(), 4, offset, length, out.data());
    while (st == ISAM_OK) {
      // Nothing past the part is written.
      EXPECT_EQ(Bytes(out.begin() + length, out.end()), Bytes(8, 0xee));
      parts->emplace_back(out.begin(), out.begin() + length);
      st = isam_next_in_set_part(Key2(), offset, length, out.data());
    }
    return st;
  }

  isam::testing::TempDir tmp_;
  isam::testing::TwoKeyTable table_{tmp_.File("t"), kLength};
  int16_t t_ = 0;
  std::vector<Bytes> records_;
  bool verify_at_end_ = true;
};

TEST_F(SetPartTest, HandsOutTheBytesAskedForOfTheRecordsOfTheSet) {
  struct Case {
    const char* what;
    uint32_t k2;
    int32_t offset, length;
    std::vector<uint32_t> records;  // 1-based, in key order
  };
  const Case cases[] = {
      {"the first byte", 5, 0, 1, {1, 3, 4}},         {"the key bytes", 7, 4, 4, {2, 5}},
      {"a field inside", 5, 13, 9, {1, 3, 4}},        {"the last byte", 7, kLength - 1, 1, {2, 5}},
      {"the whole record", 5, 0, kLength, {1, 3, 4}}, {"an empty set", 6, 8, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> parts;
    EXPECT_EQ(WalkParts(c.k2, c.offset, c.length, &parts), ISAM_NO_RECORD);
    std::vector<Bytes> expected;
    for (uint32_t n : c.records) {
      const Bytes& r = records_[n - 1];
      expected.emplace_back(r.begin() + c.offset, r.begin() + c.offset + c.length);
    }
    EXPECT_EQ(parts, expected);
  }
}

TEST_F(SetPartTest, RefusesPartsOutsideTheRecordAndWhatTheSetCallsRefuse) {
  const Bytes key = SetKey(5);
  Bytes out(2 * kLength);
  struct Case {
    const char* what;
    int16_t number;
    int32_t offset, length;
    int16_t status;
  };
  const Case cases[] = {
      {"negative offset", Key2(), -1, 4, ISAM_BAD_ARGUMENT},
      {"zero length", Key2(), 0, 0, ISAM_BAD_ARGUMENT},
      {"negative length", Key2(), 8, -4, ISAM_BAD_ARGUMENT},
      {"one byte past the end", Key2(), kLength - 4, 5, ISAM_BAD_ARGUMENT},
      {"offset at the end", Key2(), kLength, 1, ISAM_BAD_ARGUMENT},
      {"sum that overflows", Key2(), INT32_MAX, INT32_MAX, ISAM_BAD_ARGUMENT},
      {"table number", t_, 0, 4, ISAM_WRONG_NUMBER},
      {"number past the table", static_cast<int16_t>(t_ + 3), 0, 4, ISAM_NOT_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isam_first_in_set_part(c.number, key.data(), 4, c.offset, c.length, out.data()),
              c.status);
  }
  // Before any set was started, and with null buffers.
  EXPECT_EQ(isam_next_in_set_part(Key2(), 0, 4, out.data()), ISAM_NO_CURRENT);
  EXPECT_EQ(isam_first_in_set_part(Key2(), nullptr, 4, 0, 4, out.data()), ISAM_BAD_ARGUMENT);
  EXPECT_EQ(isam_first_in_set_part(Key2(), key.data(), 4, 0, 4, nullptr), ISAM_BAD_ARGUMENT);
  EXPECT_EQ(isam_first_in_set_part(Key2(), key.data(), 0, 0, 4, out.data()), ISAM_BAD_ARGUMENT);
  ASSERT_EQ(isam_first_in_set_part(Key2(), key.data(), 4, 0, 4, out.data()), ISAM_OK);
  EXPECT_EQ(isam_next_in_set_part(Key2(), 0, kLength + 1, out.data()), ISAM_BAD_ARGUMENT);
  EXPECT_EQ(isam_next_in_set_part(Key2(), 0, 4, nullptr), ISAM_BAD_ARGUMENT);
  // A refused step left the set where it was: the next record is record 3.
  ASSERT_EQ(isam_next_in_set_part(Key2(), 0, 4, out.data()), ISAM_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4),
            Bytes(records_[2].begin(), records_[2].begin() + 4));
}

TEST_F(SetPartTest, SharesTheCurrentRecordAndTheSetWithTheWholeRecordCalls) {
  const Bytes key = SetKey(5);
  Bytes part(4), rec(kLength);
  // A part read starts the set; NXTSET goes on from it with whole records,
  // and a part read goes on from NXTSET.
  ASSERT_EQ(isam_first_in_set_part(Key2(), key.data(), 4, 0, 4, part.data()), ISAM_OK);
  ASSERT_EQ(NXTSET(Key2(), rec.data()), ISAM_OK);
  EXPECT_EQ(rec, records_[2]);
  ASSERT_EQ(isam_next_in_set_part(Key2(), 8, 4, part.data()), ISAM_OK);
  EXPECT_EQ(part, Bytes(records_[3].begin() + 8, records_[3].begin() + 12));
  // Record 4 is current: a rewrite replaces it, and NXTREC on key 1 goes on
  // to record 5.
  Bytes changed = records_[3];
  changed[20] ^= 0xff;
  ASSERT_EQ(RWTREC(t_, changed.data()), ISAM_OK);
  ASSERT_EQ(NXTREC(static_cast<int16_t>(t_ + 1), rec.data()), ISAM_OK);
  EXPECT_EQ(rec, records_[4]);
  const uint32_t k1 = 104;
  ASSERT_EQ(EQLREC(static_cast<int16_t>(t_ + 1), &k1, rec.data()), ISAM_OK);
  EXPECT_EQ(rec, changed);
}

TEST_F(SetPartTest, ASlotThatDoesNotCheckOutIsCorruptEvenOutsideThePart) {
  verify_at_end_ = false;
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  // Record 3 is slot 2; flip a byte of its image far from the part read.
  const long slot = static_cast<long>(isam::kSlotsOffset + 2 * isam::SlotLengthFor(kLength));
  isam::testing::FlipBytes(tmp_.File("t.dat"), slot + isam::kSlotHeaderLength + 50);
  ASSERT_EQ(table_.Open(), ISAM_OK);
  t_ = table_.def.table_number;
  std::vector<Bytes> parts;
  EXPECT_EQ(WalkParts(5, 0, 4, &parts), ISAM_CORRUPT);
  EXPECT_EQ(parts.size(), 1u) << "record 1 is read, record 3 is refused";
}

}  // namespace
