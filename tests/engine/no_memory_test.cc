// Allocation failures: a refused allocation is ISAM_NO_MEMORY handed back
// to the caller, never the end of the process.  The allocations are failed
// on demand (util/alloc.h), the first, then the second, and so on until
// the operation completes without reaching the failing one, so that every
// buffer an operation takes is refused once.  After each failure the data
// file's log is as it was, and the next open serves every record.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cache/page_cache.h"
#include "io/env.h"
#include "isam.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "util/alloc.h"
#include "util/parallel.h"

namespace isam {
namespace {

using testing::StartEngine;
using testing::TwoKeyTable;

// ---- Worker threads --------------------------------------------------

TEST(NoMemoryWorkers, ABadAllocInAnyRunIsAStatusOnceAllAreJoined) {
  for (unsigned throwing : {0u, 1u, 3u}) {
    SCOPED_TRACE("run " + std::to_string(throwing) + " throws");
    std::vector<int> done(4, 0);
    const Status st = RunParallel(4, [&](unsigned run) {
      if (run == throwing) throw std::bad_alloc();
      done[run] = 1;
    });
    EXPECT_TRUE(st.is(ISAM_NO_MEMORY)) << st.ToString();
    for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(done[r], r == throwing ? 0 : 1) << "run " << r;
  }
  EXPECT_TRUE(RunParallel(3, [](unsigned) {}).ok());
}

// ---- A cache frame past the bound ------------------------------------

class CountingHooks final : public PageHooks {
 public:
  Status BeforeFirstWrite() override { return Status::OK(); }
  void Seal(uint64_t, uint8_t*) override {}
  Status Check(uint64_t, const uint8_t*) override { return Status::OK(); }
};

TEST(NoMemoryCache, AFrameRefusedWhileEveryFrameIsPinnedFailsOnlyThatRead) {
  std::unique_ptr<File> file;
  ASSERT_TRUE(Env::Posix()->OpenMemory("cache", &file).ok());
  constexpr uint32_t kPage = 4096;
  constexpr size_t kPages = PageCache::kMinFrames + 1;
  std::vector<uint8_t> bytes(kPages * kPage);
  for (size_t p = 0; p < kPages; ++p) std::memset(bytes.data() + p * kPage, int(p + 1), kPage);
  ASSERT_TRUE(file->Write(0, bytes.data(), bytes.size()).ok());
  CountingHooks hooks;

  TEST_FailAllocationsFrom(1);
  std::unique_ptr<PageCache> refused;
  EXPECT_TRUE(PageCache::Make(file.get(), &hooks, kPage, 0, &refused).is(ISAM_NO_MEMORY));
  EXPECT_EQ(refused, nullptr);
  TEST_ClearAllocationFaults();

  std::unique_ptr<PageCache> cache;
  ASSERT_TRUE(PageCache::Make(file.get(), &hooks, kPage, 0, &cache).ok());
  std::vector<PageRef> pinned(PageCache::kMinFrames);
  for (size_t p = 0; p < pinned.size(); ++p) ASSERT_TRUE(cache->Fetch(p, &pinned[p]).ok());
  PageRef last;
  TEST_FailAllocationsFrom(1);
  const Status st = cache->Fetch(kPages - 1, &last);
  TEST_ClearAllocationFaults();
  EXPECT_TRUE(st.is(ISAM_NO_MEMORY)) << st.ToString();
  EXPECT_FALSE(last.TEST_valid());
  EXPECT_TRUE(cache->CheckInvariants());
  for (size_t p = 0; p < pinned.size(); ++p) EXPECT_EQ(pinned[p].data()[0], p + 1);
  // Once memory is there again, the same read works.
  ASSERT_TRUE(cache->Fetch(kPages - 1, &last).ok());
  EXPECT_EQ(last.data()[kPage - 1], kPages);
}

// ---- Table operations through the C interface ------------------------

constexpr uint16_t kRecordLength = 40;
constexpr uint32_t kRecords = 300;

// Record `id`: key 1 (unique) is the id big-endian, key 2 (duplicates)
// one of seven groups.
std::vector<uint8_t> Image(uint32_t id, uint32_t version) {
  std::vector<uint8_t> rec(kRecordLength, 0);
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  rec[7] = static_cast<uint8_t>(id % 7);
  std::memcpy(rec.data() + 8, &version, 4);
  for (size_t i = 12; i < kRecordLength; ++i) rec[i] = static_cast<uint8_t>(id * 13 + i);
  return rec;
}

// The log of a data file: every byte past its two header copies, which an
// open rewrites (marked in use) whatever happens next.
std::string Log(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(2 * 4096);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every byte of a file.
std::string Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// What is done with allocations failing.
enum class Operation { kOpen, kOpenWithRebuild, kRebuildIndex, kSalvage, kCompact };

struct Case {
  const char* name;
  Operation op;
};

const Case kCases[] = {
    {"Open", Operation::kOpen},
    {"OpenWithRebuild", Operation::kOpenWithRebuild},
    {"RebuildIndex", Operation::kRebuildIndex},
    {"Salvage", Operation::kSalvage},
    {"Compact", Operation::kCompact},
};

class NoMemoryTest : public ::testing::TestWithParam<Case> {
 protected:
  // Records 1..kRecords, every tenth rewritten once, closed clean.
  void SetUp() override {
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK);
    const int16_t t = table_.def.table_number;
    for (uint32_t id = 1; id <= kRecords; ++id) ASSERT_EQ(ADDREC(t, Image(id, 0).data()), ISAM_OK);
    for (uint32_t id = 10; id <= kRecords; id += 10) {
      std::vector<uint8_t> rec(kRecordLength);
      ASSERT_EQ(EQLREC(t + 1, Image(id, 0).data(), rec.data()), ISAM_OK);
      ASSERT_EQ(RWTREC(t, Image(id, 1).data()), ISAM_OK);
    }
    ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  }
  void TearDown() override {
    TEST_ClearAllocationFaults();
    CLISAM();
  }

  std::string Data() const { return table_.base + ".dat"; }
  std::string Index() const { return table_.base + ".idx"; }

  // Runs the case's operation with allocations failing from the n-th on;
  // true when it came to the n-th (so it must have failed).
  bool RunFailingFrom(uint64_t n, int16_t* status) {
    const Operation op = GetParam().op;
    const bool at_open = op == Operation::kOpen || op == Operation::kOpenWithRebuild;
    if (op == Operation::kOpenWithRebuild) testing::FlipBytes(Index(), 0);  // no longer an index
    if (!at_open) {
      EXPECT_EQ(table_.Open(), ISAM_OK);
      if (::testing::Test::HasFailure()) return false;
    }
    const int16_t t = table_.def.table_number;
    TEST_FailAllocationsFrom(n);
    switch (op) {
      case Operation::kOpen:
      case Operation::kOpenWithRebuild:
        *status = table_.Open();
        break;
      case Operation::kRebuildIndex:
        *status = isam_rebuild_index(t);
        break;
      case Operation::kSalvage:
        *status = isam_salvage(t, nullptr, nullptr);
        break;
      case Operation::kCompact:
        *status = isam_compact(t);
        break;
    }
    const bool reached = TEST_AllocationCount() >= n;
    TEST_ClearAllocationFaults();
    if (!at_open || *status == ISAM_OK) {
      EXPECT_EQ(CLIFIL(&table_.def), ISAM_OK);
    }
    return reached;
  }

  // Every record reads back in its newest version, and the table checks out.
  void ExpectEveryRecord() {
    ASSERT_EQ(table_.Open(), ISAM_OK) << isam_last_error();
    const int16_t t = table_.def.table_number;
    for (uint32_t id = 1; id <= kRecords; ++id) {
      std::vector<uint8_t> rec(kRecordLength);
      ASSERT_EQ(EQLREC(t + 1, Image(id, 0).data(), rec.data()), ISAM_OK) << "record " << id;
      ASSERT_TRUE(rec == Image(id, id % 10 == 0 ? 1 : 0)) << "record " << id;
    }
    EXPECT_EQ(isam_verify(t, nullptr, nullptr), ISAM_OK);
    EXPECT_EQ(CLIFIL(&table_.def), ISAM_OK);
  }

  testing::TempDir dir_;
  TwoKeyTable table_{dir_.File("t"), kRecordLength};
};

TEST_P(NoMemoryTest, EveryRefusedAllocationIsNoMemoryAndTheNextOpenWorks) {
  const bool compacts = GetParam().op == Operation::kCompact;
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocations failing from the " + std::to_string(n) + "th");
    ASSERT_LT(n, 100u) << "the operation never completed";
    const std::string log_before = Log(Data());
    const std::string index_before = Bytes(Index());
    int16_t st = ISAM_OK;
    const bool reached = RunFailingFrom(n, &st);
    if (::testing::Test::HasFailure()) return;
    if (!reached) {
      EXPECT_EQ(st, ISAM_OK) << isam_last_error();
      break;
    }
    ++failures;
    EXPECT_EQ(st, ISAM_NO_MEMORY) << isam_last_error();
    // A compaction whose rebuild fails has already put the compacted file
    // in place; it holds the same records.
    if (!compacts) {
      EXPECT_TRUE(Log(Data()) == log_before) << "the data file's log changed";
    }
    // A rebuild of a clean index that fails for want of memory leaves the
    // index file as it was, clean: the next open need not rebuild it.
    const Operation op = GetParam().op;
    if (op == Operation::kRebuildIndex || op == Operation::kSalvage) {
      EXPECT_TRUE(Bytes(Index()) == index_before) << "the index file changed";
    }
    ExpectEveryRecord();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(failures, 0u) << "no allocation of the operation was ever failed";
  ExpectEveryRecord();
}

INSTANTIATE_TEST_SUITE_P(Operations, NoMemoryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace isam
