// The host of the failure sweeps (failure_sweep.h): one engine on a fault
// Env of its own with one table of two keys, written with records of a
// known image, and the model of what the host was acknowledged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "api/engine.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace isam::testing {

inline constexpr uint16_t kSweptRecordLength = 40;

// Record `id` at `version`: key 1 the id, key 2 one of seven groups.
inline std::vector<uint8_t> SweptImage(uint32_t id, uint32_t version) {
  std::vector<uint8_t> r(kSweptRecordLength, 0);
  std::memcpy(r.data(), &id, 4);
  const uint32_t group = id % 7;
  std::memcpy(r.data() + 4, &group, 4);
  std::memcpy(r.data() + 8, &version, 4);
  for (size_t i = 12; i < kSweptRecordLength; ++i)
    r[i] = static_cast<uint8_t>(id * 13 + i + version);
  return r;
}

class SweptHost {
 public:
  using Records = std::map<uint32_t, uint32_t>;  // record -> version

  // The engine's Env is this host's until it is destroyed; each sync takes
  // `sync_micros` of its clock.
  SweptHost(const char* base, uint64_t sync_micros) : host_(base, kSweptRecordLength) {
    env_.SetSyncMicros(sync_micros);
    isam::TEST_SetEnv(&env_);
  }
  ~SweptHost() {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
  SweptHost(const SweptHost&) = delete;
  SweptHost& operator=(const SweptHost&) = delete;

  FaultEnv& env() { return env_; }
  int16_t host() const { return host_.def.table_number; }
  ifil* host_def() { return &host_.def; }
  const Records& newest() const { return newest_; }

  // Adds records [first, last]; each acknowledged one joins the model.
  void Add(uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id) {
      if (ADDREC(host(), SweptImage(id, 0).data()) == ISAM_OK) newest_[id] = 0;
    }
  }
  // Rewrites records [first, last] as `version`.
  void Rewrite(uint32_t first, uint32_t last, uint32_t version) {
    uint8_t buf[kSweptRecordLength];
    for (uint32_t id = first; id <= last; ++id) {
      if (EQLREC(static_cast<int16_t>(host() + 1), &id, buf) != ISAM_OK) continue;
      if (RWTREC(host(), SweptImage(id, version).data()) == ISAM_OK) newest_[id] = version;
    }
  }
  // Moves the clock on and takes what is due then, as the sync thread
  // does; its status is the sync thread's, which no caller sees.
  void Wait(uint64_t micros) {
    env_.AdvanceMicros(micros);
    isam::Engine::Get().TEST_TakeDueSyncPoints().IgnoreError();
  }

  // Stops the engine (whatever it reports), starts it again on the disk as
  // it is and checks every acknowledged record and the verify.
  void ReopenAndCheck() {
    CLISAM();
    env_.ClearFaults();
    env_.SetQuota(UINT64_MAX);
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(host_.Open(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
    uint8_t buf[kSweptRecordLength];
    for (const auto& [id, version] : newest_) {
      ASSERT_EQ(EQLREC(static_cast<int16_t>(host() + 1), &id, buf), ISAM_OK)
          << "acknowledged record " << id << " lost: " << isam_last_error();
      ASSERT_EQ(std::memcmp(buf, SweptImage(id, version).data(), kSweptRecordLength), 0)
          << "record " << id << " not its newest image";
    }
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(host(), &info), ISAM_OK);
    EXPECT_EQ(info.records, newest_.size());
    ExpectOpenTableVerifies(host_.def);
  }

 protected:
  FaultEnv env_;
  TwoKeyTable host_;
  Records newest_;
};

}  // namespace isam::testing
