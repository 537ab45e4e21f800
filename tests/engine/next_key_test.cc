// isam_next_key: the key-only step over a key's entries.  What it finds at,
// after and past the end of a unique key and a key with duplicates (whose
// values carry the record number), the numbers and states it refuses, and
// that it leaves the current record and the set of NXTREC / NXTSET alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "isam.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A key 1 value (4 bytes, as the record stores it).
Bytes Unique(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// A key 2 value: the 4 record bytes, then the record number big-endian.
Bytes Dup(uint32_t v, uint32_t record_number) {
  Bytes b = Unique(v);
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(static_cast<uint8_t>(record_number >> shift));
  return b;
}

class NextKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK);
    t_ = table_.def.table_number;
  }
  void TearDown() override {
    if (verify_at_end_ && !isam::testing::ExpectOpenTableVerifies(table_.def)) tmp_.Keep();
    CLISAM();
  }

  // Adds records 1..n: key 1 from k1s, key 2 from k2s.
  void Add(const std::vector<uint32_t>& k1s, const std::vector<uint32_t>& k2s) {
    for (size_t i = 0; i < k1s.size(); ++i)
      ASSERT_EQ(ADDREC(t_, Rec(k1s[i], k2s[i]).data()), ISAM_OK);
  }
  static Bytes Rec(uint32_t k1, uint32_t k2) {
    Bytes r(64, 0x5a);
    std::memcpy(r.data(), &k1, 4);
    std::memcpy(r.data() + 4, &k2, 4);
    return r;
  }
  static uint32_t K1(const Bytes& r) {
    uint32_t v;
    std::memcpy(&v, r.data(), 4);
    return v;
  }

  isam::testing::TempDir tmp_;
  isam::testing::TwoKeyTable table_{tmp_.File("t"), 64};
  int16_t t_ = 0;
  // Cleared by a test that damages the table's files on purpose.
  bool verify_at_end_ = true;
};

TEST_F(NextKeyTest, FindsTheEntryAtOrAfterTheTarget) {
  // Records 1..4; key 2 holds 5, 7, 5, 7: equal values in record order.
  Add({10, 20, 30, 40}, {5, 7, 5, 7});
  struct Case {
    const char* what;
    int key;  // 1 or 2
    Bytes target;
    int16_t strictly_greater;
    int16_t status;
    Bytes expected;
  };
  const Case cases[] = {
      {"unique, exact", 1, Unique(20), 0, ISAM_OK, Unique(20)},
      {"unique, strictly after an entry", 1, Unique(20), 1, ISAM_OK, Unique(30)},
      {"unique, between entries", 1, Unique(15), 0, ISAM_OK, Unique(20)},
      {"unique, between entries, strictly", 1, Unique(15), 1, ISAM_OK, Unique(20)},
      {"unique, below the first", 1, Unique(0), 0, ISAM_OK, Unique(10)},
      {"unique, strictly after the last", 1, Unique(40), 1, ISAM_NO_RECORD, {}},
      {"unique, beyond the last", 1, Unique(41), 0, ISAM_NO_RECORD, {}},
      {"dups, zero suffix finds the first equal", 2, Dup(5, 0), 0, ISAM_OK, Dup(5, 1)},
      {"dups, own value", 2, Dup(5, 3), 0, ISAM_OK, Dup(5, 3)},
      {"dups, strictly after the first equal", 2, Dup(5, 1), 1, ISAM_OK, Dup(5, 3)},
      {"dups, strictly after the last equal", 2, Dup(5, 3), 1, ISAM_OK, Dup(7, 2)},
      {"dups, suffix between record numbers", 2, Dup(7, 3), 0, ISAM_OK, Dup(7, 4)},
      {"dups, strictly after the last entry", 2, Dup(7, 4), 1, ISAM_NO_RECORD, {}},
      {"dups, beyond every value", 2, Dup(8, 0), 0, ISAM_NO_RECORD, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t length = c.key == 1 ? 4 : 8;
    ASSERT_EQ(c.target.size(), length);
    Bytes out(length, 0xee);
    ASSERT_EQ(isam_next_key(static_cast<int16_t>(t_ + c.key), c.target.data(), c.strictly_greater,
                            out.data()),
              c.status);
    // Past the end the output is left as it was.
    EXPECT_EQ(out, c.status == ISAM_OK ? c.expected : Bytes(length, 0xee));
  }
}

TEST_F(NextKeyTest, StepsStrictlyAfterEachValueVisitEveryEntryInKeyOrder) {
  Add({3, 1, 2, 5, 4}, {9, 8, 9, 8, 9});
  struct Walk {
    int key;
    Bytes start;
    std::vector<Bytes> expected;
  };
  const Walk walks[] = {
      {1, Unique(0), {Unique(1), Unique(2), Unique(3), Unique(4), Unique(5)}},
      {2, Dup(0, 0), {Dup(8, 2), Dup(8, 4), Dup(9, 1), Dup(9, 3), Dup(9, 5)}},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.key);
    const auto number = static_cast<int16_t>(t_ + w.key);
    std::vector<Bytes> seen;
    Bytes key(w.start.size());
    int16_t st = isam_next_key(number, w.start.data(), 0, key.data());
    while (st == ISAM_OK) {
      seen.push_back(key);
      const Bytes at = key;
      st = isam_next_key(number, at.data(), 1, key.data());
    }
    EXPECT_EQ(st, ISAM_NO_RECORD);
    EXPECT_EQ(seen, w.expected);
  }
}

