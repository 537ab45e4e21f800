// A sweep of failed calls: every call of each kind that a path makes on the
// fault Env, failed in turn, each case in a forked child so that a crash
// or a failed check fails only that case, under its name.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "isam.h"
#include "support/child_process.h"
#include "support/fault_env.h"

namespace isam::testing {

// The kinds of call a sweep fails.
inline constexpr Op kSweptOps[] = {Op::kOpen, Op::kRead,     Op::kWrite,    Op::kSync,
                                   Op::kSize, Op::kAllocate, Op::kTruncate, Op::kMap,
                                   Op::kLock, Op::kRemove,   Op::kRename,   Op::kSyncDirectory};

// Runs `body` in a child; the case fails with its name when the child
// crashes or any check in it failed.
inline void InChild(const std::string& name, const std::function<void()>& body) {
  const ChildOutcome out = RunInChild(60, [&] {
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

// For a path of a fixture (one that has env(), a FaultEnv), prepared by
// `prepare` and run by `run`: counts the calls of each kind the path makes
// when nothing fails (in a child, handed back through memory the two
// share), then calls `each(name, kind, nth, code)` for every one of them
// failed in turn, with ISAM_IO_ERROR and, for the calls that may find the
// disk full (write, allocate, sync), ISAM_DISK_FULL.  `each` runs the case
// itself, in a child of its own (InChild).
template <typename Fixture>
void SweepEveryCall(
    const std::string& path, const std::function<void(Fixture&)>& prepare,
    const std::function<void(Fixture&)>& run,
    const std::function<void(const std::string& name, Op kind, uint64_t nth, int16_t code)>& each) {
  constexpr size_t kKinds = std::size(kSweptOps);
  auto* shared =
      static_cast<uint64_t*>(::mmap(nullptr, sizeof(uint64_t) * kKinds, PROT_READ | PROT_WRITE,
                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  std::memset(shared, 0, sizeof(uint64_t) * kKinds);
  InChild(path + ", counted", [&] {
    Fixture f;
    prepare(f);
    f.env().ResetCounts();
    run(f);
    for (size_t i = 0; i < kKinds; ++i) shared[i] = f.env().Count(kSweptOps[i]);
  });
  std::map<Op, uint64_t> calls;
  for (size_t i = 0; i < kKinds; ++i) calls[kSweptOps[i]] = shared[i];
  ::munmap(shared, sizeof(uint64_t) * kKinds);

  uint64_t total = 0;
  for (const auto& [kind, count] : calls) total += count;
  ASSERT_GT(total, 0u) << path << " made no call";
  for (const auto& [kind, count] : calls) {
    const bool can_be_full = kind == Op::kWrite || kind == Op::kAllocate || kind == Op::kSync;
    for (const int16_t code : {ISAM_IO_ERROR, ISAM_DISK_FULL}) {
      if (code == ISAM_DISK_FULL && !can_be_full) continue;
      for (uint64_t nth = 1; nth <= count; ++nth) {
        const std::string name =
            path + ", " + OpName(kind) + " " + std::to_string(nth) + " of " +
            std::to_string(count) +
            (code == ISAM_IO_ERROR ? " fails with EIO" : " finds the disk full");
        each(name, kind, nth, code);
      }
    }
  }
}

}  // namespace isam::testing
