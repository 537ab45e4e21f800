// The tables open for writing as one group: after a power cut they reopen to
// one prefix of the host's writes across all of them, a table written and
// then left idle becomes durable by the engine's own sync points, a process
// death keeps every tail, a cut in the middle of a sync point or of a
// recovery still leaves one prefix, and a data file of format version 1
// opens and is upgraded.  All on the fault-injecting Env.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "data/data_format.h"
#include "io/env.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 32;

std::vector<uint8_t> Rec(uint32_t id, uint8_t flag) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(id * 13));
  std::memcpy(r.data(), &id, 4);
  std::memset(r.data() + 4, 0, 4);
  r[8] = flag;
  return r;
}

// One write of the host: record `id` of table `table` (0: A, 1: B) with
// `flag` (0 for the add, more for a rewrite).
struct Write {
  int table;
  uint32_t id;
  uint8_t flag;
};

class SyncGroupTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(isam::testing::StartEngineOn(&env_), ISAM_OK); }
  void TearDown() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
    isam::Engine::Get().TEST_options().data.sync_every_writes = saved_.data.sync_every_writes;
  }

  // A fresh pair of tables under `dir`, created and open.
  void CreateBoth(const std::string& dir) {
    a_ = std::make_unique<TwoKeyTable>(dir + "/a", kRecordLength);
    b_ = std::make_unique<TwoKeyTable>(dir + "/b", kRecordLength);
    ASSERT_EQ(a_->Create(), ISAM_OK);
    ASSERT_EQ(b_->Create(), ISAM_OK);
  }
  int16_t Number(int table) const { return (table == 0 ? a_ : b_)->def.table_number; }
  // Adds or rewrites as the host write says.
  void Do(const Write& w) {
    const int16_t t = Number(w.table);
    if (w.flag == 0) {
      ASSERT_EQ(ADDREC(t, Rec(w.id, 0).data()), ISAM_OK) << isam_last_error();
      return;
    }
    uint8_t buf[kRecordLength];
    ASSERT_EQ(EQLREC(static_cast<int16_t>(t + 1), &w.id, buf), ISAM_OK);
    ASSERT_EQ(RWTREC(t, Rec(w.id, w.flag).data()), ISAM_OK) << isam_last_error();
  }
  // The flag record `id` of `table` shows, or -1 when it is not there.
  int FlagOf(int table, uint32_t id) {
    uint8_t buf[kRecordLength];
    const int16_t st = EQLREC(static_cast<int16_t>(Number(table) + 1), &id, buf);
    EXPECT_TRUE(st == ISAM_OK || st == ISAM_NO_RECORD) << st << " " << isam_last_error();
    return st == ISAM_OK ? buf[8] : -1;
  }
  // Forgets the tables without a close reaching the disk (a power cut
  // came first) and opens both again.
  int16_t Reopen() {
    CLISAM();
    EXPECT_EQ(isam::testing::StartEngine(), ISAM_OK);
    int16_t st = a_->Open();
    if (st == ISAM_OK) st = b_->Open();
    if (st == ISAM_OK) st = isam_recover();
    return st;
  }
  // How far along `writes` (the host's order) the reopened tables are: the
  // number of writes seen, or -1 when what they show is no prefix of it.
  long PrefixSeen(const std::vector<Write>& writes) {
    long seen = 0;
    bool gap = false;
    for (const Write& w : writes) {
      const int flag = FlagOf(w.table, w.id);
      // A write is seen when its record shows its flag or a later one.
      const bool here = flag >= w.flag;
      if (here && gap) return -1;
      if (!here) gap = true;
      if (here) ++seen;
    }
    return seen;
  }
  std::vector<std::string> Files() const { return env_->ListFiles(); }
  // The process dies, the machine does not: every file as the page cache
  // has it, in the same boot, with nothing of the engine's state left.
  void DieKeepingThePageCache() {
    std::vector<std::pair<std::string, std::string>> disk;
    for (const std::string& f : Files()) {
      std::string bytes;
      ASSERT_TRUE(env_->GetContents(f, &bytes));
      disk.emplace_back(f, bytes);
    }
    CLISAM();
    isam::TEST_SetEnv(nullptr);
    env_ = std::make_unique<FaultEnv>();  // the same boot: nothing restarted
    for (const auto& [f, bytes] : disk) env_->SetContents(f, bytes);
    isam::TEST_SetEnv(env_.get());
  }

  std::unique_ptr<FaultEnv> env_;
  std::unique_ptr<TwoKeyTable> a_, b_;
  isam::TableOptions saved_ = isam::Engine::Get().TEST_options();
};

