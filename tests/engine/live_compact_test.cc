// A reader beside a host that compacts: the host's two tables and a
// reader's read-only opens of them in one engine on a fault Env (its File
// objects hold their locks apart, as another process's would).  A refresh
// that opens a table again on the file that replaced its own leaves every
// table of the reader at one cut, whatever sync point the new file's
// header names; no move of a view extends a file the host replaced.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "io/lock_layout.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 40;
constexpr uint64_t kPastSyncInterval = 1'100'000;

std::vector<uint8_t> Image(uint32_t id) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(id * 3));
  std::memcpy(r.data(), &id, 4);
  const uint32_t group = id % 5;
  std::memcpy(r.data() + 4, &group, 4);
  return r;
}

class LiveCompactTest : public ::testing::Test {
 protected:
  LiveCompactTest() { isam::TEST_SetEnv(&env_); }
  ~LiveCompactTest() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
  void SetUp() override {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(a_.Create(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(b_.Create(), ISAM_OK) << isam_last_error();
    for (TwoKeyTable* t : {&ra_, &rb_}) {
      t->def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
      t->def.index_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
    }
  }
  void Add(const TwoKeyTable& t, uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id)
      ASSERT_EQ(ADDREC(t.def.table_number, Image(id).data()), ISAM_OK) << isam_last_error();
  }
  // Moves the clock past the sync interval and takes the sync point due.
  void SyncPoint() {
    env_.AdvanceMicros(kPastSyncInterval);
    ASSERT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok());
  }
  isam_table_info Info(const TwoKeyTable& t) {
    isam_table_info info{};
    EXPECT_EQ(isam_get_table_info(t.def.table_number, &info), ISAM_OK) << isam_last_error();
    return info;
  }
  // The records the table shows by key 1, each checked whole.
  uint32_t Count(const TwoKeyTable& t) {
    uint8_t buf[kRecordLength];
    uint32_t n = 0;
    const auto key = static_cast<int16_t>(t.def.table_number + 1);
    for (int16_t st = FRSREC(key, buf); st == ISAM_OK; st = NXTREC(key, buf)) {
      uint32_t id = 0;
      std::memcpy(&id, buf, 4);
      EXPECT_EQ(std::memcmp(buf, Image(id).data(), kRecordLength), 0) << "record " << id;
      ++n;
    }
    return n;
  }

  FaultEnv env_;
  TwoKeyTable a_{"/lc/a", kRecordLength}, b_{"/lc/b", kRecordLength};
  TwoKeyTable ra_{"/lc/a", kRecordLength}, rb_{"/lc/b", kRecordLength};
};

