// The host's reclamation, a slice at a time, against a model: adds,
// rewrites and deletes land between slices (in the prefix being copied,
// in the tail being caught up, on records already copied), a set walk
// goes on across slices and the swap, and after the swap every record is
// checked by both keys, then again after a reopen, with the files
// verified.  Also: the dead share and the floor that start the host's own
// reclamation on the sync thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "isam.h"
#include "support/start_engine.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::TempDir;
using isam::testing::TwoKeyTable;

// Bytes 0-3: the record's own name (key 1, unique); 4-7: its group (key
// 2, duplicates), both big-endian so that the keys sort as the numbers;
// the rest: a version, repeated.
struct Rec {
  uint32_t name;
  uint32_t group;
  uint32_t version;
};

void PutBig(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t GetBig(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::vector<uint8_t> Image(const Rec& r, uint16_t length) {
  std::vector<uint8_t> b(length, static_cast<uint8_t>(r.version * 7 + r.name));
  PutBig(r.name, b.data());
  PutBig(r.group, b.data() + 4);
  if (length >= 12) PutBig(r.version, b.data() + 8);
  return b;
}

struct Case {
  const char* name;
  uint16_t record_length;
  uint32_t records;      // added before the reclamation starts
  uint64_t slice_slots;  // slots per slice
  int ops_per_slice;     // writes between two slices
};

class ReclaimModelTest : public ::testing::TestWithParam<Case> {
 protected:
  ReclaimModelTest() : table_(dir_.path() + "/t", GetParam().record_length) {}
  void SetUp() override {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    // The host's own reclamation stays off: the test drives the slices.
    ASSERT_EQ(isam_set_reclaim(0, 0), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK) << isam_last_error();
  }
  void TearDown() override {
    CLISAM();
    isam_set_reclaim(ISAM_DEFAULT_RECLAIM_DEAD_PERCENT, ISAM_DEFAULT_RECLAIM_FLOOR_BYTES);
  }
  int16_t tn() const { return table_.def.table_number; }
  int16_t key1() const { return static_cast<int16_t>(tn() + 1); }
  int16_t key2() const { return static_cast<int16_t>(tn() + 2); }
  uint16_t len() const { return GetParam().record_length; }

  void Add(uint32_t group) {
    Rec r{next_name_++, group, 0};
    ASSERT_EQ(ADDREC(tn(), Image(r, len()).data()), ISAM_OK) << isam_last_error();
    model_[r.name] = r;
  }
  // Reads the record by key 1 (making it current) and checks it whole.
  void Read(uint32_t name) {
    std::vector<uint8_t> buf(len());
    uint8_t key[4];
    PutBig(name, key);
    ASSERT_EQ(EQLREC(key1(), key, buf.data()), ISAM_OK) << isam_last_error();
    ASSERT_EQ(buf, Image(model_.at(name), len())) << "record " << name;
  }
  void Rewrite(uint32_t name, uint32_t group) {
    ASSERT_NO_FATAL_FAILURE(Read(name));
    Rec r = model_.at(name);
    r.group = group;
    ++r.version;
    ASSERT_EQ(RWTREC(tn(), Image(r, len()).data()), ISAM_OK) << isam_last_error();
    model_[name] = r;
  }
  void Delete(uint32_t name) {
    ASSERT_NO_FATAL_FAILURE(Read(name));
    ASSERT_EQ(DELREC(tn()), ISAM_OK) << isam_last_error();
    model_.erase(name);
  }
  uint32_t AnyName() {
    auto it = model_.lower_bound(static_cast<uint32_t>(rng_() % next_name_));
    if (it == model_.end()) it = model_.begin();
    return it->first;
  }
  void RandomWrite() {
    const int op = static_cast<int>(rng_() % 10);
    const uint32_t group = static_cast<uint32_t>(rng_() % 13);
    if (op < 3 || model_.size() < 10) {
      Add(group);
    } else if (op < 8) {
      Rewrite(AnyName(), group);
    } else {
      Delete(AnyName());
    }
  }
  // Every record by key 1 in order, and every group's set by key 2.
  void CheckAll() {
    std::vector<uint8_t> buf(len());
    auto it = model_.begin();
    for (int16_t st = FRSREC(key1(), buf.data()); st == ISAM_OK; st = NXTREC(key1(), buf.data())) {
      ASSERT_NE(it, model_.end()) << "more records than the model";
      ASSERT_EQ(buf, Image(it->second, len())) << "record " << it->first;
      ++it;
    }
    ASSERT_EQ(it, model_.end()) << "fewer records than the model";
    for (uint32_t g = 0; g < 13; ++g) {
      std::map<uint32_t, Rec> want;
      for (const auto& [name, r] : model_)
        if (r.group == g) want[name] = r;
      size_t seen = 0;
      uint8_t key[8] = {};
      PutBig(g, key);
      for (int16_t st = FRSSET(key2(), key, buf.data(), 4); st == ISAM_OK;
           st = NXTSET(key2(), buf.data())) {
        const uint32_t name = GetBig(buf.data());
        ASSERT_EQ(want.count(name), 1u) << "group " << g << " record " << name;
        ASSERT_EQ(buf, Image(want[name], len()));
        ++seen;
      }
      ASSERT_EQ(seen, want.size()) << "group " << g;
    }
    int findings = 0;
    EXPECT_EQ(isam_verify(
                  tn(), [](const isam_finding*, void* c) { ++*static_cast<int*>(c); }, &findings),
              ISAM_OK)
        << isam_last_error();
    EXPECT_EQ(findings, 0);
  }
  uint64_t DataBytes() {
    struct stat st {};
    EXPECT_EQ(::stat((table_.base + ".dat").c_str(), &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }

  TempDir dir_;
  TwoKeyTable table_;
  std::map<uint32_t, Rec> model_;
  uint32_t next_name_ = 1;
  std::mt19937 rng_{20261219};
};

TEST_P(ReclaimModelTest, WritesBetweenSlicesAreAllInTheSwappedTable) {
  const Case& c = GetParam();
  for (uint32_t i = 0; i < c.records; ++i) ASSERT_NO_FATAL_FAILURE(Add(i % 13));
  // Dead space: most records rewritten twice, a fifth deleted.
  for (int round = 0; round < 2; ++round)
    for (uint32_t name = 1; name < next_name_; name += 1 + round)
      if (model_.count(name) != 0) {
        ASSERT_NO_FATAL_FAILURE(Rewrite(name, (name + round) % 13));
      }
  for (uint32_t name = 3; name < next_name_; name += 5) ASSERT_NO_FATAL_FAILURE(Delete(name));
  const uint64_t before = DataBytes();

  // A set walk of group 5 that goes on across the slices and the swap
  // (nothing is written while it goes on).
  std::map<uint32_t, Rec> walked;
  std::map<uint32_t, Rec> walk_want;
  for (const auto& [name, r] : model_)
    if (r.group == 5) walk_want[name] = r;
  std::vector<uint8_t> buf(len());
  uint8_t key[8] = {};
  const uint32_t walk_group = 5;
  PutBig(walk_group, key);
  ASSERT_EQ(FRSSET(key2(), key, buf.data(), 4), ISAM_OK);
  bool walking = true;
  auto step_walk = [&]() {
    walked[GetBig(buf.data())] = {};
    if (NXTSET(key2(), buf.data()) != ISAM_OK) walking = false;
  };

  bool finished = false;
  int slices = 0;
  while (!finished) {
    ASSERT_TRUE(isam::Engine::Get().TEST_ReclaimSlice(tn(), c.slice_slots, &finished).ok())
        << "slice " << slices;
    ++slices;
    if (finished) break;
    ASSERT_LT(slices, 5000) << "the reclamation never reached its swap";
    if (walking) {
      step_walk();
      continue;  // the walk's record stays current into the next slice
    }
    for (int i = 0; i < c.ops_per_slice; ++i) ASSERT_NO_FATAL_FAILURE(RandomWrite());
  }
  EXPECT_GT(slices, 3) << "the reclamation took too few slices to interleave";
  // The walk goes on from where it stood before the swap.
  while (walking) step_walk();
  EXPECT_EQ(walked.size(), walk_want.size());
  for (const auto& [name, r] : walk_want) EXPECT_EQ(walked.count(name), 1u) << name;

  ASSERT_NO_FATAL_FAILURE(CheckAll());
  EXPECT_LT(DataBytes(), before);
  // Writes after the swap, then the same again from a reopen.
  for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(RandomWrite());
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK) << isam_last_error();
  ASSERT_EQ(table_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_NO_FATAL_FAILURE(CheckAll());
  isam_table_info info{};
  ASSERT_EQ(isam_get_table_info(tn(), &info), ISAM_OK);
  EXPECT_EQ(info.index_rebuilt, 0) << "the installed index was not taken at the reopen";
}

INSTANTIATE_TEST_SUITE_P(Tables, ReclaimModelTest,
                         ::testing::Values(Case{"small_slices", 48, 3000, 97, 3},
                                           Case{"writes_fill_slices", 48, 2000, 40, 25},
                                           // Each slice catches up fewer slots than the writes
                                           // between two slices append: the writes themselves
                                           // must help.
                                           Case{"writer_faster_than_slices", 48, 1500, 8, 30},
                                           Case{"large_records", 1500, 800, 64, 2},
                                           Case{"tiny_slices", 24, 300, 2, 1}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// isam_reclaim runs a reclamation to its swap in the one call, whatever
// the phase the sync thread left one in, with the current record kept, or
// forgotten when it is one just deleted.
TEST(ReclaimCallTest, RunsToTheSwapInOneCall) {
  ASSERT_EQ(isam_set_reclaim(0, 0), ISAM_OK);
  for (const uint64_t slices_before : {0u, 1u, 2u}) {
    for (const bool delete_current : {false, true}) {
      SCOPED_TRACE(std::to_string(slices_before) + " slices before, current " +
                   (delete_current ? "deleted" : "kept"));
      TempDir dir;
      TwoKeyTable table(dir.path() + "/t", 48);
      ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
      ASSERT_EQ(table.Create(), ISAM_OK) << isam_last_error();
      const int16_t tn = table.def.table_number;
      const auto key1 = static_cast<int16_t>(tn + 1);
      std::vector<uint8_t> buf(48);
      for (uint32_t name = 1; name <= 400; ++name)
        ASSERT_EQ(ADDREC(tn, Image(Rec{name, name % 13, 0}, 48).data()), ISAM_OK);
      for (uint32_t name = 1; name <= 400; ++name) {
        const std::vector<uint8_t> image = Image(Rec{name, name % 13, 1}, 48);
        ASSERT_EQ(EQLREC(key1, image.data(), buf.data()), ISAM_OK);
        ASSERT_EQ(RWTREC(tn, image.data()), ISAM_OK);
      }
      bool finished = false;
      for (uint64_t i = 0; i < slices_before; ++i)
        ASSERT_TRUE(isam::Engine::Get().TEST_ReclaimSlice(tn, 100, &finished).ok());
      ASSERT_FALSE(finished);
      uint8_t key[4];
      PutBig(200, key);
      ASSERT_EQ(EQLREC(key1, key, buf.data()), ISAM_OK);
      if (delete_current) {
        ASSERT_EQ(DELREC(tn), ISAM_OK);
      }
      ASSERT_EQ(isam_reclaim(tn), ISAM_OK) << isam_last_error();
      isam_table_info info{};
      ASSERT_EQ(isam_get_table_info(tn, &info), ISAM_OK);
      const uint64_t live = delete_current ? 399 : 400;
      EXPECT_EQ(info.records, live);
      // A record deleted once the reclamation had begun leaves its copy
      // and its tombstone in the new file.
      const uint64_t left = delete_current && slices_before > 0 ? 2 : 0;
      EXPECT_EQ(info.slots, live + left) << "dead slots left after the call";
      if (delete_current) {
        EXPECT_EQ(NXTREC(key1, buf.data()), ISAM_NO_CURRENT);
      } else {
        ASSERT_EQ(NXTREC(key1, buf.data()), ISAM_OK) << "the current record was lost";
        EXPECT_EQ(buf, Image(Rec{201, 201 % 13, 1}, 48));
      }
      CLISAM();
    }
  }
  isam_set_reclaim(ISAM_DEFAULT_RECLAIM_DEAD_PERCENT, ISAM_DEFAULT_RECLAIM_FLOOR_BYTES);
}

// The host's own reclamation: the sync thread starts one once the dead
// slots pass both the share and the floor, and drives it to the swap
// while the host stays idle; short of either, the table is left alone.
struct Trigger {
  const char* name;
  uint32_t dead_percent;
  uint64_t floor_bytes;
  bool reclaimed;
};

TEST(ReclaimTriggerTest, TheSyncThreadReclaimsOnlyPastTheShareAndTheFloor) {
  // 600 records rewritten twice: two slots of three dead, 1200 slots of
  // 48 bytes (56 with the slot's header) or so.
  const Trigger cases[] = {
      {"past both", 50, 4096, true},
      {"below the share", 80, 0, false},
      {"below the floor", 10, uint64_t{1} << 30, false},
      {"turned off", 0, 0, false},
      {"by default (off)", ISAM_DEFAULT_RECLAIM_DEAD_PERCENT, ISAM_DEFAULT_RECLAIM_FLOOR_BYTES,
       false},
  };
  for (const Trigger& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TwoKeyTable table(dir.path() + "/t", 48);
    ASSERT_EQ(isam_set_reclaim(c.dead_percent, c.floor_bytes), ISAM_OK);
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table.Create(), ISAM_OK) << isam_last_error();
    const int16_t tn = table.def.table_number;
    std::vector<uint8_t> buf(48);
    for (uint32_t version = 0; version < 3; ++version) {
      for (uint32_t name = 1; name <= 600; ++name) {
        const std::vector<uint8_t> image = Image(Rec{name, name % 13, version}, 48);
        if (version == 0) {
          ASSERT_EQ(ADDREC(tn, image.data()), ISAM_OK) << isam_last_error();
          continue;
        }
        ASSERT_EQ(EQLREC(static_cast<int16_t>(tn + 1), image.data(), buf.data()), ISAM_OK);
        ASSERT_EQ(RWTREC(tn, image.data()), ISAM_OK) << isam_last_error();
      }
    }
    // Idle from here: the sync thread's slices, 4 ms apart, need well under
    // a second for this table.  Reclaimed (during the writes too, maybe),
    // the dead share ends below the setting; left alone, every slot stays.
    isam_table_info info{};
    auto below_share = [&] {
      return info.slots < 1800 && (info.slots - info.records) * 100 < info.slots * c.dead_percent;
    };
    for (int i = 0; i < (c.reclaimed ? 100 : 15); ++i) {
      ASSERT_EQ(isam_get_table_info(tn, &info), ISAM_OK);
      if (below_share()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(info.records, 600u);
    if (c.reclaimed) {
      EXPECT_TRUE(below_share()) << info.slots << " slots";
    } else {
      EXPECT_EQ(info.slots, 1800u);
    }
    for (uint32_t name = 1; name <= 600; ++name) {
      uint8_t key[4];
      PutBig(name, key);
      ASSERT_EQ(EQLREC(static_cast<int16_t>(tn + 1), key, buf.data()), ISAM_OK) << name;
      ASSERT_EQ(buf, Image(Rec{name, name % 13, 2}, 48)) << name;
    }
    CLISAM();
  }
  isam_set_reclaim(ISAM_DEFAULT_RECLAIM_DEAD_PERCENT, ISAM_DEFAULT_RECLAIM_FLOOR_BYTES);
}

}  // namespace
