// A host killed after a compaction of its open table, with writes made
// since: a process death loses no acknowledged record, whether the writes
// came before the next sync point or after it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 40;

std::vector<uint8_t> Image(uint32_t id) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(id));
  std::memcpy(r.data(), &id, 4);
  const uint32_t group = id % 3;
  std::memcpy(r.data() + 4, &group, 4);
  return r;
}

struct Case {
  const char* name;
  bool sync_before_kill;
  bool read_only;  // the open after the kill
};

class CompactionKillTest : public ::testing::TestWithParam<Case> {
 protected:
  CompactionKillTest() : table_("/ck/t", kRecordLength), other_("/ck/u", kRecordLength) {
    isam::TEST_SetEnv(&env_);
  }
  ~CompactionKillTest() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
  // Leaves the files as a process killed now would.
  void Kill() {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& f : env_.ListFiles()) {
      std::string bytes;
      ASSERT_TRUE(env_.GetContents(f, &bytes));
      files.emplace_back(f, bytes);
    }
    CLISAM();
    for (const auto& [f, bytes] : files) env_.SetContents(f, bytes);
  }
  int16_t table() const { return table_.def.table_number; }
  int16_t other() const { return other_.def.table_number; }

  FaultEnv env_;
  TwoKeyTable table_, other_;
};

TEST_P(CompactionKillTest, LosesNoAcknowledgedRecord) {
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(table_.Create(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(other_.Create(), ISAM_OK) << isam_last_error();
  for (uint32_t id = 1; id <= 100; ++id) {
    ASSERT_EQ(ADDREC(table(), Image(id).data()), ISAM_OK);
    ASSERT_EQ(ADDREC(other(), Image(id).data()), ISAM_OK);
  }
  ASSERT_EQ(isam_sync(table()), ISAM_OK);
  ASSERT_EQ(isam_compact(table()), ISAM_OK) << isam_last_error();
  for (uint32_t id = 101; id <= 120; ++id) {
    ASSERT_EQ(ADDREC(table(), Image(id).data()), ISAM_OK);
    ASSERT_EQ(ADDREC(other(), Image(id).data()), ISAM_OK);
  }
  if (GetParam().sync_before_kill) {
    ASSERT_EQ(isam_sync(table()), ISAM_OK);
  }
  Kill();
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  if (GetParam().read_only) {
    for (TwoKeyTable* t : {&table_, &other_}) {
      t->def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
      t->def.index_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
    }
  }
  ASSERT_EQ(table_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(other_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
  uint8_t buf[kRecordLength];
  for (uint32_t id = 1; id <= 120; ++id) {
    EXPECT_EQ(EQLREC(static_cast<int16_t>(table() + 1), &id, buf), ISAM_OK) << "record " << id;
    EXPECT_EQ(EQLREC(static_cast<int16_t>(other() + 1), &id, buf), ISAM_OK) << "other's " << id;
  }
}

// A kill between the data file's rename and the index's rebuild leaves
// the index file of the replaced data file beside the new one, with the
// same pairing id and the last checkpoint the host took of the old file.
// That checkpoint must not pass for one of the new file: here the two
// files hold as many slots, the old one a compaction's copy with one add
// after it, the new one the copy of that with one record deleted and one
// added, so their marks would fall on the same slot and the old index
// would point keys at other records' slots.
TEST(CompactionIndexTest, TheReplacedFilesIndexIsNotTakenForTheNewOnes) {
  FaultEnv env;
  isam::TEST_SetEnv(&env);
  TwoKeyTable table("/ck/t", kRecordLength);
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(table.Create(), ISAM_OK) << isam_last_error();
  const int16_t t = table.def.table_number;
  const auto key = static_cast<int16_t>(t + 1);
  for (uint32_t id = 1; id <= 10; ++id) ASSERT_EQ(ADDREC(t, Image(id).data()), ISAM_OK);
  ASSERT_EQ(isam_compact(t), ISAM_OK) << isam_last_error();
  ASSERT_EQ(ADDREC(t, Image(11).data()), ISAM_OK);
  // A sync point, and the checkpoint over it once the pacing allows.
  for (int i = 0; i < 3; ++i) {
    env.AdvanceMicros(1'100'000);
    ASSERT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok());
  }
  std::string old_index;
  ASSERT_TRUE(env.GetContents(table.base + ".idx", &old_index));

  uint8_t buf[kRecordLength];
  uint32_t gone = 2;
  ASSERT_EQ(EQLREC(key, &gone, buf), ISAM_OK);
  ASSERT_EQ(DELREC(t), ISAM_OK) << isam_last_error();
  ASSERT_EQ(ADDREC(t, Image(12).data()), ISAM_OK);
  ASSERT_EQ(isam_compact(t), ISAM_OK) << isam_last_error();
  CLISAM();
  env.SetContents(table.base + ".idx", old_index);

  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(table.Open(), ISAM_OK) << isam_last_error();
  for (uint32_t id = 1; id <= 12; ++id) {
    const int16_t st = EQLREC(key, &id, buf);
    if (id == gone) {
      EXPECT_EQ(st, ISAM_NO_RECORD) << "deleted record " << id;
      continue;
    }
    ASSERT_EQ(st, ISAM_OK) << "record " << id;
    EXPECT_EQ(std::memcmp(buf, Image(id).data(), kRecordLength), 0) << "record " << id;
  }
  CLISAM();
  isam::TEST_SetEnv(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kills, CompactionKillTest,
                         ::testing::Values(Case{"BeforeTheNextSyncPoint", false, false},
                                           Case{"AfterIt", true, false},
                                           Case{"BeforeTheNextSyncPointReadOnly", false, true},
                                           Case{"AfterItReadOnly", true, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
