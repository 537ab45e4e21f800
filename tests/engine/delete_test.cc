// DELREC: what a delete removes, what it leaves (the neighbours, the
// current position), and that nothing brings a deleted record back: a
// reopen, a crash, an index rebuild, a salvage or a compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "isam.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

constexpr uint32_t kRecords = 9;
constexpr int16_t kKey1 = 1;  // unique, bytes 0-3
constexpr int16_t kKey2 = 2;  // duplicates, bytes 4-7

struct Rec {
  uint8_t bytes[64];
  uint32_t k1() const {
    uint32_t v;
    std::memcpy(&v, bytes, 4);
    return v;
  }
};

Rec Make(uint32_t k1, uint32_t k2, uint8_t fill = 0) {
  Rec r;
  std::memset(r.bytes, fill, sizeof r.bytes);
  std::memcpy(r.bytes, &k1, 4);
  std::memcpy(r.bytes + 4, &k2, 4);
  return r;
}

// Records k1 = 1 .. 9, k2 = k1 % 3, added in that order: key 2 holds
// 3 6 9 | 1 4 7 | 2 5 8 (values 0, 1, 2, each in the order added).
class DeleteTest : public ::testing::Test {
  // Public: the case tables call these through the fixture.
 public:
  void SetUp() override {
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK);
    for (uint32_t i = 1; i <= kRecords; ++i) {
      Rec r = Make(i, i % 3, static_cast<uint8_t>(i));
      ASSERT_EQ(ADDREC(t(), r.bytes), ISAM_OK);
    }
  }
  void TearDown() override {
    if (!isam::testing::ExpectOpenTableVerifies(table_.def)) tmp_.Keep();
    CLISAM();
  }
  // A table as SetUp makes it, from scratch.
  void Reset() {
    CLISAM();
    std::remove((table_.base + ".dat").c_str());
    std::remove((table_.base + ".idx").c_str());
    SetUp();
  }
  int16_t t() const { return table_.def.table_number; }
  int16_t key(int16_t k) const { return static_cast<int16_t>(t() + k); }

  int16_t ReadK1(uint32_t k1, Rec* out) {
    uint8_t value[4];
    std::memcpy(value, &k1, 4);
    return EQLREC(key(kKey1), value, out->bytes);
  }
  int16_t Delete(uint32_t k1) {
    Rec r;
    const int16_t st = ReadK1(k1, &r);
    return st == ISAM_OK ? DELREC(t()) : st;
  }
  // The k1 of every record in key k's order.
  std::vector<uint32_t> Walk(int16_t k) {
    std::vector<uint32_t> out;
    Rec r;
    for (int16_t st = FRSREC(key(k), r.bytes); st == ISAM_OK; st = NXTREC(key(k), r.bytes))
      out.push_back(r.k1());
    return out;
  }
  std::vector<uint32_t> Set(uint32_t k2) {
    std::vector<uint32_t> out;
    uint8_t value[8] = {};
    std::memcpy(value, &k2, 4);
    Rec r;
    for (int16_t st = FRSSET(key(kKey2), value, r.bytes, 4); st == ISAM_OK;
         st = NXTSET(key(kKey2), r.bytes))
      out.push_back(r.k1());
    return out;
  }
  // The record number of key 2's first entry at or after value k2: the
  // entry's last 4 bytes, big-endian.
  uint32_t RecordNumberAtK2(uint32_t k2) {
    uint8_t target[8] = {}, got[8] = {};
    std::memcpy(target, &k2, 4);
    EXPECT_EQ(isam_next_key(key(kKey2), target, 0, got), ISAM_OK);
    return (uint32_t{got[4]} << 24) | (uint32_t{got[5]} << 16) | (uint32_t{got[6]} << 8) | got[7];
  }

  isam::testing::TempDir tmp_;
  isam::testing::TwoKeyTable table_{tmp_.File("t"), 64};
};

