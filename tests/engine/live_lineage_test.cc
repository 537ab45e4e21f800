// Which read-only tables share a cut: those of one writer's lineage.  A
// host that recovers its tables one old group at a time (or that was killed
// between two of its header rewrites) leaves for a moment tables whose
// headers name no group in common: one rewritten into the host's group,
// another still naming the dead writer's.  They are written by one
// process all the same, whose one counter orders their writes, and a
// reader must show them at one cut.  The host's tables and a reader's
// read-only opens of them share one engine on a fault Env (its File
// objects hold their locks apart, as another process's would).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/engine.h"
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
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(id * 5));
  std::memcpy(r.data(), &id, 4);
  const uint32_t group = id % 3;
  std::memcpy(r.data() + 4, &group, 4);
  return r;
}

class LiveLineageTest : public ::testing::Test {
 protected:
  LiveLineageTest() { isam::TEST_SetEnv(&env_); }
  ~LiveLineageTest() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
  void SetUp() override {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    for (TwoKeyTable* t : {&ra_, &rb_}) {
      t->def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
      t->def.index_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
    }
  }
  void Add(const TwoKeyTable& t, uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id)
      ASSERT_EQ(ADDREC(t.def.table_number, Image(id).data()), ISAM_OK) << isam_last_error();
  }
  void SyncPoint() {
    env_.AdvanceMicros(kPastSyncInterval);
    ASSERT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok());
  }
  uint64_t Cut(const TwoKeyTable& t) {
    isam_table_info info{};
    EXPECT_EQ(isam_get_table_info(t.def.table_number, &info), ISAM_OK) << isam_last_error();
    return info.snapshot_sequence;
  }
  uint32_t Count(const TwoKeyTable& t) {
    uint8_t buf[kRecordLength];
    uint32_t n = 0;
    const auto key = static_cast<int16_t>(t.def.table_number + 1);
    for (int16_t st = FRSREC(key, buf); st == ISAM_OK; st = NXTREC(key, buf)) ++n;
    return n;
  }

  FaultEnv env_;
  TwoKeyTable a_{"/ll/a", kRecordLength}, b_{"/ll/b", kRecordLength};
  TwoKeyTable ra_{"/ll/a", kRecordLength}, rb_{"/ll/b", kRecordLength};
};

// B as a killed writer left it (its header names that writer's group, its
// last writes a tail past the header), A closed by it; a new host opens A
// (a new group: A's header names only that one) and writes, then opens B
// and has not recovered it yet.  Both tables are live beside that host, and
// B's tail precedes A's later writes in the host's order: B must come up
// to A's cut.
TEST_F(LiveLineageTest, TablesOfOneWriterWhoseHeadersShareNoGroupShowOneCut) {
  ASSERT_EQ(a_.Create(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(b_.Create(), ISAM_OK) << isam_last_error();
  Add(a_, 1, 20);
  Add(b_, 1, 20);
  SyncPoint();
  Add(b_, 21, 30);
  Add(a_, 21, 30);
  std::string b_data, b_index;
  ASSERT_TRUE(env_.GetContents(b_.base + ".dat", &b_data));
  ASSERT_TRUE(env_.GetContents(b_.base + ".idx", &b_index));
  ASSERT_EQ(CLIFIL(&b_.def), ISAM_OK) << isam_last_error();
  ASSERT_EQ(CLIFIL(&a_.def), ISAM_OK) << isam_last_error();
  env_.SetContents(b_.base + ".dat", b_data);
  env_.SetContents(b_.base + ".idx", b_index);

  ASSERT_EQ(a_.Open(), ISAM_OK) << isam_last_error();
  Add(a_, 31, 40);
  SyncPoint();
  ASSERT_EQ(b_.Open(), ISAM_OK) << isam_last_error();

  ASSERT_EQ(ra_.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(rb_.Open(), ISAM_OK) << isam_last_error();
  EXPECT_EQ(Count(ra_), 40u);
  EXPECT_EQ(Count(rb_), 30u) << "B's tail missing beside A's later writes";
  EXPECT_NE(Cut(ra_), 0u) << "A opened with no writer";
  EXPECT_EQ(Cut(rb_), Cut(ra_));
}

}  // namespace
