// The sync thread under an address-space limit: when the process runs out
// of memory while it writes, the sync points and checkpoints the thread
// takes meet refused allocations too.  They must end in a status, never in
// an exception that ends the process, and every write the host was told
// succeeded must be there at the next open.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "isam.h"
#include "support/child_process.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

// ThreadSanitizer's runtime defines operator new itself, so this binary
// cannot replace it there.
#if defined(__SANITIZE_THREAD__)
#define SYNC_THREAD_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SYNC_THREAD_TEST_TSAN 1
#endif
#endif

// While set, every operator new of this test binary throws, as one that
// found no memory would.
std::atomic<bool> g_refuse_new{false};

#ifndef SYNC_THREAD_TEST_TSAN
void* operator new(size_t n) {
  if (g_refuse_new.load(std::memory_order_relaxed)) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// The operator new above takes its memory from malloc, so free is the
// matching release; gcc cannot see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace isam {
namespace {

using testing::RunInChild;
using testing::StartEngine;
using testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 40;
constexpr uint32_t kMostRecords = 400'000;

void Fill(uint32_t id, uint8_t* rec) {
  std::memset(rec, 0, kRecordLength);
  std::memcpy(rec, &id, 4);
  const uint32_t group = id % 97;
  std::memcpy(rec + 4, &group, 4);
  for (size_t i = 8; i < kRecordLength; ++i) rec[i] = static_cast<uint8_t>(id * 7 + i);
}

size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Lowers the address-space limit to what the process has mapped and takes
// what the heap has left, but a little: every allocation from here on that
// needs more memory than that little is refused.  The ballast is held until
// the process ends.
void RunOutOfAddressSpace(std::vector<void*>* ballast) {
  ballast->reserve(size_t{1} << 21);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = MappedBytes();
  ::setrlimit(RLIMIT_AS, &limit);
  for (size_t size : {4096, 512, 64, 16})
    for (void* p; ballast->size() < ballast->capacity() && (p = std::malloc(size)) != nullptr;)
      ballast->push_back(p);
  for (int i = 0; i < 8; ++i) {
    std::free(ballast->back());
    ballast->pop_back();
  }
}

// A child opens the table, writes once (which starts the sync thread), runs
// out of address space and writes on until a write fails, then leaves the
// sync thread time to take the sync point and the checkpoint that fall due,
// and ends without closing.  It must end by itself, and a fresh open finds
// every record whose write succeeded.
TEST(SyncThreadMemory, RunningOutOfAddressSpaceNeverEndsTheProcessNorLosesARecord) {
#if defined(__SANITIZE_ADDRESS__) || defined(SYNC_THREAD_TEST_TSAN)
  GTEST_SKIP() << "a sanitizer's allocator does not run under an address-space limit";
#endif
  testing::TempDir dir;
  TwoKeyTable table(dir.File("t"), kRecordLength);
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(table.Create(), ISAM_OK);
  ASSERT_EQ(CLIFIL(&table.def), ISAM_OK);
  void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* acknowledged = static_cast<volatile uint32_t*>(shared);
  *acknowledged = 0;

  const testing::ChildOutcome child = RunInChild(60, [&] {
    if (table.Open() != ISAM_OK) return 101;
    const int16_t t = table.def.table_number;
    uint8_t rec[kRecordLength];
    Fill(1, rec);
    if (ADDREC(t, rec) != ISAM_OK) return 102;
    *acknowledged = 1;
    std::vector<void*> ballast;
    RunOutOfAddressSpace(&ballast);
    for (uint32_t id = 2; id <= kMostRecords; ++id) {
      Fill(id, rec);
      if (ADDREC(t, rec) != ISAM_OK) break;
      *acknowledged = id;
    }
    ::usleep(3'000'000);  // the sync point falls due after a second
    return 0;
  });
  ASSERT_FALSE(child.signaled) << "signal " << child.signal;
  ASSERT_EQ(child.exit_code, 0);
  const uint32_t acked = *acknowledged;
  ::munmap(shared, 4096);
  ASSERT_GE(acked, 1u);

  ASSERT_EQ(table.Open(), ISAM_OK) << isam_last_error();
  const int16_t t = table.def.table_number;
  uint8_t want[kRecordLength];
  uint8_t got[kRecordLength];
  for (uint32_t id = 1; id <= acked; ++id) {
    Fill(id, want);
    ASSERT_EQ(EQLREC(t + 1, want, got), ISAM_OK) << "record " << id << " of " << acked;
    ASSERT_EQ(std::memcmp(want, got, kRecordLength), 0) << "record " << id;
  }
  EXPECT_EQ(isam_verify(t, nullptr, nullptr), ISAM_OK) << isam_last_error();
  EXPECT_EQ(CLIFIL(&table.def), ISAM_OK);
  CLISAM();
}

// A member's sync fails while no memory is left to describe the failure:
// the sync point still disables the writes of every member of the group,
// as any failed sync does, instead of leaving them taking writes whose
// durability is unknown.
TEST(SyncThreadMemory, AFailedSyncWithNoMemoryForItsTextStillDisablesTheGroup) {
#ifdef SYNC_THREAD_TEST_TSAN
  GTEST_SKIP() << "operator new cannot be replaced under ThreadSanitizer";
#endif
  testing::FaultEnv env;
  TEST_SetEnv(&env);
  TwoKeyTable a("/group/a", kRecordLength);
  TwoKeyTable b("/group/b", kRecordLength);
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(a.Create(), ISAM_OK);
  ASSERT_EQ(b.Create(), ISAM_OK);
  uint8_t rec[kRecordLength];
  for (uint32_t id = 1; id <= 10; ++id) {
    Fill(id, rec);
    ASSERT_EQ(ADDREC(a.def.table_number, rec), ISAM_OK);
    ASSERT_EQ(ADDREC(b.def.table_number, rec), ISAM_OK);
  }
  env.FailNth(testing::Op::kSync, 1, ISAM_IO_ERROR);
  env.AdvanceMicros(1'100'000);
  bool threw = false;
  g_refuse_new = true;
  try {
    Engine::Get().TEST_TakeDueSyncPoints().IgnoreError();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  g_refuse_new = false;
  env.ClearFaults();
  EXPECT_FALSE(threw) << "the sync point let a std::bad_alloc out";
  for (TwoKeyTable* t : {&a, &b}) {
    Fill(100, rec);
    EXPECT_EQ(ADDREC(t->def.table_number, rec), ISAM_WRITE_DISABLED) << t->base;
  }
  CLISAM();
  TEST_SetEnv(nullptr);
}

}  // namespace
}  // namespace isam
