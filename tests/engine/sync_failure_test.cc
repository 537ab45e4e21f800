// Failed syncs, closes and final flushes reach the caller.  Every call that
// syncs or flushes, with the fault-injecting Env failing one of its syncs
// or writes: the call returns the failure, isam_last_error() names the call
// and the file, a table whose data file did not sync refuses writes
// (ISAM_WRITE_DISABLED, still naming the failure) but answers reads until it
// is reopened, its close reports the failure, and the reopen finds every
// acknowledged record with its newest image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::StartEngine;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 56;
constexpr uint32_t kRecords = 300;

// Record `id` (also its key 1 value) in `version`.
std::vector<uint8_t> Image(uint32_t id, uint32_t version) {
  std::vector<uint8_t> rec(kRecordLength, 0);
  std::memcpy(rec.data(), &id, 4);
  const uint32_t group = id % 5;
  std::memcpy(rec.data() + 4, &group, 4);
  std::memcpy(rec.data() + 8, &version, 4);
  for (size_t i = 12; i < kRecordLength; ++i) rec[i] = static_cast<uint8_t>(id * 7 + i + version);
  return rec;
}

std::string LastError() { return isam_last_error(); }

const char* Verb(Op op) { return op == Op::kSync ? "sync " : "write "; }

class SyncFailureTest : public ::testing::Test {
 public:
  void SetUp() override {
    isam::TEST_SetEnv(&env_);
    ASSERT_EQ(StartEngine(), ISAM_OK);
  }
  void TearDown() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }

  // Creates table `name` with records 1..kRecords, every third of them
  // rewritten once; none of it synced yet (the fake clock stands still).
  void Fill(TwoKeyTable& table) {
    ASSERT_EQ(table.Create(), ISAM_OK) << LastError();
    const int16_t t = table.def.table_number;
    for (uint32_t id = 1; id <= kRecords; ++id) {
      ASSERT_EQ(ADDREC(t, Image(id, 0).data()), ISAM_OK) << LastError();
      newest_[id] = 0;
    }
    for (uint32_t id = 3; id <= kRecords; id += 3) ASSERT_EQ(Rewrite(t, id, 1), ISAM_OK);
  }

  // Makes record `id` current and rewrites it as `version`; the model
  // follows only when the rewrite was acknowledged.
  int16_t Rewrite(int16_t t, uint32_t id, uint32_t version) {
    std::vector<uint8_t> rec(kRecordLength);
    int16_t st = EQLREC(static_cast<int16_t>(t + 1), Image(id, 0).data(), rec.data());
    if (st != ISAM_OK) return st;
    st = RWTREC(t, Image(id, version).data());
    if (st == ISAM_OK) newest_[id] = version;
    return st;
  }

  // Every acknowledged record reads back with its newest image, by key 1
  // and in a walk of key 2, and nothing else is there.
  void ExpectRecords(int16_t t) {
    std::vector<uint8_t> rec(kRecordLength);
    for (const auto& [id, version] : newest_) {
      ASSERT_EQ(EQLREC(t + 1, Image(id, 0).data(), rec.data()), ISAM_OK)
          << "record " << id << ": " << LastError();
      ASSERT_EQ(rec, Image(id, version)) << "record " << id;
    }
    size_t walked = 0;
    for (int16_t st = FRSREC(static_cast<int16_t>(t + 2), rec.data()); st == ISAM_OK;
         st = NXTREC(static_cast<int16_t>(t + 2), rec.data()))
      ++walked;
    EXPECT_EQ(walked, newest_.size());
  }

  // Reopens the table (the engine started again if it was stopped) and
  // checks it holds exactly the acknowledged records, verifies, takes a
  // write and closes cleanly.  A close that returned OK promised that all
  // of it is on the disk: the power fails before the reopen then.
  void ExpectReopensWhole(TwoKeyTable& table, bool closed_ok) {
    env_.ClearFaults();
    if (closed_ok) env_.SimulatePowerCut(++cuts_);
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(table.Open(), ISAM_OK) << LastError();
    const int16_t t = table.def.table_number;
    ExpectRecords(t);
    EXPECT_TRUE(isam::testing::ExpectOpenTableVerifies(table.def));
    EXPECT_EQ(ADDREC(t, Image(kRecords + 100, 0).data()), ISAM_OK) << LastError();
    EXPECT_EQ(CLIFIL(&table.def), ISAM_OK) << LastError();
  }

  // Compacts the filled table with the nth call of `op` failing, and checks
  // what follows (EveryFailedSyncOrWriteOfACompactionIsReported).
  void CompactFailing(TwoKeyTable& table, Op op, uint64_t nth, const char* what);

  FaultEnv env_;
  std::map<uint32_t, uint32_t> newest_;
  uint64_t cuts_ = 0;
};

