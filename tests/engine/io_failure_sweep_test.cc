// Every system call of the paths that run behind the host's back or at its
// first and last calls (the open after a crash, with its replay or rebuild
// of the index, a sync point's index checkpoint, an idle table's
// checkpoint and the cut of its reservation, a compaction's swap of the
// data file, a close) failed in turn, with EIO and, where the disk can be
// full, ENOSPC.
// After each failure: nothing crashes; the host's next reads either find
// the right record or return a status (never a wrong answer), and its next
// add either is acknowledged or returns a status; and after a reopen with a
// disk that works again, every acknowledged record is there with its newest
// image and the engine's verify finds nothing.
//
// Each case runs in a forked child with an engine of its own on a
// fault-injecting Env of its own, so that a crash fails that case (with its
// name) instead of ending the suite.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "isam.h"
#include "support/child_process.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 40;
// Syncs take time by the Env's clock, so that checkpoints have a length and
// the pacing puts the second one off until the table is idle.
constexpr uint64_t kSyncMicros = 200'000;

std::vector<uint8_t> Image(uint32_t id, uint32_t version) {
  std::vector<uint8_t> r(kRecordLength, 0);
  std::memcpy(r.data(), &id, 4);
  const uint32_t group = id % 7;
  std::memcpy(r.data() + 4, &group, 4);
  std::memcpy(r.data() + 8, &version, 4);
  for (size_t i = 12; i < kRecordLength; ++i) r[i] = static_cast<uint8_t>(id * 13 + i + version);
  return r;
}

// One engine on one FaultEnv, with one table and the model of what the
// host was acknowledged.
class Host {
 public:
  Host() : table_("/sweep/t", kRecordLength) {
    env_.SetSyncMicros(kSyncMicros);
    isam::TEST_SetEnv(&env_);
  }
  ~Host() {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  FaultEnv& env() { return env_; }
  int16_t table() const { return table_.def.table_number; }
  ifil* def() { return &table_.def; }

  void Create() {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK) << isam_last_error();
  }
  // Adds records [first, last]; each acknowledged one joins the model.
  void Add(uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id) {
      if (ADDREC(table(), Image(id, 0).data()) == ISAM_OK) newest_[id] = 0;
    }
  }
  // Rewrites records [first, last] as `version`.
  void Rewrite(uint32_t first, uint32_t last, uint32_t version) {
    uint8_t buf[kRecordLength];
    for (uint32_t id = first; id <= last; ++id) {
      if (EQLREC(static_cast<int16_t>(table() + 1), &id, buf) != ISAM_OK) continue;
      if (RWTREC(table(), Image(id, version).data()) == ISAM_OK) newest_[id] = version;
    }
  }
  // Moves the clock on and takes what is due then, as the sync thread
  // does; its status is the sync thread's, which no caller sees.
  void Wait(uint64_t micros) {
    env_.AdvanceMicros(micros);
    isam::Engine::Get().TEST_TakeDueSyncPoints().IgnoreError();
  }

  // The host's next calls after a failure: each read answers right or
  // with a status; an add answers with a status or is acknowledged.
  void ReadsAndAddAnswer(uint32_t next_id) {
    uint8_t buf[kRecordLength];
    for (const auto& [id, version] : newest_) {
      const int16_t st = EQLREC(static_cast<int16_t>(table() + 1), &id, buf);
      if (st != ISAM_OK) continue;  // refused, with a status
      ASSERT_EQ(std::memcmp(buf, Image(id, version).data(), kRecordLength), 0)
          << "record " << id << " read back wrong after the failure";
    }
    // A walk meets only records the host was acknowledged, as they are.
    int16_t st = FRSREC(static_cast<int16_t>(table() + 1), buf);
    for (size_t n = 0; st == ISAM_OK && n <= newest_.size(); ++n) {
      uint32_t id = 0;
      std::memcpy(&id, buf, 4);
      auto it = newest_.find(id);
      if (id != next_id) {
        ASSERT_NE(it, newest_.end()) << "the walk found record " << id << ", never acknowledged";
        ASSERT_EQ(std::memcmp(buf, Image(id, it->second).data(), kRecordLength), 0)
            << "the walk read record " << id << " wrong";
      }
      st = NXTREC(static_cast<int16_t>(table() + 1), buf);
    }
    Add(next_id, next_id);
    // The maintenance calls answer too, with whatever status.
    isam_table_info info{};
    (void)isam_get_table_info(table(), &info);
    (void)isam_verify(
        table(), [](const isam_finding*, void*) {}, nullptr);
    (void)isam_sync(table());
    (void)isam_rebuild_index(table());
  }

  // Leaves the table's files as a process killed now would (neither file
  // clean), with the engine stopped; with the index file's header zeroed
  // too when `damage_index`.
  void Kill(bool damage_index) {
    std::string data, index;
    ASSERT_TRUE(env_.GetContents(table_.base + ".dat", &data));
    ASSERT_TRUE(env_.GetContents(table_.base + ".idx", &index));
    if (damage_index) index.replace(0, 4096, 4096, '\0');
    CLISAM();
    env_.SetContents(table_.base + ".dat", data);
    env_.SetContents(table_.base + ".idx", index);
  }
  // The open after a crash, with the recovery it calls for.
  void OpenAndRecover() {
    if (isam::testing::StartEngine() != ISAM_OK || table_.Open() != ISAM_OK) return;
    (void)isam_recover();
  }

  // Stops the engine (whatever it reports), starts it again on the disk as
  // it is and checks every acknowledged record and the verify.
  void ReopenAndCheck() {
    CLISAM();
    env_.ClearFaults();
    env_.SetQuota(UINT64_MAX);
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Open(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
    uint8_t buf[kRecordLength];
    for (const auto& [id, version] : newest_) {
      ASSERT_EQ(EQLREC(static_cast<int16_t>(table() + 1), &id, buf), ISAM_OK)
          << "acknowledged record " << id << " lost: " << isam_last_error();
      ASSERT_EQ(std::memcmp(buf, Image(id, version).data(), kRecordLength), 0)
          << "record " << id << " not its newest image";
    }
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(table(), &info), ISAM_OK);
    EXPECT_EQ(info.records, newest_.size());
    isam::testing::ExpectOpenTableVerifies(table_.def);
  }

 private:
  FaultEnv env_;
  TwoKeyTable table_;
  std::map<uint32_t, uint32_t> newest_;  // acknowledged record -> version
};

