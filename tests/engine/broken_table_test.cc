// A table that a failure left without one of its files: an index rebuild
// with no room on the disk whose index in memory could not be made either.
// Every later call on it answers with that failure: no crash, and no
// figures as if the table were empty.  A compaction whose open of the new
// data file fails is no such failure: the old file stays open until the new
// one has its name, so the table keeps it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "io/env.h"
#include "isam.h"
#include "support/child_process.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 40;
constexpr uint32_t kRecords = 200;

class BrokenTableTest : public ::testing::Test {
 protected:
  BrokenTableTest() : table_("/broken/t", kRecordLength) { isam::TEST_SetEnv(&env_); }
  ~BrokenTableTest() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }

  int16_t table() const { return table_.def.table_number; }

  void CreateAndFill() {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK) << isam_last_error();
    for (uint32_t id = 1; id <= kRecords; ++id) {
      uint8_t rec[kRecordLength] = {};
      std::memcpy(rec, &id, 4);
      ASSERT_EQ(ADDREC(table(), rec), ISAM_OK);
    }
  }

  // Every call the host may make next answers with a status (the one it
  // gets is the table's failure), or, for the figures, with the table's
  // real ones.  Run in a child, so that a crash fails the case.
  void ExpectEveryCallAnswers() {
    const isam::testing::ChildOutcome out = isam::testing::RunInChild(30, [&] {
      isam_table_info info{};
      const int16_t figures = isam_get_table_info(table(), &info);
      if (figures == ISAM_OK && info.record_length != kRecordLength) return 10;
      (void)isam_verify(
          table(), [](const isam_finding*, void*) {}, nullptr);
      uint8_t buf[kRecordLength];
      uint32_t id = 1;
      (void)EQLREC(static_cast<int16_t>(table() + 1), &id, buf);
      (void)FRSREC(static_cast<int16_t>(table() + 1), buf);
      (void)ADDREC(table(), buf);
      (void)isam_sync(table());
      (void)CLIFIL(&table_.def);
      return 0;
    });
    EXPECT_FALSE(out.signaled) << "killed by signal " << out.signal;
    EXPECT_EQ(out.exit_code, 0) << "10: the figures came back OK, all zero";
  }

  FaultEnv env_;
  TwoKeyTable table_;
};

// The compaction's n-th open from now on fails: one of them is the open of
// the new data file before the swap, after which the table keeps its old
// file whole, with its figures and every record; a later one the rebuild of
// the index over the new file, after which the reads answer with that
// failure.
TEST_F(BrokenTableTest, ACompactionWhoseOpenOfTheNewFileFailedKeepsTheOldOne) {
  bool failed = false;
  for (uint64_t n = 1; n <= 4 && !HasFailure(); ++n) {
    SCOPED_TRACE("open " + std::to_string(n) + " fails");
    CreateAndFill();
    env_.FailNth(Op::kOpen, n, ISAM_IO_ERROR);
    const int16_t compacted = isam_compact(table());
    env_.ClearFaults();
    isam_table_info info{};
    const int16_t figures = isam_get_table_info(table(), &info);
    if (compacted != ISAM_OK) {
      failed = true;
      EXPECT_EQ(figures, ISAM_OK) << isam_last_error();
      EXPECT_EQ(info.records, kRecords);
      uint8_t buf[kRecordLength];
      for (uint32_t id = 1; id <= kRecords; ++id) {
        const int16_t st = EQLREC(static_cast<int16_t>(table() + 1), &id, buf);
        if (st != compacted) {
          EXPECT_EQ(st, ISAM_OK) << id;
        }
      }
    }
    ExpectEveryCallAnswers();
    CLISAM();
    for (const std::string& f : env_.ListFiles()) (void)env_.Remove(f);
  }
  EXPECT_TRUE(failed) << "no open of the compaction failed";
}

// The rebuild of the index into its file finds the disk full, and the
// index in memory it falls back on cannot be made: the table keeps an
// index (or none) and is broken with that failure.  (A checkpointed index
// would stay in use instead: the rebuild is made beside it.  The first
// rebuild leaves one that no checkpoint has vouched for yet, which the
// second replaces first, as it would a damaged one.)
TEST_F(BrokenTableTest, AnIndexInMemoryThatCannotBeMadeLeavesTheTableBrokenNotCrashing) {
  CreateAndFill();
  ASSERT_EQ(isam_rebuild_index(table()), ISAM_OK) << isam_last_error();
  env_.FailNth(Op::kWrite, 1, ISAM_DISK_FULL);
  env_.FailNth(Op::kOpen, 1, ISAM_IO_ERROR);  // the memory file of the index in memory
  const int16_t rebuilt = isam_rebuild_index(table());
  env_.ClearFaults();
  EXPECT_NE(rebuilt, ISAM_OK);
  EXPECT_NE(isam_verify(
                table(), [](const isam_finding*, void*) {}, nullptr),
            ISAM_OK);
  ExpectEveryCallAnswers();
}

}  // namespace