// A sync that the data file's records depend on fails inside a call: that
// call fails with the sync's own status and text, and from then on the
// table refuses writes, naming the failure, keeps answering reads, and its
// close reports it.
TEST_F(SyncFailureTest, AFailedDataSyncDisablesWritesUntilReopen) {
  struct Case {
    const char* name;
    // Runs the call whose sync fails; the fault is in place.
    std::function<int16_t(SyncFailureTest&, int16_t)> call;
    Op op = Op::kSync;
    uint64_t nth = 1;  // counted from the start of the call
    // What the failure says, after the call and the file: the data file's
    // own sync unless the case says otherwise.
    const char* what = "sync ";
  };
  static constexpr uint32_t added = kRecords + 1;
  const Case cases[] = {
      {"isam_sync", [](SyncFailureTest&, int16_t t) { return isam_sync(t); }},
      {"the sync point of an add",
       [](SyncFailureTest& f, int16_t t) {
         f.env_.AdvanceMicros(2'000'000);
         return ADDREC(t, Image(added, 0).data());
       }},
      {"the sync point of a rewrite",
       [](SyncFailureTest& f, int16_t t) {
         f.env_.AdvanceMicros(2'000'000);
         return f.Rewrite(t, 10, 7);
       }},
      {"compaction", [](SyncFailureTest&, int16_t t) { return isam_compact(t); }},
      // The first directory sync is the new data file's creation; the
      // second makes its rename durable, without which the name may not
      // survive a crash and what is written to the file with it.
      {"compaction, the directory sync after the swap",
       [](SyncFailureTest&, int16_t t) { return isam_compact(t); }, Op::kSyncDirectory, 2,
       "sync the directory of "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newest_.clear();
    TwoKeyTable table("/a" + std::to_string(n++), kRecordLength);
    Fill(table);
    const int16_t t = table.def.table_number;
    const std::string cause = c.what + table.base + ".dat: injected fault";

    env_.FailNth(c.op, c.nth, ISAM_IO_ERROR);
    EXPECT_EQ(c.call(*this, t), ISAM_IO_ERROR);
    EXPECT_NE(LastError().find(cause), std::string::npos) << LastError();
    env_.ClearFaults();

    // Writes are refused, whatever the disk does now, with the cause.
    const uint64_t syncs = env_.Count(Op::kSync);
    EXPECT_EQ(ADDREC(t, Image(added, 0).data()), ISAM_WRITE_DISABLED);
    EXPECT_NE(LastError().find(cause), std::string::npos) << LastError();
    EXPECT_EQ(Rewrite(t, 11, 9), ISAM_WRITE_DISABLED);
    EXPECT_NE(LastError().find(cause), std::string::npos) << LastError();
    EXPECT_EQ(isam_sync(t), ISAM_WRITE_DISABLED);
    EXPECT_NE(LastError().find(cause), std::string::npos) << LastError();
    EXPECT_EQ(isam_compact(t), ISAM_WRITE_DISABLED);
    EXPECT_EQ(env_.Count(Op::kSync), syncs) << "a failed sync is never retried as if it had worked";

    // Reads still work and see exactly the acknowledged records.
    ExpectRecords(t);

    // The close cannot promise the records are on the disk.
    EXPECT_EQ(CLIFIL(&table.def), ISAM_WRITE_DISABLED);
    EXPECT_NE(LastError().find(cause), std::string::npos) << LastError();
    ExpectReopensWhole(table, false);
  }
}

// The header write that records a sync point's durable point fails after
// the data sync succeeded.  isam_sync reports it; a write whose sync point
// it was is acknowledged, as its record is on the disk.  Neither disables
// anything, and the next sync point records the durable point, so a power
// cut after it loses nothing.
TEST_F(SyncFailureTest, AFailedHeaderWriteAfterTheDataSyncDisablesNothing) {
  struct Case {
    const char* name;
    std::function<int16_t(SyncFailureTest&, int16_t)> call;
    int16_t status;
  };
  static constexpr uint32_t added = kRecords + 1;
  const Case cases[] = {
      {"isam_sync", [](SyncFailureTest&, int16_t t) { return isam_sync(t); }, ISAM_IO_ERROR},
      {"the sync point of an add",
       [](SyncFailureTest& f, int16_t t) {
         f.env_.AdvanceMicros(2'000'000);
         const int16_t st = ADDREC(t, Image(added, 0).data());
         if (st == ISAM_OK) f.newest_[added] = 0;
         return st;
       },
       ISAM_OK},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    newest_.clear();
    TwoKeyTable table("/h" + std::to_string(n++), kRecordLength);
    Fill(table);
    const int16_t t = table.def.table_number;
    const uint64_t writes = env_.Count(Op::kWrite);
    env_.FailNth(Op::kWrite, 1, ISAM_IO_ERROR);
    EXPECT_EQ(c.call(*this, t), c.status);
    ASSERT_GT(env_.Count(Op::kWrite), writes) << "the call wrote the header, and failed to";
    if (c.status != ISAM_OK) {
      EXPECT_NE(LastError().find("write " + table.base + ".dat: injected fault"), std::string::npos)
          << LastError();
    }
    env_.ClearFaults();
    for (uint32_t id = added + 1; id <= added + 2; ++id) {
      env_.AdvanceMicros(2'000'000);
      ASSERT_EQ(ADDREC(t, Image(id, 0).data()), ISAM_OK) << LastError();
      newest_[id] = 0;
    }
    env_.AdvanceMicros(2'000'000);
    // The sync point now due, taken here rather than left to the sync
    // thread, which may wake only after the cut.
    ASSERT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok()) << LastError();
    env_.SimulatePowerCut(++cuts_);
    (void)CLISAM();
    ExpectReopensWhole(table, false);
  }
}

