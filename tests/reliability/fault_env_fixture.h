// The fixture of the harnesses that run on the fault-injecting Env: each
// test sets its Env and the engine options it needs, and the tear-down
// stops the engine, gives the real file system back and restores the
// options it changed.
#pragma once

#include <gtest/gtest.h>

#include "api/engine.h"
#include "io/env.h"
#include "isam.h"

namespace reliability {

class FaultEnvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
    auto& o = isam::Engine::Get().TEST_options();
    o.index.cache_bytes = saved_.index.cache_bytes;
    o.data.sync_every_writes = saved_.data.sync_every_writes;
    isam::Engine::Get().TEST_index_cache().TEST_SetBudget(saved_budget_);
  }
  isam::TableOptions saved_ = isam::Engine::Get().TEST_options();
  size_t saved_budget_ =
      isam::Engine::Get().TEST_index_cache().budget_frames() * isam::kIndexPageSize;
};

}  // namespace reliability
