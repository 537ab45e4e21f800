// When the engine takes index checkpoints and what a close then costs: a
// checkpoint put off by the pacing while the table is written comes once
// the table took no write for a moment after a sync point, or once the
// log past the last checkpoint reaches the tail bound; a close after a
// checkpoint, with nothing changed since, writes and syncs each file once;
// and no failure or power cut inside such a close loses a record or leaves
// an index that disagrees with its data.  All on the fault-injecting Env,
// whose syncs take time by its clock so that checkpoints have a length.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/engine.h"
#include "btree/index_file.h"
#include "io/env.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 32;
// Each sync takes this long by the Env's clock: a checkpoint (two syncs)
// then takes 400 ms, and the next is put off for 12 s while writes go on.
constexpr uint64_t kSyncMicros = 200'000;

std::vector<uint8_t> Rec(uint32_t id) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(id * 7));
  std::memcpy(r.data(), &id, 4);
  const uint32_t group = id % 5;
  std::memcpy(r.data() + 4, &group, 4);
  return r;
}

class CheckpointPacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLISAM();
    env_ = std::make_unique<FaultEnv>();
    env_->SetSyncMicros(kSyncMicros);
    isam::TEST_SetEnv(env_.get());
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    table_ = std::make_unique<TwoKeyTable>("/pace/a", kRecordLength);
    ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
  }
  void TearDown() override {
    isam::testing::ExpectOpenTableVerifies(table_->def);
    CLISAM();
    isam::TEST_SetEnv(nullptr);
    isam::Engine::Get().TEST_options().checkpoint_slice_pages = saved_.checkpoint_slice_pages;
    isam::Engine::Get().TEST_options().checkpoint_tail_slots = saved_.checkpoint_tail_slots;
  }

  void Add(uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id)
      ASSERT_EQ(ADDREC(table_->def.table_number, Rec(id).data()), ISAM_OK) << isam_last_error();
  }
  // Moves the clock on and takes whatever is due then, as the sync thread
  // does; the syncs that made.
  uint64_t Wait(uint64_t micros) {
    const uint64_t before = env_->Count(Op::kSync);
    env_->AdvanceMicros(micros);
    EXPECT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok());
    return env_->Count(Op::kSync) - before;
  }
  // Records [1, last] are there, found by both keys' entries.
  void ExpectRecords(uint32_t last) {
    uint8_t buf[kRecordLength];
    for (uint32_t id = 1; id <= last; ++id) {
      ASSERT_EQ(EQLREC(static_cast<int16_t>(table_->def.table_number + 1), &id, buf), ISAM_OK)
          << id << ": " << isam_last_error();
      ASSERT_EQ(std::memcmp(buf, Rec(id).data(), kRecordLength), 0) << id;
    }
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(table_->def.table_number, &info), ISAM_OK);
    EXPECT_EQ(info.records, last);
  }

  std::unique_ptr<FaultEnv> env_;
  std::unique_ptr<TwoKeyTable> table_;
  isam::TableOptions saved_ = isam::Engine::Get().TEST_options();
};

// A sync point takes the data sync and the header sync; a checkpoint the
// index's pages and its header.
constexpr uint64_t kSyncPointSyncs = 2;
constexpr uint64_t kCheckpointSyncs = 2;
// An idle table's checkpoint also cuts the data file's reservation and syncs.
constexpr uint64_t kIdleCheckpointSyncs = kCheckpointSyncs + 1;