// Every sync and every write that closing a table makes (the data file's
// last sync point and clean header, the index's pages and clean header),
// failed in turn, through CLIFIL and through CLISAM: the close returns the
// failure naming the call and the file, and the next open finds every
// record.
TEST_F(SyncFailureTest, EveryFailedSyncOrWriteOfACloseIsReported) {
  struct Case {
    const char* name;
    Op op;
    std::function<int16_t(TwoKeyTable&)> close;
  };
  const Case cases[] = {
      {"CLIFIL, a sync", Op::kSync, [](TwoKeyTable& t) { return CLIFIL(&t.def); }},
      {"CLIFIL, a write", Op::kWrite, [](TwoKeyTable& t) { return CLIFIL(&t.def); }},
      {"CLISAM, a sync", Op::kSync, [](TwoKeyTable&) { return CLISAM(); }},
      {"CLISAM, a write", Op::kWrite, [](TwoKeyTable&) { return CLISAM(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // How many calls of the kind a close of this table makes.
    uint64_t calls = 0;
    {
      newest_.clear();
      TwoKeyTable table("/count" + std::to_string(n++), kRecordLength);
      Fill(table);
      const uint64_t before = env_.Count(c.op);
      ASSERT_EQ(c.close(table), ISAM_OK) << LastError();
      calls = env_.Count(c.op) - before;
      ASSERT_GE(calls, 2u) << "both files take part in the close";
      ASSERT_EQ(StartEngine(), ISAM_OK);
    }
    for (uint64_t nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(calls));
      newest_.clear();
      TwoKeyTable table("/c" + std::to_string(n++), kRecordLength);
      Fill(table);
      env_.FailNth(c.op, nth, ISAM_IO_ERROR);
      EXPECT_EQ(c.close(table), ISAM_IO_ERROR);
      const std::string error = LastError();
      const bool names_a_file =
          error.find(Verb(c.op) + table.base + ".dat: injected fault") != std::string::npos ||
          error.find(Verb(c.op) + table.base + ".idx: injected fault") != std::string::npos;
      EXPECT_TRUE(names_a_file) << error;
      ExpectReopensWhole(table, false);
    }
  }
}

// Every sync, directory sync and write of a compaction failed in turn: the
// compaction fails naming the call and the file, the table never serves
// anything but its records (or refuses reads, saying why), its close never
// claims a durability it lacks, and the next open finds every record.
TEST_F(SyncFailureTest, EveryFailedSyncOrWriteOfACompactionIsReported) {
  struct Case {
    Op op;
    const char* what;  // the failure names it, then the file
  };
  const Case cases[] = {
      {Op::kSync, "sync "}, {Op::kSyncDirectory, "sync the directory of "}, {Op::kWrite, "write "}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t calls = 0;
    {
      TwoKeyTable table("/count" + std::to_string(n++), kRecordLength);
      Fill(table);
      const uint64_t before = env_.Count(c.op);
      ASSERT_EQ(isam_compact(table.def.table_number), ISAM_OK) << LastError();
      calls = env_.Count(c.op) - before;
      ASSERT_GE(calls, 2u);
      ASSERT_EQ(CLIFIL(&table.def), ISAM_OK);
    }
    for (uint64_t nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE("call " + std::to_string(nth) + " of " + std::to_string(calls));
      newest_.clear();
      TwoKeyTable table("/k" + std::to_string(n++), kRecordLength);
      Fill(table);
      CompactFailing(table, c.op, nth, c.what);
    }
  }
}

void SyncFailureTest::CompactFailing(TwoKeyTable& table, Op op, uint64_t nth, const char* what) {
  const int16_t t = table.def.table_number;
  env_.FailNth(op, nth, ISAM_IO_ERROR);
  EXPECT_EQ(isam_compact(t), ISAM_IO_ERROR);
  const std::string error = LastError();
  EXPECT_NE(error.find(what + table.base + "."), std::string::npos) << error;
  EXPECT_NE(error.find("injected fault"), std::string::npos) << error;
  env_.ClearFaults();
  // A read either delivers the acknowledged image or refuses, saying why.
  std::vector<uint8_t> rec(kRecordLength);
  for (const auto& [id, version] : newest_) {
    const int16_t st = EQLREC(static_cast<int16_t>(t + 1), Image(id, 0).data(), rec.data());
    if (st != ISAM_OK) {
      EXPECT_NE(LastError().find("injected fault"), std::string::npos) << LastError();
      break;
    }
    ASSERT_EQ(rec, Image(id, version)) << "record " << id;
  }
  // The close fails unless everything the table held was made durable.
  const int16_t closed = CLIFIL(&table.def);
  if (closed != ISAM_OK) {
    EXPECT_NE(LastError().find("injected fault"), std::string::npos) << LastError();
  }
  ExpectReopensWhole(table, closed == ISAM_OK);
}

}  // namespace