// The fault of per-table sync points: a table whose sync point passes a
// write that depends on another table's (a flag rewritten in A after an add
// to B) is durable while the other table's write is not.  Whatever takes
// the sync point, the whole group is durable with it.
TEST_F(SyncGroupTest, ASyncPointOfOneTableMakesTheWholeGroupDurable) {
  struct Case {
    const char* name;
    uint32_t every_writes;  // A's second write is its last before a sync point
    uint64_t wait_micros;   // between the add to B and the flag
    bool sync_a;            // isam_sync on A after the flag
  };
  const Case kCases[] = {
      {"isam_sync of the flagged table", 0, 0, true},
      {"the flagged table's write count", 2, 0, false},
      {"a second after the group's oldest write", 0, 1'500'000, false},
  };
  for (const Case& c : kCases) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      isam::Engine::Get().TEST_options().data.sync_every_writes = c.every_writes;
      CreateBoth("/x" + std::to_string(seed) + c.name);
      Do({0, 1, 0});
      Do({1, 1, 0});
      env_->AdvanceMicros(c.wait_micros);
      Do({0, 1, 1});
      if (c.sync_a) {
        ASSERT_EQ(isam_sync(Number(0)), ISAM_OK);
      }
      env_->SimulatePowerCut(seed);
      ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
      const int flag = FlagOf(0, 1);
      if (flag == 1) {
        EXPECT_EQ(FlagOf(1, 1), 0) << "the flag is durable, the add it depends on not";
      }
      // On the clock, the engine's thread may have taken the sync point of
      // the first two writes before the flag came; otherwise the flag's
      // write took it.
      if (c.wait_micros == 0) {
        EXPECT_EQ(flag, 1);
      }
      CLISAM();
      ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    }
  }
}

// A failed sync of one table stops the whole group: the group's durable
// point cannot pass that table's writes, so no table may go on as if it
// had.  Each table's next write and its close say which file failed and
// why; a reopen recovers them.
TEST_F(SyncGroupTest, AFailedSyncDisablesWritesOfEveryTableOfTheGroup) {
  CreateBoth("/fail");
  Do({0, 1, 0});
  Do({1, 1, 0});
  env_->FailNth(Op::kSync, 1, ISAM_IO_ERROR);
  EXPECT_EQ(isam_sync(Number(1)), ISAM_IO_ERROR);
  env_->ClearFaults();
  const std::string failing = a_->base + ".dat";
  for (int t : {1, 0}) {
    SCOPED_TRACE(t == 0 ? "A" : "B");
    EXPECT_EQ(ADDREC(Number(t), Rec(2, 0).data()), ISAM_WRITE_DISABLED);
    const std::string why = isam_last_error();
    EXPECT_NE(why.find(failing), std::string::npos) << why;
    EXPECT_NE(why.find("sync failed"), std::string::npos) << why;
  }
  EXPECT_EQ(CLIFIL(&b_->def), ISAM_WRITE_DISABLED);
  EXPECT_NE(std::string(isam_last_error()).find(failing), std::string::npos) << isam_last_error();
  ASSERT_EQ(b_->Open(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(FlagOf(1, 1), 0);
  Do({1, 2, 0});
}

// A table written once and then left alone: the engine's sync point comes
// when its write is a second old, with no further call of the host.
TEST_F(SyncGroupTest, AnIdleTablesWriteBecomesDurableBySyncPointsOfItsOwn) {
  CreateBoth("/idle");
  Do({0, 1, 0});
  const uint64_t syncs = env_->Count(Op::kSync);
  env_->AdvanceMicros(500'000);
  ASSERT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok());
  EXPECT_EQ(env_->Count(Op::kSync), syncs) << "a sync point before one was due";
  env_->AdvanceMicros(1'000'000);
  ASSERT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok());
  EXPECT_GT(env_->Count(Op::kSync), syncs);
  const uint64_t after = env_->Count(Op::kSync);
  env_->AdvanceMicros(5'000'000);
  ASSERT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok());
  EXPECT_EQ(env_->Count(Op::kSync), after) << "a sync point with nothing pending";
  env_->SimulatePowerCut(7);
  ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(FlagOf(0, 1), 0);
}