TEST_F(NextKeyTest, LeavesTheCurrentRecordAndTheSetAlone) {
  Add({10, 20, 30, 40}, {5, 7, 5, 7});
  Bytes rec(64), key(8);
  // A set over key 2 value 5 stands on record 1 (k1 10).
  const Bytes five = Dup(5, 0);
  ASSERT_EQ(FRSSET(static_cast<int16_t>(t_ + 2), five.data(), rec.data(), 4), ISAM_OK);
  ASSERT_EQ(K1(rec), 10u);
  // Steps on both keys, one of them past the end.
  ASSERT_EQ(isam_next_key(static_cast<int16_t>(t_ + 2), Dup(7, 0).data(), 0, key.data()), ISAM_OK);
  ASSERT_EQ(isam_next_key(static_cast<int16_t>(t_ + 1), Unique(30).data(), 0, key.data()), ISAM_OK);
  ASSERT_EQ(isam_next_key(static_cast<int16_t>(t_ + 2), Dup(7, 4).data(), 1, key.data()),
            ISAM_NO_RECORD);
  // The set goes on from record 1 to record 3 and ends there.
  ASSERT_EQ(NXTSET(static_cast<int16_t>(t_ + 2), rec.data()), ISAM_OK);
  EXPECT_EQ(K1(rec), 30u);
  EXPECT_EQ(NXTSET(static_cast<int16_t>(t_ + 2), rec.data()), ISAM_NO_RECORD);
  // The current record is still record 3: NXTREC on key 1 continues from
  // its value, and RWTREC replaces it.
  ASSERT_EQ(isam_next_key(static_cast<int16_t>(t_ + 1), Unique(0).data(), 0, key.data()), ISAM_OK);
  ASSERT_EQ(NXTREC(static_cast<int16_t>(t_ + 1), rec.data()), ISAM_OK);
  EXPECT_EQ(K1(rec), 40u);
  ASSERT_EQ(isam_next_key(static_cast<int16_t>(t_ + 1), Unique(10).data(), 0, key.data()), ISAM_OK);
  ASSERT_EQ(RWTREC(t_, Rec(41, 7).data()), ISAM_OK);
  EXPECT_EQ(EQLREC(static_cast<int16_t>(t_ + 1), Unique(40).data(), rec.data()), ISAM_NO_RECORD);
  ASSERT_EQ(EQLREC(static_cast<int16_t>(t_ + 1), Unique(41).data(), rec.data()), ISAM_OK);
  // Without any current record, a step makes none.
  CLISAM();
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(table_.Open(), ISAM_OK);
  t_ = table_.def.table_number;
  ASSERT_EQ(isam_next_key(static_cast<int16_t>(t_ + 1), Unique(0).data(), 0, key.data()), ISAM_OK);
  EXPECT_EQ(NXTREC(static_cast<int16_t>(t_ + 1), rec.data()), ISAM_NO_CURRENT);
  EXPECT_EQ(RWTREC(t_, Rec(50, 7).data()), ISAM_NO_CURRENT);
}

TEST_F(NextKeyTest, RefusesWhatTheOtherKeyCallsRefuse) {
  Add({10}, {5});
  const Bytes target = Dup(0, 0);
  Bytes out(8);
  struct Case {
    const char* what;
    int16_t number;
    const void* target;
    void* out;
    int16_t status;
  };
  const Case cases[] = {
      {"table number", t_, target.data(), out.data(), ISAM_WRONG_NUMBER},
      {"null target", static_cast<int16_t>(t_ + 1), nullptr, out.data(), ISAM_BAD_ARGUMENT},
      {"null output", static_cast<int16_t>(t_ + 1), target.data(), nullptr, ISAM_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isam_next_key(c.number, c.target, 0, c.out), c.status);
    EXPECT_EQ(GTEREC(c.number, c.target, c.out == nullptr ? nullptr : Bytes(64).data()), c.status);
  }
  // A closed table, and a stopped engine.
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  EXPECT_EQ(isam_next_key(static_cast<int16_t>(t_ + 1), target.data(), 0, out.data()),
            ISAM_NOT_OPEN);
  CLISAM();
  EXPECT_EQ(isam_next_key(static_cast<int16_t>(t_ + 1), target.data(), 0, out.data()),
            ISAM_NOT_STARTED);
}

TEST_F(NextKeyTest, AnEmptyKeyHasNoEntry) {
  Bytes out(8, 0xee);
  for (int16_t strictly : {int16_t{0}, int16_t{1}}) {
    EXPECT_EQ(isam_next_key(static_cast<int16_t>(t_ + 2), Dup(0, 0).data(), strictly, out.data()),
              ISAM_NO_RECORD);
  }
  EXPECT_EQ(out, Bytes(8, 0xee));
}

}  // namespace
