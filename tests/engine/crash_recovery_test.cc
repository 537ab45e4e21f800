// Crash recovery: a child process adds and rewrites records and reports
// every acknowledged operation over a pipe; the parent kills it with
// SIGKILL at a random moment, reopens the table and checks that every
// acknowledged record is there with exactly its bytes, that the index was
// rebuilt and verifies, and then lets the next child go on from there.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "isam.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

constexpr uint16_t kRecordLength = 56;

struct Ack {
  uint32_t id;
  uint32_t version;
};

void Fill(uint8_t* rec, uint32_t id, uint32_t version) {
  std::memset(rec, 0, kRecordLength);
  rec[0] = static_cast<uint8_t>(id >> 24);
  rec[1] = static_cast<uint8_t>(id >> 16);
  rec[2] = static_cast<uint8_t>(id >> 8);
  rec[3] = static_cast<uint8_t>(id);
  uint32_t group = id % 7;
  std::memcpy(rec + 4, &group, 4);
  std::memcpy(rec + 8, &version, 4);
  std::mt19937 g(id * 7919u + version);
  for (size_t i = 12; i < kRecordLength; ++i) rec[i] = static_cast<uint8_t>(g());
}

class CrashRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK);
    ASSERT_EQ(CLISAM(), ISAM_OK);
  }
  void TearDown() override {
    if (verify_at_end_ && !isam::testing::ExpectOpenTableVerifies(def_)) tmp_.Keep();
    CLISAM();
  }

  // The child's workload: adds new records and rewrites old ones forever,
  // acknowledging each completed operation on `fd`.
  [[noreturn]] void RunChild(int fd, uint32_t next_id, uint32_t seed) {
    if (isam::testing::StartEngine() != ISAM_OK) _exit(2);
    if (OPNIFILX(&def_, ".dat", ".idx", nullptr) != ISAM_OK) _exit(3);
    const int16_t t = def_.table_number;
    std::mt19937 rng(seed);
    std::map<uint32_t, uint32_t> versions;  // what this child knows of
    uint8_t rec[kRecordLength];
    for (;;) {
      Ack a;
      if (next_id == 1 || rng() % 10 < 7) {
        a = {next_id++, 0};
        Fill(rec, a.id, 0);
        if (ADDREC(t, rec) != ISAM_OK) _exit(4);
      } else {
        uint32_t id = 1 + rng() % (next_id - 1);
        uint8_t key[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
        if (EQLREC(static_cast<int16_t>(t + 1), key, rec) != ISAM_OK) _exit(5);
        uint32_t v;
        std::memcpy(&v, rec + 8, 4);
        a = {id, v + 1};
        Fill(rec, id, v + 1);
        if (RWTREC(t, rec) != ISAM_OK) _exit(6);
      }
      if (write(fd, &a, sizeof a) != sizeof a) _exit(7);
    }
  }

  isam::testing::TempDir tmp_;
  isam::testing::TwoKeyTable table_{tmp_.File("t"), kRecordLength};
  ifil& def_ = table_.def;
  // Cleared by a test that damages the table's files on purpose.
  bool verify_at_end_ = true;
};

TEST_F(CrashRecoveryTest, KilledWriterLosesNoAcknowledgedRecord) {
  std::map<uint32_t, uint32_t> acked;  // record -> acknowledged version
  std::mt19937 rng(20261218);
  uint32_t next_id = 1;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const uint32_t target = 200 + rng() % 3000;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunChild(fds[1], next_id, rng());
    }
    close(fds[1]);
    uint32_t got = 0;
    Ack a;
    while (got < target && read(fds[0], &a, sizeof a) == sizeof a) {
      acked[a.id] = a.version;
      ++got;
    }
    kill(pid, SIGKILL);
    int wstatus;
    waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "child ended by itself: " << WEXITSTATUS(wstatus);
    while (read(fds[0], &a, sizeof a) == sizeof a) acked[a.id] = a.version;
    close(fds[0]);

    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(OPNIFILX(&def_, ".dat", ".idx", nullptr), ISAM_OK);
    const int16_t t = def_.table_number;
    isam_table_info info;
    ASSERT_EQ(isam_get_table_info(t, &info), ISAM_OK);
    // Rebuilt, or replayed over a checkpoint a sync point took.
    EXPECT_EQ(info.recovered, 1);
    // The one operation in flight at the kill may or may not have landed.
    ASSERT_GE(info.records, acked.size());
    ASSERT_LE(info.records, acked.size() + 1);
    ASSERT_EQ(isam_verify(t, nullptr, nullptr), ISAM_OK);
    uint8_t rec[kRecordLength], want[kRecordLength];
    for (auto [id, version] : acked) {
      uint8_t key[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
      ASSERT_EQ(EQLREC(static_cast<int16_t>(t + 1), key, rec), ISAM_OK) << "record " << id;
      uint32_t v;
      std::memcpy(&v, rec + 8, 4);
      ASSERT_TRUE(v == version || v == version + 1) << "record " << id << " version " << v;
      Fill(want, id, v);
      ASSERT_EQ(std::memcmp(rec, want, kRecordLength), 0) << "record " << id;
      acked[id] = v;
    }
    // Each duplicate-key set walks its records in the order they were added.
    for (uint32_t g = 0; g < 7; ++g) {
      uint8_t key[8] = {};
      std::memcpy(key, &g, 4);
      uint32_t last = 0, count = 0;
      int16_t st = FRSSET(static_cast<int16_t>(t + 2), key, rec, 4);
      while (st == ISAM_OK) {
        uint32_t id =
            (uint32_t{rec[0]} << 24) | (uint32_t{rec[1]} << 16) | (uint32_t{rec[2]} << 8) | rec[3];
        ASSERT_EQ(id % 7, g);
        ASSERT_GT(id, last);
        last = id;
        ++count;
        st = NXTSET(static_cast<int16_t>(t + 2), rec);
      }
      ASSERT_EQ(st, ISAM_NO_RECORD);
    }
    next_id = static_cast<uint32_t>(info.records) + 1;
    if (info.records > acked.size()) acked[next_id - 1] = 0;
    ASSERT_EQ(CLISAM(), ISAM_OK);
  }
}

}  // namespace