// The same, taken by the engine's thread: the test moves the fake clock on
// and waits (on the real clock, as long as it takes) for a sync.
TEST_F(SyncGroupTest, TheSyncThreadTakesTheDueSyncPoint) {
  CreateBoth("/thread");
  Do({0, 1, 0});
  EXPECT_TRUE(isam::Engine::Get().TEST_sync_thread_running());
  const uint64_t syncs = env_->Count(Op::kSync);
  env_->AdvanceMicros(1'500'000);
  for (int i = 0; i < 6000 && env_->Count(Op::kSync) == syncs; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(env_->Count(Op::kSync), syncs) << "the thread took no sync point";
  env_->SimulatePowerCut(3);
  ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(FlagOf(0, 1), 0);
}

// A process death keeps the page cache: every tail is taken, in every
// table, whatever the sync points said (the files are copied as the
// kernel has them into a machine that did not restart).
TEST_F(SyncGroupTest, AProcessDeathKeepsEveryTail) {
  CreateBoth("/kill");
  std::vector<Write> writes;
  for (uint32_t i = 1; i <= 20; ++i) writes.push_back({static_cast<int>(i % 2), i, 0});
  for (uint32_t i = 1; i <= 20; i += 3) writes.push_back({static_cast<int>(i % 2), i, 2});
  for (size_t i = 0; i < writes.size(); ++i) {
    Do(writes[i]);
    if (i == 10) {
      ASSERT_EQ(isam_sync(Number(0)), ISAM_OK);
    }
  }
  DieKeepingThePageCache();
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(PrefixSeen(writes), static_cast<long>(writes.size()));
  // And the tails are durable now: a cut after the recovery keeps them.
  env_->SimulatePowerCut(11);
  ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(PrefixSeen(writes), static_cast<long>(writes.size()));
}

// The power fails in the middle of a group sync point (at each of its
// syncs in turn), and again in the middle of the recovery that follows (at
// each sync of the reopen in turn).  Every reopen shows one prefix of the
// host's writes across both tables that holds the last completed sync
// point, and the recovery cut short ends where an uninterrupted one ends.
TEST_F(SyncGroupTest, CutsInASyncPointAndInTheRecoveryLeaveOnePrefix) {
  std::vector<Write> writes;
  for (uint32_t i = 1; i <= 6; ++i) writes.push_back({static_cast<int>(i % 2), i, 0});
  const size_t synced = writes.size();
  for (uint32_t i = 7; i <= 30; ++i) writes.push_back({static_cast<int>(i % 2), i, 0});
  for (uint32_t i = 2; i <= 30; i += 5) writes.push_back({static_cast<int>(i % 2), i, 3});
  for (uint64_t at = 1; at <= 4; ++at) {
    for (uint64_t recovery_at = 0; recovery_at <= 8; ++recovery_at) {
      const uint64_t seed = at * 100 + recovery_at;
      SCOPED_TRACE("cut at sync " + std::to_string(at) + " of the sync point, at sync " +
                   std::to_string(recovery_at) + " of the recovery");
      CreateBoth("/cut" + std::to_string(seed));
      for (size_t i = 0; i < synced; ++i) Do(writes[i]);
      ASSERT_EQ(isam_sync(Number(1)), ISAM_OK);
      for (size_t i = synced; i < writes.size(); ++i) Do(writes[i]);
      env_->PowerCutAtSync(at, seed);
      (void)isam_sync(Number(0));
      env_->ClearFaults();
      CLISAM();
      // What an uninterrupted recovery of this disk shows, on a copy.
      long expected = -1;
      {
        std::vector<std::pair<std::string, std::string>> disk;
        for (const std::string& f : Files()) {
          std::string bytes;
          ASSERT_TRUE(env_->GetDurable(f, &bytes));
          disk.emplace_back(f, bytes);
        }
        isam::TEST_SetEnv(nullptr);
        FaultEnv copy;
        copy.Reboot();  // a boot other than the one that wrote the tails
        for (const auto& [f, bytes] : disk) copy.SetContents(f, bytes);
        isam::TEST_SetEnv(&copy);
        ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
        ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
        expected = PrefixSeen(writes);
        CLISAM();
        isam::TEST_SetEnv(env_.get());
        ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
      }
      EXPECT_GE(expected, static_cast<long>(synced));
      if (recovery_at > 0) {
        env_->PowerCutAtSync(recovery_at, seed + 1);
        (void)Reopen();
        env_->ClearFaults();
        CLISAM();
        ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
      }
      ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
      EXPECT_EQ(PrefixSeen(writes), expected);
      EXPECT_EQ(isam_verify(Number(0), nullptr, nullptr), ISAM_OK);
      EXPECT_EQ(isam_verify(Number(1), nullptr, nullptr), ISAM_OK);
      CLISAM();
      ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    }
  }
}

// The newest header of a group may be in the table opened last, and a
// header open before it may be older than it says (its last write failed
// or was lost), member count included: here A's header is from before B
// joined and says A was alone.  Nothing is cut until the host says that
// every table is open; then A keeps the write B's header vouches for.
TEST_F(SyncGroupTest, NoRecoveryRunsBeforeTheHostSaysEveryTableIsOpen) {
  CreateBoth("/late");
  ASSERT_EQ(CLIFIL(&b_->def), ISAM_OK);
  Do({0, 1, 0});
  ASSERT_EQ(isam_sync(Number(0)), ISAM_OK);
  const std::string a_data = a_->base + ".dat";
  std::string alone;
  ASSERT_TRUE(env_->GetDurable(a_data, &alone));
  alone.resize(isam::kSlotsOffset);
  ASSERT_EQ(b_->Open(), ISAM_OK) << isam_last_error();
  Do({1, 1, 0});
  Do({0, 2, 0});
  ASSERT_EQ(isam_sync(Number(0)), ISAM_OK);
  env_->AdvanceMicros(1'500'000);
  env_->SimulatePowerCut(7);
  CLISAM();
  std::string bytes;
  ASSERT_TRUE(env_->GetContents(a_data, &bytes));
  bytes.replace(0, alone.size(), alone);
  env_->SetContents(a_data, bytes);

  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(a_->Open(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(FlagOf(0, 1), 0);
  EXPECT_EQ(FlagOf(0, 2), -1) << "shown before its group was recovered";
  ASSERT_EQ(b_->Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(FlagOf(1, 1), 0);
  EXPECT_EQ(FlagOf(0, 2), 0) << "a write a sync point made durable was cut";
  // And the cut is on the disk: a second cut keeps it.
  env_->SimulatePowerCut(8);
  ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(FlagOf(0, 2), 0);
}

// An open takes the count of deleted records for the slots its header
// vouches for from the header and counts only the slots after them: the
// figure agrees with the records left after a clean close, a process death
// and a power cut, with tombstones on both sides of the last sync point.
TEST_F(SyncGroupTest, TheDeletedCountAgreesWithTheRecordsAfterEveryEnd) {
  enum class End { kClose, kDeath, kCut };
  const struct {
    const char* name;
    End end;
  } kCases[] = {{"closed", End::kClose}, {"killed", End::kDeath}, {"power cut", End::kCut}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CreateBoth(std::string("/deleted-") + c.name);
    for (uint32_t i = 1; i <= 20; ++i) Do({0, i, 0});
    auto erase = [&](uint32_t id) {
      uint8_t buf[kRecordLength];
      ASSERT_EQ(EQLREC(static_cast<int16_t>(Number(0) + 1), &id, buf), ISAM_OK);
      ASSERT_EQ(DELREC(Number(0)), ISAM_OK) << isam_last_error();
    };
    for (uint32_t i = 1; i <= 5; ++i) erase(i);
    ASSERT_EQ(isam_sync(Number(0)), ISAM_OK);
    for (uint32_t i = 6; i <= 8; ++i) erase(i);
    if (c.end == End::kClose) {
      CLISAM();
    } else if (c.end == End::kDeath) {
      DieKeepingThePageCache();
    } else {
      env_->SimulatePowerCut(3);
    }
    ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(Number(0), &info), ISAM_OK);
    EXPECT_EQ(info.deleted + info.records, 20u);
    if (c.end == End::kCut) {
      EXPECT_GE(info.deleted, 5u);
    } else {
      EXPECT_EQ(info.deleted, 8u);
    }
    // The next open reads the count its header recorded at the last close.
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    const uint64_t before = info.deleted;
    ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(isam_get_table_info(Number(0), &info), ISAM_OK);
    EXPECT_EQ(info.deleted, before);
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  }
}

// A read-only open after a cut resolves the group's recovery the same way,
// in memory: it shows what a writable open then shows, and writes nothing.
TEST_F(SyncGroupTest, AReadOnlyOpenRecoversTheGroupInMemory) {
  std::vector<Write> writes;
  for (uint32_t i = 1; i <= 24; ++i) writes.push_back({static_cast<int>(i % 2), i, 0});
  for (uint64_t at = 1; at <= 4; ++at) {
    SCOPED_TRACE("cut at sync " + std::to_string(at) + " of the sync point");
    CreateBoth("/ro" + std::to_string(at));
    for (size_t i = 0; i < 8; ++i) Do(writes[i]);
    ASSERT_EQ(isam_sync(Number(0)), ISAM_OK);
    for (size_t i = 8; i < writes.size(); ++i) Do(writes[i]);
    env_->PowerCutAtSync(at, at);
    (void)isam_sync(Number(1));
    env_->ClearFaults();
    CLISAM();
    std::vector<std::string> before;
    for (const std::string& f : Files()) {
      std::string bytes;
      ASSERT_TRUE(env_->GetContents(f, &bytes));
      before.push_back(bytes);
    }
    for (TwoKeyTable* t : {a_.get(), b_.get()}) {
      t->def.data_mode = ISAM_MODE_READONLY;
      t->def.index_mode = ISAM_MODE_READONLY;
    }
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
    const long read_only = PrefixSeen(writes);
    CLISAM();
    std::vector<std::string> after;
    for (const std::string& f : Files()) {
      std::string bytes;
      ASSERT_TRUE(env_->GetContents(f, &bytes));
      after.push_back(bytes);
    }
    EXPECT_TRUE(after == before) << "a read-only open wrote";
    for (TwoKeyTable* t : {a_.get(), b_.get()}) {
      t->def.data_mode = ISAM_MODE_SHARED;
      t->def.index_mode = ISAM_MODE_SHARED;
    }
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(Reopen(), ISAM_OK) << isam_last_error();
    EXPECT_GE(read_only, 8);
    EXPECT_EQ(PrefixSeen(writes), read_only);
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  }
}

// A data file written by format version 1 (no group fields): it opens, its
// records read, a tail after a header not marked clean is taken whole as
// version 1 did, and the first header write of a writable open writes
// version 2.  A read-only open changes no byte.
TEST_F(SyncGroupTest, AVersion1DataFileOpensAndIsUpgraded) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "closed clean" : "not closed clean, with a tail");
    const std::string dir = clean ? "/v1clean" : "/v1tail";
    CreateBoth(dir);
    for (uint32_t i = 1; i <= 12; ++i) Do({0, i, 0});
    Do({0, 5, 4});
    ASSERT_EQ(CLISAM(), ISAM_OK);
    // Both header copies rewritten as version 1 would have written them;
    // not clean, the durable point stays at 3 slots and the rest is a tail.
    const std::string path = a_->base + ".dat";
    std::string bytes;
    ASSERT_TRUE(env_->GetContents(path, &bytes));
    for (size_t c = 0; c < 2; ++c) {
      auto* p = reinterpret_cast<uint8_t*>(&bytes[c * isam::kHeaderLength]);
      isam::DataHeader h;
      ASSERT_TRUE(isam::DecodeHeader(p, isam::kHeaderLength, &h).ok());
      h.version = 1;
      if (!clean) {
        h.clean = false;
        h.durable_slots = 3;
        h.durable_sequence = 3;
      }
      isam::EncodeHeader(h, p);
    }
    env_->SetContents(path, bytes);
    env_->Reboot();

    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    a_->def.data_mode = ISAM_MODE_READONLY;
    a_->def.index_mode = ISAM_MODE_READONLY;
    ASSERT_EQ(a_->Open(), ISAM_OK) << isam_last_error();
    for (uint32_t i = 1; i <= 12; ++i) EXPECT_EQ(FlagOf(0, i), i == 5 ? 4 : 0) << i;
    ASSERT_EQ(CLISAM(), ISAM_OK);
    std::string after;
    ASSERT_TRUE(env_->GetContents(path, &after));
    EXPECT_TRUE(after == bytes) << "a read-only open wrote";

    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    a_->def.data_mode = ISAM_MODE_SHARED;
    a_->def.index_mode = ISAM_MODE_SHARED;
    ASSERT_EQ(a_->Open(), ISAM_OK) << isam_last_error();
    for (uint32_t i = 1; i <= 12; ++i) EXPECT_EQ(FlagOf(0, i), i == 5 ? 4 : 0) << i;
    Do({0, 13, 0});
    ASSERT_EQ(CLISAM(), ISAM_OK);
    ASSERT_TRUE(env_->GetContents(path, &after));
    uint32_t newest_version = 0;
    uint64_t newest = 0;
    for (size_t c = 0; c < 2; ++c) {
      isam::DataHeader h;
      const auto* p = reinterpret_cast<const uint8_t*>(&after[c * isam::kHeaderLength]);
      if (isam::DecodeHeader(p, isam::kHeaderLength, &h).ok() && h.generation > newest) {
        newest = h.generation;
        newest_version = h.version;
      }
    }
    EXPECT_EQ(newest_version, isam::kDataFormatVersion);
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(a_->Open(), ISAM_OK) << isam_last_error();
    for (uint32_t i = 1; i <= 13; ++i) EXPECT_EQ(FlagOf(0, i), i == 5 ? 4 : 0) << i;
    ASSERT_EQ(CLISAM(), ISAM_OK);
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  }
}

}  // namespace