// After the deletes and what follows them, every read agrees: the walks of
// both keys, the set walks, exact reads of the deleted and of the kept.
TEST_F(DeleteTest, DeletedRecordsStayGoneWhateverFollows) {
  struct Case {
    const char* name;
    std::vector<uint32_t> deleted;
    std::function<void(DeleteTest&)> then;
    std::vector<uint32_t> also_gone = {};  // deleted by `then`
  };
  const Case cases[] = {
      {"nothing else", {5}, [](DeleteTest&) {}},
      {"first and last of the table", {1, 9}, [](DeleteTest&) {}},
      {"a whole duplicate value", {1, 4, 7}, [](DeleteTest&) {}},
      {"reopen",
       {3, 8},
       [](DeleteTest& f) {
         ASSERT_EQ(CLIFIL(&f.table_.def), ISAM_OK);
         ASSERT_EQ(f.table_.Open(), ISAM_OK);
       }},
      {"index rebuild",
       {2, 6},
       [](DeleteTest& f) { ASSERT_EQ(isam_rebuild_index(f.t()), ISAM_OK); }},
      {"salvage",
       {4},
       [](DeleteTest& f) { ASSERT_EQ(isam_salvage(f.t(), nullptr, nullptr), ISAM_OK); }},
      {"compaction, then reopen",
       {2, 5, 9},
       [](DeleteTest& f) {
         ASSERT_EQ(isam_compact(f.t()), ISAM_OK);
         ASSERT_EQ(CLIFIL(&f.table_.def), ISAM_OK);
         ASSERT_EQ(f.table_.Open(), ISAM_OK);
       }},
      {"a process killed after the delete",
       {7},
       [](DeleteTest& f) {
         // The table is reopened in a child that deletes and dies without
         // a close: the next open replays the tombstone over the index
         // checkpoint the close left.
         ASSERT_EQ(CLIFIL(&f.table_.def), ISAM_OK);
         const auto child = isam::testing::RunInChild(20, [&] {
           if (f.table_.Open() != ISAM_OK) return 1;
           return f.Delete(6) == ISAM_OK ? 0 : 2;
         });
         ASSERT_EQ(child.exit_code, 0);
         ASSERT_EQ(f.table_.Open(), ISAM_OK);
         isam_table_info info{};
         ASSERT_EQ(isam_get_table_info(f.t(), &info), ISAM_OK);
         EXPECT_EQ(info.recovered, 1);
         EXPECT_EQ(info.index_rebuilt, 0);
       },
       {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (uint32_t k1 : c.deleted) ASSERT_EQ(Delete(k1), ISAM_OK) << k1;
    c.then(*this);
    std::vector<uint32_t> gone = c.deleted;
    gone.insert(gone.end(), c.also_gone.begin(), c.also_gone.end());
    auto kept = [&](std::vector<uint32_t> order) {
      std::erase_if(order, [&](uint32_t k1) {
        return std::find(gone.begin(), gone.end(), k1) != gone.end();
      });
      return order;
    };
    EXPECT_EQ(Walk(kKey1), kept({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Walk(kKey2), kept({3, 6, 9, 1, 4, 7, 2, 5, 8}));
    EXPECT_EQ(Set(0), kept({3, 6, 9}));
    EXPECT_EQ(Set(1), kept({1, 4, 7}));
    EXPECT_EQ(Set(2), kept({2, 5, 8}));
    for (uint32_t k1 = 1; k1 <= kRecords; ++k1) {
      Rec r;
      const bool is_gone = std::find(gone.begin(), gone.end(), k1) != gone.end();
      ASSERT_EQ(ReadK1(k1, &r), is_gone ? ISAM_NO_RECORD : ISAM_OK) << k1;
      if (!is_gone) {
        EXPECT_EQ(std::memcmp(r.bytes, Make(k1, k1 % 3, uint8_t(k1)).bytes, 64), 0);
      }
    }
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(t(), &info), ISAM_OK);
    EXPECT_EQ(info.records, kRecords - gone.size());
    ASSERT_EQ(isam_verify(t(), nullptr, nullptr), ISAM_OK);
  }
}

// The deleted record stays the position of the walk that reached it: the
// next step delivers the record that followed it in that walk's order.
TEST_F(DeleteTest, WalkGoesOnFromTheDeletedRecord) {
  struct Case {
    const char* name;
    std::function<int16_t(DeleteTest&, Rec*)> reach;  // reads the record to delete
    std::function<int16_t(DeleteTest&, Rec*)> step;
    uint32_t deleted, next;  // k1 of the deleted record and of the next
  };
  auto read_k1 = [](uint32_t k1) {
    return [k1](DeleteTest& f, Rec* r) { return f.ReadK1(k1, r); };
  };
  auto next_on = [](int16_t k) {
    return [k](DeleteTest& f, Rec* r) { return NXTREC(f.key(k), r->bytes); };
  };
  const Case cases[] = {
      {"key 1 walk", read_k1(4), next_on(kKey1), 4, 5},
      {"key 2 walk across values", read_k1(9), next_on(kKey2), 9, 1},
      {"key 2 walk within a value", read_k1(4), next_on(kKey2), 4, 7},
      {"set walk",
       [](DeleteTest& f, Rec* r) {
         uint8_t value[8] = {};
         const uint32_t k2 = 2;
         std::memcpy(value, &k2, 4);
         return FRSSET(f.key(kKey2), value, r->bytes, 4);
       },
       [](DeleteTest& f, Rec* r) { return NXTSET(f.key(kKey2), r->bytes); }, 2, 5},
      {"after an add",
       [](DeleteTest& f, Rec*) {
         Rec r = Make(4000, 1);  // the last of value 1 in key 2
         return ADDREC(f.t(), r.bytes);
       },
       [](DeleteTest& f, Rec* r) { return NXTREC(f.key(kKey2), r->bytes); }, 4000, 2},
      {"after a rewrite",
       [](DeleteTest& f, Rec* r) {
         EXPECT_EQ(f.ReadK1(5, r), ISAM_OK);
         // Moves to value 0, between records 3 and 6 by its number.
         Rec w = Make(5, 0, 0x55);
         return RWTREC(f.t(), w.bytes);
       },
       [](DeleteTest& f, Rec* r) { return NXTREC(f.key(kKey2), r->bytes); }, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Rec r;
    ASSERT_EQ(c.reach(*this, &r), ISAM_OK);
    ASSERT_EQ(DELREC(t()), ISAM_OK);
    ASSERT_EQ(c.step(*this, &r), ISAM_OK);
    EXPECT_EQ(r.k1(), c.next);
    EXPECT_EQ(ReadK1(c.deleted, &r), ISAM_NO_RECORD);
  }
}

TEST_F(DeleteTest, RefusedWithoutARecordToDelete) {
  Rec r;
  struct Case {
    const char* name;
    std::function<void()> before;
    int16_t number_offset;
    int16_t want;
  };
  const Case cases[] = {
      {"no read since open",
       [&] {
         ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
         ASSERT_EQ(table_.Open(), ISAM_OK);
       },
       0, ISAM_NO_CURRENT},
      {"second delete", [&] { ASSERT_EQ(Delete(3), ISAM_OK); }, 0, ISAM_NO_CURRENT},
      {"a failed read leaves the deleted record current",
       [&] {
         ASSERT_EQ(Delete(2), ISAM_OK);
         ASSERT_EQ(ReadK1(777, &r), ISAM_NO_RECORD);
       },
       0, ISAM_NO_CURRENT},
      {"a key number", [&] { ASSERT_EQ(ReadK1(5, &r), ISAM_OK); }, kKey1, ISAM_WRONG_NUMBER},
      {"a number not open", [&] { ASSERT_EQ(ReadK1(5, &r), ISAM_OK); }, 100, ISAM_NOT_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(DELREC(static_cast<int16_t>(t() + c.number_offset)), c.want);
  }
  // A rewrite cannot bring a deleted record back either.
  ASSERT_EQ(Delete(8), ISAM_OK);
  Rec w = Make(8, 2);
  EXPECT_EQ(RWTREC(t(), w.bytes), ISAM_NO_CURRENT);
  EXPECT_EQ(ReadK1(8, &r), ISAM_NO_RECORD);
  // Read-only: refused, nothing deleted.
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  table_.def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  ASSERT_EQ(table_.Open(), ISAM_OK);
  ASSERT_EQ(ReadK1(5, &r), ISAM_OK);
  EXPECT_EQ(DELREC(t()), ISAM_ACCESS_DENIED);
  EXPECT_EQ(ReadK1(5, &r), ISAM_OK);
}

// A deleted record's unique values are free for a new record, also once
// the index is rebuilt from a log that holds both (the deleted one ends in
// its tombstone).
TEST_F(DeleteTest, UniqueValueOfADeletedRecordIsFreeForANewOne) {
  Rec r;
  ASSERT_EQ(Delete(5), ISAM_OK);
  Rec again = Make(5, 1, 0xee);
  ASSERT_EQ(ADDREC(t(), again.bytes), ISAM_OK);
  for (const char* after : {"add", "rebuild", "compaction"}) {
    SCOPED_TRACE(after);
    if (std::string(after) == "rebuild") {
      ASSERT_EQ(isam_rebuild_index(t()), ISAM_OK);
    }
    if (std::string(after) == "compaction") {
      ASSERT_EQ(isam_compact(t()), ISAM_OK);
    }
    ASSERT_EQ(ReadK1(5, &r), ISAM_OK);
    EXPECT_EQ(std::memcmp(r.bytes, again.bytes, 64), 0);
    EXPECT_EQ(Set(1), (std::vector<uint32_t>{1, 4, 7, 5}));
    EXPECT_EQ(Set(2), (std::vector<uint32_t>{2, 8}));
  }
}

// The deleted records' numbers are never handed out again, compaction and
// reopen included, and the figures count deleted records apart until a
// compaction gives their space back.
TEST_F(DeleteTest, CountsDeletedAndNeverReusesTheirNumbers) {
  ASSERT_EQ(Delete(9), ISAM_OK);  // the highest number given out
  ASSERT_EQ(Delete(3), ISAM_OK);
  isam_table_info info{};
  auto expect_info = [&](uint64_t records, uint64_t slots, uint64_t deleted) {
    ASSERT_EQ(isam_get_table_info(t(), &info), ISAM_OK);
    EXPECT_EQ(info.records, records);
    EXPECT_EQ(info.slots, slots);
    EXPECT_EQ(info.deleted, deleted);
  };
  expect_info(7, 11, 2);
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  ASSERT_EQ(table_.Open(), ISAM_OK);
  expect_info(7, 11, 2);  // counted from the file by this open
  const uint64_t before_bytes = info.data_bytes;
  ASSERT_EQ(isam_compact(t()), ISAM_OK);
  expect_info(7, 7, 0);
  EXPECT_LT(info.data_bytes, before_bytes);
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  ASSERT_EQ(table_.Open(), ISAM_OK);
  Rec fresh = Make(10, 77);
  ASSERT_EQ(ADDREC(t(), fresh.bytes), ISAM_OK);
  EXPECT_EQ(RecordNumberAtK2(77), 10u) << "number 9 was deleted, not free";
  expect_info(8, 8, 0);
}

}  // namespace