TEST_F(CheckpointPacingTest, ACheckpointPutOffComesOnceTheTableIsIdle) {
  struct Case {
    const char* name;
    bool written_again;  // a write comes before the table was idle long enough
  };
  for (const Case c :
       {Case{"left alone after its sync point", false}, Case{"written again at once", true}}) {
    SCOPED_TRACE(c.name);
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    table_ = std::make_unique<TwoKeyTable>(std::string("/pace/") + (c.written_again ? "w" : "i"),
                                           kRecordLength);
    ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
    Add(1, 200);
    // The first checkpoint comes with the first sync point.
    ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs + kCheckpointSyncs);
    Add(201, 400);
    // Paced: the sync point alone.
    ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs);
    uint32_t last = 400;
    if (c.written_again) {
      Add(401, 410);
      last = 410;
      EXPECT_EQ(Wait(300'000), 0u) << "a checkpoint while the table is being written";
      // Its sync point, and still the pause: the write was since the last look.
      EXPECT_EQ(Wait(800'000), kSyncPointSyncs);
    }
    EXPECT_EQ(Wait(100'000), 0u) << "a checkpoint before the table was idle";
    EXPECT_EQ(Wait(200'000), kIdleCheckpointSyncs) << "no checkpoint once the table was idle";
    EXPECT_EQ(Wait(20'000'000), 0u) << "a second checkpoint with nothing changed";
    ExpectRecords(last);
  }
}

// A sync point that falls inside a write (its append found the group's
// second up) asks for a checkpoint while the index is between two states;
// the write's end takes it, once the index matches the log again, rather
// than leaving it to the next sync point.  For each kind of write.
TEST_F(CheckpointPacingTest, ACheckpointDueInsideAWriteIsTakenAtItsEnd) {
  enum class Write { kAdd, kRewrite, kDelete };
  struct Case {
    const char* name;
    Write write;
  };
  for (const Case c : {Case{"add", Write::kAdd}, Case{"rewrite", Write::kRewrite},
                       Case{"delete", Write::kDelete}}) {
    SCOPED_TRACE(c.name);
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    table_ = std::make_unique<TwoKeyTable>(std::string("/pace/in-write-") + c.name, kRecordLength);
    ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
    Add(1, 200);
    uint32_t last = 200;
    uint8_t buf[kRecordLength];
    if (c.write != Write::kAdd) {
      const uint32_t id = 200;
      ASSERT_EQ(EQLREC(static_cast<int16_t>(table_->def.table_number + 1), &id, buf), ISAM_OK)
          << isam_last_error();
    }
    // The group's second passes with no sync point taken: the next write's
    // append takes it.
    env_->AdvanceMicros(1'100'000);
    const uint64_t before = env_->Count(Op::kSync);
    switch (c.write) {
      case Write::kAdd:
        Add(201, 201);
        last = 201;
        break;
      case Write::kRewrite:
        // The same bytes: still a new image, and every entry moves to it.
        ASSERT_EQ(RWTREC(table_->def.table_number, Rec(200).data()), ISAM_OK) << isam_last_error();
        break;
      case Write::kDelete:
        ASSERT_EQ(DELREC(table_->def.table_number), ISAM_OK) << isam_last_error();
        last = 199;
        break;
    }
    EXPECT_EQ(env_->Count(Op::kSync) - before, kSyncPointSyncs + kCheckpointSyncs)
        << "the checkpoint asked for inside the write was not taken at its end";
    // Nothing is left for the next sync point to checkpoint.
    EXPECT_EQ(Wait(1'100'000), 0u);
    ExpectRecords(last);
  }
}

// The checkpoint of an idle table with more changed pages than a slice:
// each call writes one slice (a few gathered writes, no sync), the last
// one syncs and writes the header; a power cut between slices leaves the
// last checkpoint whole, and the open replays the rest from the log.
TEST_F(CheckpointPacingTest, AnIdleTablesCheckpointIsWrittenInSlices) {
  constexpr size_t kSlice = 4;
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "a power cut after the first slice" : "left alone");
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    isam::Engine::Get().TEST_options().checkpoint_slice_pages = kSlice;
    table_ =
        std::make_unique<TwoKeyTable>(std::string("/slices/") + (cut ? "c" : "i"), kRecordLength);
    ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
    // A tail short enough that the open replays it rather than rebuild.
    Add(1, 8000);
    ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs + kCheckpointSyncs);
    Add(8001, 9000);
    ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs);
    env_->AdvanceMicros(300'000);
    int slices = 0;
    for (;;) {
      const uint64_t writes = env_->Count(Op::kWrite);
      const uint64_t syncs = Wait(20'000);
      const uint64_t wrote = env_->Count(Op::kWrite) - writes;
      if (syncs != 0) {
        EXPECT_EQ(syncs, kIdleCheckpointSyncs);
        break;
      }
      ASSERT_GE(wrote, 1u) << "a slice wrote nothing";
      ASSERT_LE(wrote, kSlice) << "a slice wrote more than its pages";
      ++slices;
      if (cut) break;
      ASSERT_LT(slices, 1000) << "the slices never end";
    }
    EXPECT_GE(slices, cut ? 1 : 3) << "the changed pages were not written in slices";
    if (cut) {
      env_->SimulatePowerCut(5);
      CLISAM();
      ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
      ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
      ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
      isam_table_info info{};
      ASSERT_EQ(isam_get_table_info(table_->def.table_number, &info), ISAM_OK);
      EXPECT_EQ(info.index_rebuilt, 0) << "the last checkpoint did not survive the cut";
    }
    // Every record was durable at the sync point, before the slices.
    ExpectRecords(9000);
    isam::testing::ExpectOpenTableVerifies(table_->def);
  }
}

// The tail bound alone makes a checkpoint.  The clock moves only by the
// syncs' own time and every sync point is an isam_sync right after writes,
// so neither the pause (12 s after the first checkpoint) nor the idle rule
// ever lets one through: a sync point that finds one slot less than the
// bound past the last checkpoint's mark takes none, the one that finds the
// bound takes one.  A process killed after more writes leaves an index
// whose mark lies within the bound of the log's end, and the reopen
// replays from it (no rebuild) to every record.
TEST_F(CheckpointPacingTest, ATailOfTheBoundMakesACheckpointInsideThePause) {
  constexpr uint64_t kTail = 1000;
  CLISAM();
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  isam::Engine::Get().TEST_options().checkpoint_tail_slots = kTail;
  table_ = std::make_unique<TwoKeyTable>("/tail/a", kRecordLength);
  ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
  const int16_t t = table_->def.table_number;
  auto sync = [&]() {
    const uint64_t before = env_->Count(Op::kSync);
    EXPECT_EQ(isam_sync(t), ISAM_OK) << isam_last_error();
    return env_->Count(Op::kSync) - before;
  };
  // A log long enough that the reopen replays a tail of the bound rather
  // than rebuild (a tail past an eighth of the log is rebuilt).
  constexpr uint32_t kFirst = 20000;
  Add(1, kFirst);
  ASSERT_EQ(sync(), kSyncPointSyncs + kCheckpointSyncs) << "the first checkpoint";
  const struct {
    const char* name;
    uint32_t last;    // records added up to here before the sync point
    bool checkpoint;  // whether it takes one
  } kSteps[] = {
      {"well short of the bound", kFirst + 500, false},
      {"one slot short of the bound", kFirst + kTail - 1, false},
      {"at the bound", kFirst + kTail, true},
      {"short of the bound again", kFirst + kTail + 500, false},
  };
  uint32_t last = kFirst;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    Add(last + 1, step.last);
    last = step.last;
    EXPECT_EQ(sync(), kSyncPointSyncs + (step.checkpoint ? kCheckpointSyncs : 0));
  }
  Add(last + 1, last + 300);
  last += 300;
  // Killed: the files as they are now, neither closed.
  std::string data, index;
  ASSERT_TRUE(env_->GetContents(table_->base + ".dat", &data));
  ASSERT_TRUE(env_->GetContents(table_->base + ".idx", &index));
  CLISAM();
  env_->SetContents(table_->base + ".dat", data);
  env_->SetContents(table_->base + ".idx", index);
  {
    std::unique_ptr<isam::IndexFile> f;
    isam::IndexFileOptions read_only;
    read_only.read_only = true;
    ASSERT_TRUE(isam::IndexFile::Open(env_.get(), table_->base + ".idx", read_only, &f).ok());
    ASSERT_TRUE(f->has_checkpoint());
    EXPECT_EQ(f->mark().slot_count, kFirst + kTail) << "the checkpoint the tail made";
    EXPECT_LE(last - f->mark().slot_count, kTail) << "the tail the reopen replays";
  }
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
  isam_table_info info{};
  ASSERT_EQ(isam_get_table_info(table_->def.table_number, &info), ISAM_OK);
  EXPECT_EQ(info.recovered, 1);
  EXPECT_EQ(info.index_rebuilt, 0) << "the reopen did not replay from the checkpoint";
  ExpectRecords(last);
}

TEST_F(CheckpointPacingTest, ACloseAfterACheckpointWritesAndSyncsEachFileOnce) {
  struct Case {
    const char* name;
    bool idle;           // the checkpoint was an idle table's, not a sync point's
    uint64_t truncates;  // of the data file's reservation, at the close
  };
  for (const Case c : {Case{"after a sync point's checkpoint", false, 1},
                       Case{"after an idle table's checkpoint", true, 0}}) {
    SCOPED_TRACE(c.name);
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    table_ =
        std::make_unique<TwoKeyTable>(std::string("/close/") + (c.idle ? "i" : "s"), kRecordLength);
    ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
    Add(1, 300);
    ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs + kCheckpointSyncs);
    uint32_t last = 300;
    if (c.idle) {
      Add(301, 600);
      last = 600;
      ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs);
      ASSERT_EQ(Wait(300'000), kIdleCheckpointSyncs);
    }
    const uint64_t syncs = env_->Count(Op::kSync);
    const uint64_t writes = env_->Count(Op::kWrite);
    const uint64_t truncates = env_->Count(Op::kTruncate);
    ASSERT_EQ(CLIFIL(&table_->def), ISAM_OK) << isam_last_error();
    EXPECT_EQ(env_->Count(Op::kSync) - syncs, 2u) << "the data file's header and the index's";
    EXPECT_EQ(env_->Count(Op::kWrite) - writes, 2u) << "the two clean headers and nothing else";
    EXPECT_EQ(env_->Count(Op::kTruncate) - truncates, c.truncates);
    ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(table_->def.table_number, &info), ISAM_OK);
    EXPECT_EQ(info.recovered, 0) << "the close left the files not clean";
    EXPECT_EQ(info.index_rebuilt, 0);
    ExpectRecords(last);
    // Written again after the cut: the reservation comes back.
    Add(last + 1, last + 100);
    ExpectRecords(last + 100);
  }
}

// The idle table's cut of its reservation is a sync of the data file like
// any other: when it fails, writes are refused until a reopen, the close
// reports it, and the reopen has every record.
TEST_F(CheckpointPacingTest, AFailedSyncOfAnIdleTablesCutDisablesWrites) {
  Add(1, 300);
  ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs + kCheckpointSyncs);
  Add(301, 600);
  ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs);
  env_->FailNth(Op::kSync, kIdleCheckpointSyncs, ISAM_IO_ERROR);
  EXPECT_EQ(Wait(300'000), kIdleCheckpointSyncs);
  env_->ClearFaults();
  EXPECT_EQ(ADDREC(table_->def.table_number, Rec(601).data()), ISAM_WRITE_DISABLED);
  EXPECT_NE(CLIFIL(&table_->def), ISAM_OK) << "a failed sync went unreported";
  ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
  ExpectRecords(600);
}

// Such a close writes only headers over a checkpoint that stays whole: a
// write or sync failing anywhere in it (the process then dies), or the
// power failing at any of its syncs, leaves every record and an index in
// step with the data for the next open.
TEST_F(CheckpointPacingTest, AFailureOrCutInACloseAfterACheckpointLosesNothing) {
  for (const bool idle : {false, true}) {
    for (const Op op : {Op::kWrite, Op::kSync}) {
      for (uint64_t n = 1; n <= 3; ++n) {
        for (const bool cut : {false, true}) {
          if (cut && op == Op::kWrite) continue;
          SCOPED_TRACE(std::string(idle ? "idle checkpoint, " : "sync point's checkpoint, ") +
                       (op == Op::kWrite ? "write " : "sync ") + std::to_string(n) +
                       (cut ? ", power cut" : ", then the process dies"));
          CLISAM();
          env_->ClearFaults();
          ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
          table_ = std::make_unique<TwoKeyTable>(std::string("/cut/") + (idle ? "i" : "s") +
                                                     std::to_string(static_cast<int>(op)) + "-" +
                                                     std::to_string(n) + (cut ? "c" : "f"),
                                                 kRecordLength);
          ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
          Add(1, 300);
          ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs + kCheckpointSyncs);
          uint32_t last = 300;
          if (idle) {
            Add(301, 600);
            last = 600;
            ASSERT_EQ(Wait(1'100'000), kSyncPointSyncs);
            ASSERT_EQ(Wait(300'000), kIdleCheckpointSyncs);
          }
          if (cut) {
            env_->PowerCutAtSync(n, 31 + n);
          } else {
            env_->FailNth(op, n, ISAM_IO_ERROR);
          }
          (void)CLIFIL(&table_->def);
          CLISAM();
          env_->ClearFaults();
          ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
          ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
          ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
          ExpectRecords(last);
          isam::testing::ExpectOpenTableVerifies(table_->def);
        }
      }
    }
  }
}

}  // namespace