// The host compacts A and writes on to A alone: B's header and the old A
// file's keep the earlier sync point, the new A file's names a later one.
// The refresh reopens A there and must bring B to the same cut.  With
// `old_file_has_its_writer`, the old A file still shows its writer's lock
// at the refresh, as it does in the moment between the rename and the
// host's close of it: the refresh does not take A for stale, and finds it
// replaced only when it moves A to the cut the headers named.
class LiveCompactCutTest : public LiveCompactTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveCompactCutTest, ARefreshOntoACompactedFileLeavesTheTablesAtOneCut) {
  Add(a_, 1, 50);
  Add(b_, 1, 50);
  SyncPoint();
  ASSERT_EQ(ra_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(rb_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(Count(ra_), 50u);
  EXPECT_EQ(Count(rb_), 50u);
  const uint64_t before = Info(ra_).snapshot_sequence;
  EXPECT_EQ(Info(rb_).snapshot_sequence, before);

  std::unique_ptr<isam::File> old_a;
  ASSERT_TRUE(env_.Open(a_.base + ".dat", isam::OpenMode::kExistingReadOnly, &old_a).ok());
  ASSERT_EQ(isam_compact(a_.def.table_number), ISAM_OK) << isam_last_error();
  if (GetParam()) {
    ASSERT_TRUE(old_a->LockRange(isam::lock_layout::kWriterByte, 1, true, false).ok());
  }
  Add(a_, 51, 60);
  SyncPoint();
  ASSERT_EQ(isam_refresh(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(Count(ra_), 60u);
  EXPECT_EQ(Count(rb_), 50u);
  const uint64_t a_cut = Info(ra_).snapshot_sequence;
  EXPECT_GT(a_cut, before);
  EXPECT_EQ(Info(rb_).snapshot_sequence, a_cut) << "B left at an earlier cut than A";

  // And a host write to B after that cut is not in the view until the
  // next refresh.
  Add(b_, 51, 55);
  SyncPoint();
  EXPECT_EQ(Count(rb_), 50u);
  ASSERT_EQ(isam_refresh(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(Count(rb_), 55u);
  EXPECT_EQ(Info(ra_).snapshot_sequence, Info(rb_).snapshot_sequence);
}

// The reader opens A, the host compacts A (the old file still showing
// its writer's lock, as between the rename and the host's close of it) and
// writes on to both tables; the reader then opens B at the later cut.  The
// alignment must not extend the old A file to that cut (it lacks every
// write after the copy): A is opened again on the new file.
TEST_F(LiveCompactTest, TheAlignmentOpensAgainATableWhoseFileWasReplaced) {
  Add(a_, 1, 50);
  Add(b_, 1, 50);
  SyncPoint();
  ASSERT_EQ(ra_.Open(), ISAM_OK) << isam_last_error();
  std::unique_ptr<isam::File> old_a;
  ASSERT_TRUE(env_.Open(a_.base + ".dat", isam::OpenMode::kExistingReadOnly, &old_a).ok());
  ASSERT_EQ(isam_compact(a_.def.table_number), ISAM_OK) << isam_last_error();
  ASSERT_TRUE(old_a->LockRange(isam::lock_layout::kWriterByte, 1, true, false).ok());
  Add(b_, 51, 60);
  Add(a_, 51, 60);
  SyncPoint();
  ASSERT_EQ(rb_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(Count(rb_), 60u);
  EXPECT_EQ(Count(ra_), 60u) << "A left on the file its compaction replaced";
  EXPECT_EQ(Info(ra_).snapshot_sequence, Info(rb_).snapshot_sequence);
}

// The reader holds A and B at one cut; the host compacts A (the old file
// still showing its writer's lock, as between the rename and the host's
// close of it), writes B and then A, and closes A.  A third table opened
// read-only then sets off an alignment at the old cut: A, found replaced,
// is opened again on the new file, which has no writer now and shows its
// whole log, A's writes after the copy included.  B must come up to that
// log's end, or it lacks its own writes made before them.
TEST_F(LiveCompactTest, ATableOpenedAgainWithNoWriterDuringTheAlignmentBringsTheRestUp) {
  TwoKeyTable c{"/lc/c", kRecordLength}, rc{"/lc/c", kRecordLength};
  rc.def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  rc.def.index_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  ASSERT_EQ(c.Create(), ISAM_OK) << isam_last_error();
  Add(c, 1, 5);
  Add(a_, 1, 50);
  Add(b_, 1, 50);
  SyncPoint();
  ASSERT_EQ(ra_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(rb_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();

  std::unique_ptr<isam::File> old_a;
  ASSERT_TRUE(env_.Open(a_.base + ".dat", isam::OpenMode::kExistingReadOnly, &old_a).ok());
  ASSERT_EQ(isam_compact(a_.def.table_number), ISAM_OK) << isam_last_error();
  ASSERT_TRUE(old_a->LockRange(isam::lock_layout::kWriterByte, 1, true, false).ok());
  Add(b_, 51, 55);
  Add(a_, 51, 60);
  ASSERT_EQ(CLIFIL(&a_.def), ISAM_OK) << isam_last_error();
  ASSERT_EQ(rc.Open(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(Count(ra_), 60u);
  EXPECT_EQ(Info(ra_).snapshot_sequence, 0u) << "A's new file opened beside a writer";
  EXPECT_EQ(Count(rb_), 55u) << "B left behind A's log";
  ASSERT_EQ(CLIFIL(&rc.def), ISAM_OK) << isam_last_error();
}

// A reader's table opened while its file had no writer, on a file that a
// compaction then replaced: as a reader meets it when it opens the file at
// the name just before the host's rename and looks for the writer just
// after the host closed the old file (or here: the host closed A, the
// reader opened it, the host opened A again and compacted it).  The old
// file's header names the same group as at the reader's open and has no
// writer, as at the open; but it lacks every write made after the copy,
// and a view with no writer is never moved forward.  The reader must open
// A again on the new file, at the alignment after a later open of B
// (false) or at a refresh (true), and show B and A at one cut.
class LiveCompactClosedTest : public LiveCompactTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveCompactClosedTest, AViewOpenedWithNoWriterOnAFileSinceReplacedIsOpenedAgain) {
  const bool at_refresh = GetParam();
  Add(a_, 1, 50);
  Add(b_, 1, 50);
  SyncPoint();
  ASSERT_EQ(CLIFIL(&a_.def), ISAM_OK) << isam_last_error();
  ASSERT_EQ(ra_.Open(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(Info(ra_).snapshot_sequence, 0u) << "A opened beside its writer";
  if (at_refresh) {
    ASSERT_EQ(rb_.Open(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
    EXPECT_EQ(Count(ra_), 50u);
    EXPECT_EQ(Count(rb_), 50u);
  }
  ASSERT_EQ(a_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_compact(a_.def.table_number), ISAM_OK) << isam_last_error();
  Add(a_, 51, 60);
  Add(b_, 51, 60);
  SyncPoint();
  if (at_refresh) {
    ASSERT_EQ(isam_refresh(), ISAM_OK) << isam_last_error();
  } else {
    ASSERT_EQ(rb_.Open(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
  }
  EXPECT_EQ(Count(rb_), 60u);
  EXPECT_EQ(Count(ra_), 60u) << "A left on the file its compaction replaced";
  EXPECT_EQ(Info(ra_).snapshot_sequence, Info(rb_).snapshot_sequence);
}

INSTANTIATE_TEST_SUITE_P(FoundAt, LiveCompactClosedTest, ::testing::Bool(),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "Refresh" : "Alignment");
                         });

INSTANTIATE_TEST_SUITE_P(OldFile, LiveCompactCutTest, ::testing::Bool(),
                         [](const auto& param_info) {
                           return std::string(param_info.param ? "StillLocked" : "Closed");
                         });

}  // namespace
