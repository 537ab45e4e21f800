// Every system call of the paths that run behind the host's back or at its
// first and last calls (the open after a crash, with its replay or rebuild
// of the index, a sync point's index checkpoint, an idle table's
// checkpoint and the cut of its reservation, a compaction's swap of the
// data file, a reclamation's slices and swap, a close) failed in turn, with EIO and, where the disk
// can be full, ENOSPC. After each failure: nothing crashes; the host's next reads either find the
// right record or return a status (never a wrong answer), and its next add either is acknowledged
// or returns a status; and after a reopen with a disk that works again, every acknowledged record
// is there with its newest image and the engine's verify finds nothing.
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
#include "support/failure_sweep.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/swept_host.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = isam::testing::kSweptRecordLength;
// Syncs take time by the Env's clock, so that checkpoints have a length and
// the pacing puts the second one off until the table is idle.
constexpr uint64_t kSyncMicros = 200'000;

using isam::testing::SweptImage;

// The sweep's host (support/swept_host.h), with the calls of this sweep's
// paths.
class Host : public isam::testing::SweptHost {
 public:
  Host() : SweptHost("/sweep/t", kSyncMicros) {}

  int16_t table() const { return host(); }
  ifil* def() { return host_def(); }

  void Create() {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(host_.Create(), ISAM_OK) << isam_last_error();
  }
  // The host's next calls after a failure: each read answers right or
  // with a status; an add answers with a status or is acknowledged.
  void ReadsAndAddAnswer(uint32_t next_id) {
    uint8_t buf[kRecordLength];
    for (const auto& [id, version] : newest_) {
      const int16_t st = EQLREC(static_cast<int16_t>(table() + 1), &id, buf);
      if (st != ISAM_OK) continue;  // refused, with a status
      ASSERT_EQ(std::memcmp(buf, SweptImage(id, version).data(), kRecordLength), 0)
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
        ASSERT_EQ(std::memcmp(buf, SweptImage(id, it->second).data(), kRecordLength), 0)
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
    ASSERT_TRUE(env_.GetContents(host_.base + ".dat", &data));
    ASSERT_TRUE(env_.GetContents(host_.base + ".idx", &index));
    if (damage_index) index.replace(0, 4096, 4096, '\0');
    CLISAM();
    env_.SetContents(host_.base + ".dat", data);
    env_.SetContents(host_.base + ".idx", index);
  }
  // The open after a crash, with the recovery it calls for.
  void OpenAndRecover() {
    if (isam::testing::StartEngine() != ISAM_OK || host_.Open() != ISAM_OK) return;
    (void)isam_recover();
  }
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
    {"a reclamation run to its end", Written, [](Host& h) { (void)isam_reclaim(h.table()); }},
    {"a reclamation with writes between its slices", Written,
     [](Host& h) {
       bool finished = false;
       for (uint32_t i = 0; i < 40 && !finished; ++i) {
         isam::Engine::Get().TEST_ReclaimSlice(h.table(), 64, &finished).IgnoreError();
         h.Rewrite(1 + 7 * i, 3 + 7 * i, 3);
         h.Add(500 + i, 500 + i);
       }
     }},
    {"a close", Written, [](Host& h) { (void)CLIFIL(h.def()); }},
    {"a close after an idle checkpoint",
     [](Host& h) {
       IdleWithCheckpointDue(h);
       h.Wait(300'000);
       h.Rewrite(1, 20, 2);
     },
     [](Host& h) { (void)CLIFIL(h.def()); }},
};

TEST(IoFailureSweepTest, EveryCallOfEachPathFailedInTurnLeavesNoCrashNoWrongAnswerNoLoss) {
  for (const Path& path : kPaths) {
    isam::testing::SweepEveryCall<Host>(
        path.name, path.prepare, path.run,
        [&](const std::string& name, Op kind, uint64_t nth, int16_t code) {
          isam::testing::InChild(name, [&] {
            SCOPED_TRACE(name);
            Host h;
            path.prepare(h);
            h.env().FailNth(kind, nth, code);
            path.run(h);
            h.env().ClearFaults();
            h.ReadsAndAddAnswer(1000);
            h.ReopenAndCheck();
          });
        });
  }
}

}  // namespace