// A path: how the table is brought to it, and the path itself.
struct Path {
  const char* name;
  std::function<void(Host&)> prepare;
  std::function<void(Host&)> run;
};

// The first sync point takes the first checkpoint.
void Written(Host& h) {
  h.Create();
  h.Add(1, 300);
  h.Rewrite(1, 300, 1);
}

// A checkpoint put off by the pacing, with the table then idle: the next
// look takes the checkpoint and cuts the data file's reservation.
void IdleWithCheckpointDue(Host& h) {
  Written(h);
  h.Wait(1'100'000);
  h.Add(301, 400);
  h.Wait(1'100'000);
}

// Killed before the first sync point: the open that follows rebuilds the
// index from the log (in memory when the disk has no room left), with the
// index file made anew first when its header was damaged.
void Killed(Host& h) {
  Written(h);
  h.Kill(false);
}
void KilledWithADamagedIndex(Host& h) {
  Written(h);
  h.Kill(true);
}
void KilledWithADamagedIndexOnAFullDisk(Host& h) {
  KilledWithADamagedIndex(h);
  h.env().SetQuota(h.env().UsedBytes());
}

// Killed after a sync point, then the machine restarted: the open leaves
// the table recovering until the group's recovery, which cuts it at the
// sync point (every record was durable there) and writes its header.
void KilledAndRestarted(Host& h) {
  Written(h);
  h.Wait(1'100'000);
  h.Kill(false);
  h.env().Reboot();
}

const Path kPaths[] = {
    {"an open and recovery after a restart", KilledAndRestarted,
     [](Host& h) { h.OpenAndRecover(); }},
    {"an open that rebuilds the index after a crash", Killed, [](Host& h) { h.OpenAndRecover(); }},
    {"an open that rebuilds a damaged index", KilledWithADamagedIndex,
     [](Host& h) { h.OpenAndRecover(); }},
    {"an open that rebuilds a damaged index on a full disk", KilledWithADamagedIndexOnAFullDisk,
     [](Host& h) { h.OpenAndRecover(); }},
    {"a sync point and its checkpoint", Written, [](Host& h) { h.Wait(1'100'000); }},
    {"an idle table's checkpoint and cut", IdleWithCheckpointDue, [](Host& h) { h.Wait(300'000); }},
    {"a compaction", Written, [](Host& h) { (void)isam_compact(h.table()); }},
    {"a close", Written, [](Host& h) { (void)CLIFIL(h.def()); }},
    {"a close after an idle checkpoint",
     [](Host& h) {
       IdleWithCheckpointDue(h);
       h.Wait(300'000);
       h.Rewrite(1, 20, 2);
     },
     [](Host& h) { (void)CLIFIL(h.def()); }},
};

const Op kOps[] = {Op::kOpen, Op::kRead,     Op::kWrite,    Op::kSync,
                   Op::kSize, Op::kAllocate, Op::kTruncate, Op::kMap,
                   Op::kLock, Op::kRemove,   Op::kRename,   Op::kSyncDirectory};

// Runs `body` in a child; the case fails with its name when the child
// crashes or any check in it failed.
void InChild(const std::string& name, const std::function<void()>& body) {
  const isam::testing::ChildOutcome out = isam::testing::RunInChild(60, [&] {
    // Only the checks the child makes count: the parent's earlier
    // failures were copied into it by the fork.
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result->total_part_count();
    body();
    std::fflush(stdout);
    for (int i = before; i < result->total_part_count(); ++i)
      if (result->GetTestPartResult(i).failed()) return 1;
    return 0;
  });
  EXPECT_FALSE(out.signaled) << name << ": killed by signal " << out.signal << " ("
                             << strsignal(out.signal) << ")";
  EXPECT_EQ(out.exit_code, out.signaled ? -1 : 0) << name << ": a check failed (above)";
}

TEST(IoFailureSweepTest, EveryCallOfEachPathFailedInTurnLeavesNoCrashNoWrongAnswerNoLoss) {
  for (const Path& path : kPaths) {
    // The calls the path makes when nothing fails, counted in a child and
    // handed back through memory the two share.
    auto* shared =
        static_cast<uint64_t*>(::mmap(nullptr, sizeof(uint64_t) * std::size(kOps),
                                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    InChild(std::string(path.name) + ", counted", [&] {
      Host h;
      path.prepare(h);
      h.env().ResetCounts();
      path.run(h);
      for (size_t i = 0; i < std::size(kOps); ++i) shared[i] = h.env().Count(kOps[i]);
    });
    std::map<Op, uint64_t> calls;
    for (size_t i = 0; i < std::size(kOps); ++i) calls[kOps[i]] = shared[i];
    ::munmap(shared, sizeof(uint64_t) * std::size(kOps));

    uint64_t total = 0;
    for (const auto& [kind, count] : calls) total += count;
    ASSERT_GT(total, 0u) << path.name << " made no call";
    for (const auto& call : calls) {
      // Named copies: a structured binding cannot be captured by the
      // lambda below in every compiler this builds with.
      const Op kind = call.first;
      const uint64_t count = call.second;
      const bool can_be_full = kind == Op::kWrite || kind == Op::kAllocate || kind == Op::kSync;
      for (const int16_t code : {ISAM_IO_ERROR, ISAM_DISK_FULL}) {
        if (code == ISAM_DISK_FULL && !can_be_full) continue;
        for (uint64_t nth = 1; nth <= count; ++nth) {
          const std::string name =
              std::string(path.name) + ", " + OpName(kind) + " " + std::to_string(nth) + " of " +
              std::to_string(count) +
              (code == ISAM_IO_ERROR ? " fails with EIO" : " finds the disk full");
          InChild(name, [&, kind = kind] {
            SCOPED_TRACE(name);
            Host h;
            path.prepare(h);
            h.env().FailNth(kind, nth, code);
            path.run(h);
            h.env().ClearFaults();
            h.ReadsAndAddAnswer(1000);
            h.ReopenAndCheck();
          });
        }
      }
    }
  }
}

}  // namespace
