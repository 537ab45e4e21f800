// Page caches sharing one budget of frames: a miss of one file may evict a
// page of another, which must then be written to its own file, sealed by
// its own hooks, and only if its owner dirtied it; a small file costs only
// its own pages while a large one takes the rest; a cache frozen at a fork
// is never written; a failed write or a refused chunk is a status and
// loses nothing.  The files live in a FaultEnv, whose bytes the tests
// compare with a model of what each file's owner wrote.
#include "cache/cache_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/page_cache.h"
#include "support/fault_env.h"
#include "util/alloc.h"

namespace isam {
namespace {

using testing::FaultEnv;
using testing::Op;

constexpr uint32_t kPage = 4096;

// Seals a page with its file's tag in the last byte and checks it on the
// way in, so a page written through the wrong file's hooks, or to the
// wrong file, does not read back.
class TaggedHooks final : public PageHooks {
 public:
  explicit TaggedHooks(uint8_t tag) : tag_(tag) {}
  Status BeforeFirstWrite() override { return Status::OK(); }
  void Seal(uint64_t, uint8_t* data) override {
    data[kPage - 1] = tag_;
    ++seals;
  }
  Status Check(uint64_t page, const uint8_t* data) override {
    if (data[kPage - 1] != tag_)
      return Status::Corrupt("page " + std::to_string(page) + " has another file's tag");
    return Status::OK();
  }
  uint64_t seals = 0;

 private:
  uint8_t tag_;
};

// What the bytes of page `page` of file `tag` are at `version`.
std::vector<uint8_t> Content(uint8_t tag, uint64_t page, uint32_t version) {
  std::vector<uint8_t> b(kPage, static_cast<uint8_t>(tag * 31 + page * 7 + version));
  std::memcpy(b.data(), &page, sizeof page);
  std::memcpy(b.data() + 8, &version, sizeof version);
  b[12] = tag;
  b[kPage - 1] = tag;
  return b;
}

// One file with its cache: `pages` pages on disk at version 0, and the
// version each page has since its owner changed it.
struct CachedFile {
  CachedFile(FaultEnv* env, uint8_t file_tag, uint64_t page_count) : tag(file_tag), hooks(tag) {
    path = "/f" + std::to_string(tag);
    std::string bytes;
    for (uint64_t p = 0; p < page_count; ++p) {
      const std::vector<uint8_t> c = Content(tag, p, 0);
      bytes.append(reinterpret_cast<const char*>(c.data()), c.size());
    }
    env->SetContents(path, bytes);
    EXPECT_TRUE(env->Open(path, OpenMode::kExisting, &file).ok());
    versions.assign(page_count, 0);
  }
  Status Make(size_t cache_bytes, CachePool* pool) {
    return PageCache::Make(file.get(), &hooks, kPage, cache_bytes, &cache, pool);
  }
  // Fetches `page` and gives it its next version, dirty.
  Status Change(uint64_t page) {
    PageRef ref;
    ISAM_RETURN_IF_ERROR(cache->Fetch(page, &ref));
    const std::vector<uint8_t> c = Content(tag, page, ++versions[page]);
    std::memcpy(ref.mutable_data(), c.data(), kPage);
    return Status::OK();
  }
  // "" when the file on disk holds exactly the versions the owner made
  // (after a FlushAll), else the first page that differs.
  std::string DiskDiffers(const FaultEnv& env) const {
    std::string bytes;
    if (!env.GetContents(path, &bytes)) return "no file";
    if (bytes.size() != versions.size() * kPage) return "size " + std::to_string(bytes.size());
    for (uint64_t p = 0; p < versions.size(); ++p) {
      if (std::memcmp(bytes.data() + p * kPage, Content(tag, p, versions[p]).data(), kPage) != 0)
        return "page " + std::to_string(p);
    }
    return "";
  }

  uint8_t tag;
  std::string path;
  TaggedHooks hooks;
  std::unique_ptr<File> file;
  std::unique_ptr<PageCache> cache;
  std::vector<uint32_t> versions;
};

// ---- A model of several files over one budget --------------------------

struct ModelCase {
  const char* name;
  size_t budget_frames;  // 0: no pool, each cache has a budget of its own
  size_t own_frames;     // each cache's own bound (kWholeBudget-like when huge)
  uint64_t pages;        // per file
  size_t max_pins;       // pages held pinned across operations
};

const ModelCase kModelCases[] = {
    {"tight_budget", 8, SIZE_MAX / kPage, 40, 3},
    {"roomy_budget", 100, SIZE_MAX / kPage, 40, 5},
    {"own_bounds_inside_the_budget", 24, 9, 60, 4},
    {"budget_smaller_than_the_pins", 8, SIZE_MAX / kPage, 30, 12},
    {"caches_of_their_own", 0, 8, 30, 3},
};

class CachePoolModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(CachePoolModelTest, RandomUseReadsWhatEachOwnerWroteAndWritesOnlyThat) {
  const ModelCase& mc = GetParam();
  constexpr int kFiles = 3;
  constexpr uint32_t kSeed = 20261219;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  std::mt19937 rng(kSeed);
  FaultEnv env;
  std::unique_ptr<CachePool> pool;
  if (mc.budget_frames != 0) pool = std::make_unique<CachePool>(kPage, mc.budget_frames * kPage);
  std::vector<std::unique_ptr<CachedFile>> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(std::make_unique<CachedFile>(&env, static_cast<uint8_t>(i + 1), mc.pages));
    ASSERT_TRUE(files.back()->Make(mc.own_frames * kPage, pool.get()).ok());
  }
  std::vector<PageRef> pins;
  size_t most_pins = 0;
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    CachedFile& f = *files[rng() % kFiles];
    const uint64_t page = rng() % mc.pages;
    const uint32_t op = rng() % 100;
    if (op < 45) {
      PageRef ref;
      ASSERT_TRUE(f.cache->Fetch(page, &ref).ok());
      ASSERT_EQ(std::memcmp(ref.data(), Content(f.tag, page, f.versions[page]).data(), kPage), 0)
          << "file " << int(f.tag) << " page " << page;
      if (pins.size() < mc.max_pins && op < 10) pins.push_back(std::move(ref));
    } else if (op < 80) {
      ASSERT_TRUE(f.Change(page).ok());
    } else if (op < 88) {
      if (!pins.empty()) pins.erase(pins.begin() + static_cast<long>(rng() % pins.size()));
    } else if (op < 90) {
      ASSERT_TRUE(f.cache->FlushAll().ok());
      ASSERT_EQ(f.DiskDiffers(env), "") << "file " << int(f.tag);
    } else {
      // Evictions alone never write a page its owner did not change.
      std::string bytes;
      ASSERT_TRUE(env.GetContents(f.path, &bytes));
      const std::vector<uint8_t> untouched = Content(f.tag, page, 0);
      if (f.versions[page] == 0) {
        ASSERT_EQ(std::memcmp(bytes.data() + page * kPage, untouched.data(), kPage), 0);
      }
    }
    // Past a bound only while every frame is pinned: by the most pages
    // ever held pinned and the one an operation has in hand.
    most_pins = std::max(most_pins, pins.size());
    if (pool != nullptr) {
      ASSERT_LE(pool->TEST_frames_made(), std::max(mc.budget_frames, most_pins + 1));
    }
    for (const auto& g : files) {
      ASSERT_LE(g->cache->TEST_frame_count(), std::max(mc.own_frames, most_pins + 1));
    }
    if (step % 97 == 0) {
      if (pool != nullptr) {
        ASSERT_TRUE(pool->TEST_CheckInvariants());
      }
      for (const auto& g : files) {
        ASSERT_TRUE(g->cache->CheckInvariants());
      }
    }
  }
  pins.clear();
  for (const auto& g : files) {
    ASSERT_TRUE(g->cache->FlushAll().ok());
    EXPECT_EQ(g->DiskDiffers(env), "") << "file " << int(g->tag);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CachePoolModelTest, ::testing::ValuesIn(kModelCases),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- How the budget is shared ----------------------------------------

TEST(CachePoolTest, ASmallFileCostsOnlyItsPagesAndALargeOneTakesTheRest) {
  FaultEnv env;
  constexpr size_t kBudget = 64;
  CachePool pool(kPage, kBudget * kPage);
  CachedFile small(&env, 1, 4), large(&env, 2, 500);
  ASSERT_TRUE(small.Make(SIZE_MAX, &pool).ok());
  ASSERT_TRUE(large.Make(SIZE_MAX, &pool).ok());
  for (uint64_t p = 0; p < 3; ++p) {
    PageRef ref;
    ASSERT_TRUE(small.cache->Fetch(p, &ref).ok());
  }
  EXPECT_EQ(pool.TEST_frames_made(), 3u) << "frames are made as pages first need them";
  for (uint64_t p = 0; p < kBudget - 3; ++p) {
    PageRef ref;
    ASSERT_TRUE(large.cache->Fetch(p, &ref).ok());
  }
  EXPECT_EQ(large.cache->TEST_frame_count(), kBudget - 3) << "the room the small file left";
  EXPECT_EQ(small.cache->TEST_frame_count(), 3u);
  // Past the budget the large file's misses evict across both files, and
  // the pool stays at its budget.
  for (int round = 0; round < 3; ++round) {
    for (uint64_t p = 0; p < 500; ++p) {
      PageRef ref;
      ASSERT_TRUE(large.cache->Fetch(p, &ref).ok());
      ASSERT_EQ(ref.data()[8], 0);
    }
  }
  EXPECT_EQ(pool.TEST_frames_made(), kBudget);
  EXPECT_EQ(
      small.cache->TEST_frame_count() + large.cache->TEST_frame_count() + pool.TEST_frames_free(),
      kBudget);
  EXPECT_TRUE(pool.TEST_CheckInvariants());
  // A file's own bound holds inside the pool's room.
  CachedFile bounded(&env, 3, 100);
  ASSERT_TRUE(bounded.Make(10 * kPage, &pool).ok());
  for (uint64_t p = 0; p < 100; ++p) ASSERT_TRUE(bounded.Change(p).ok());
  EXPECT_EQ(bounded.cache->TEST_frame_count(), 10u);
  ASSERT_TRUE(bounded.cache->FlushAll().ok());
  EXPECT_EQ(bounded.DiskDiffers(env), "");
  // The last cache to go gives the memory back; the pool then starts over.
  small.cache.reset();
  large.cache.reset();
  EXPECT_GT(pool.TEST_frames_made(), 0u);
  bounded.cache.reset();
  EXPECT_EQ(pool.TEST_frames_made(), 0u);
  ASSERT_TRUE(small.Make(SIZE_MAX, &pool).ok());
  PageRef ref;
  ASSERT_TRUE(small.cache->Fetch(2, &ref).ok());
}

TEST(CachePoolTest, ADirtyVictimOfAnotherFileGoesToItsOwnFileThroughItsOwnHooks) {
  FaultEnv env;
  CachePool pool(kPage, 8 * kPage);
  CachedFile a(&env, 1, 8), b(&env, 2, 40);
  ASSERT_TRUE(a.Make(SIZE_MAX, &pool).ok());
  ASSERT_TRUE(b.Make(SIZE_MAX, &pool).ok());
  for (uint64_t p = 0; p < 8; ++p) ASSERT_TRUE(a.Change(p).ok());
  EXPECT_EQ(a.cache->TEST_writes(), 0u);
  for (uint64_t p = 0; p < 40; ++p) {
    PageRef ref;
    ASSERT_TRUE(b.cache->Fetch(p, &ref).ok());
  }
  EXPECT_EQ(a.cache->TEST_frame_count(), 0u) << "b's reads took every frame";
  EXPECT_EQ(a.cache->TEST_writes(), 8u);
  EXPECT_EQ(a.hooks.seals, 8u);
  EXPECT_EQ(b.cache->TEST_writes(), 0u);
  EXPECT_EQ(b.hooks.seals, 0u);
  EXPECT_EQ(a.DiskDiffers(env), "");
  EXPECT_EQ(b.DiskDiffers(env), "");
  // And they read back through a's cache, checked by a's hooks.
  for (uint64_t p = 0; p < 8; ++p) {
    PageRef ref;
    ASSERT_TRUE(a.cache->Fetch(p, &ref).ok());
    EXPECT_EQ(std::memcmp(ref.data(), Content(1, p, 1).data(), kPage), 0);
  }
}

TEST(CachePoolTest, AFailedWriteOfAnotherFilesVictimLosesNothing) {
  // b's miss meets a's dirty pages first.  A clean frame further on is
  // taken instead; with none (b's own pinned), a's failure is b's status.
  for (const bool b_pins_its_frames : {false, true}) {
    SCOPED_TRACE(b_pins_its_frames ? "only a's dirty frames may go" : "b has clean frames");
    FaultEnv env;
    CachePool pool(kPage, 8 * kPage);
    CachedFile a(&env, 1, 4), b(&env, 2, 40);
    ASSERT_TRUE(a.Make(SIZE_MAX, &pool).ok());
    ASSERT_TRUE(b.Make(SIZE_MAX, &pool).ok());
    for (uint64_t p = 0; p < 4; ++p) ASSERT_TRUE(a.Change(p).ok());
    std::vector<PageRef> held(4);
    for (uint64_t p = 0; p < 4; ++p) ASSERT_TRUE(b.cache->Fetch(p, &held[p]).ok());
    if (!b_pins_its_frames) held.clear();
    env.FailNth(Op::kWrite, 1, ISAM_DISK_FULL);
    PageRef ref;
    const Status st = b.cache->Fetch(10, &ref);
    if (b_pins_its_frames) {
      EXPECT_TRUE(st.is(ISAM_DISK_FULL)) << st.ToString();
      EXPECT_FALSE(ref.TEST_valid());
    } else {
      ASSERT_TRUE(st.ok()) << st.ToString();
      EXPECT_EQ(std::memcmp(ref.data(), Content(2, 10, 0).data(), kPage), 0);
    }
    EXPECT_EQ(pool.TEST_frames_made(), 8u);
    EXPECT_EQ(a.cache->TEST_frame_count(), 4u) << "a's pages stay cached, dirty";
    EXPECT_TRUE(pool.TEST_CheckInvariants());
    env.ClearFaults();
    ref.Reset();
    held.clear();
    ASSERT_TRUE(a.cache->FlushAll().ok());
    EXPECT_EQ(a.DiskDiffers(env), "");
  }
}

TEST(CachePoolTest, AFrozenCacheIsNeverEvictedNorWritten) {
  // As in a forked child: the parent's cache holds dirty pages of the
  // parent's file, and the child's own file then needs frames.
  FaultEnv env;
  CachePool pool(kPage, 8 * kPage);
  CachedFile parents(&env, 1, 6);
  ASSERT_TRUE(parents.Make(SIZE_MAX, &pool).ok());
  for (uint64_t p = 0; p < 6; ++p) ASSERT_TRUE(parents.Change(p).ok());
  std::string before;
  ASSERT_TRUE(env.GetContents(parents.path, &before));
  pool.AfterForkInChild();
  CachedFile own(&env, 2, 50);
  ASSERT_TRUE(own.Make(SIZE_MAX, &pool).ok());
  for (int round = 0; round < 2; ++round) {
    for (uint64_t p = 0; p < 50; ++p) ASSERT_TRUE(own.Change(p).ok());
  }
  EXPECT_EQ(parents.cache->TEST_writes(), 0u);
  EXPECT_EQ(parents.cache->TEST_frame_count(), 6u);
  std::string after;
  ASSERT_TRUE(env.GetContents(parents.path, &after));
  EXPECT_TRUE(after == before) << "the child wrote a page of the parent's file";
  EXPECT_LE(pool.TEST_frames_made(), 8u) << "the child's file evicts its own frames";
  ASSERT_TRUE(own.cache->FlushAll().ok());
  EXPECT_EQ(own.DiskDiffers(env), "");
  // Letting go of the frozen cache writes nothing and frees its frames.
  parents.cache.reset();
  ASSERT_TRUE(env.GetContents(parents.path, &after));
  EXPECT_TRUE(after == before);
  EXPECT_EQ(pool.TEST_frames_free(), 6u);
  EXPECT_TRUE(pool.TEST_CheckInvariants());
}

TEST(CachePoolTest, ARefusedChunkFailsOnlyTheReadThatNeededIt) {
  FaultEnv env;
  CachePool pool(kPage, 8 * kPage);  // chunks of 8 frames
  CachedFile a(&env, 1, 8), b(&env, 2, 8);
  TEST_FailAllocationsFrom(1);
  const Status refused = a.Make(SIZE_MAX, &pool);
  TEST_ClearAllocationFaults();
  EXPECT_TRUE(refused.is(ISAM_NO_MEMORY)) << refused.ToString();
  EXPECT_EQ(pool.TEST_caches(), 0u);
  ASSERT_TRUE(a.Make(SIZE_MAX, &pool).ok());
  ASSERT_TRUE(b.Make(SIZE_MAX, &pool).ok());
  std::vector<PageRef> pinned(8);
  for (uint64_t p = 0; p < 8; ++p) ASSERT_TRUE(a.cache->Fetch(p, &pinned[p]).ok());
  // Every frame of the budget is pinned: b's read needs a ninth, in a new
  // chunk, and that is refused.
  PageRef ref;
  TEST_FailAllocationsFrom(1);
  const Status st = b.cache->Fetch(3, &ref);
  TEST_ClearAllocationFaults();
  EXPECT_TRUE(st.is(ISAM_NO_MEMORY)) << st.ToString();
  EXPECT_FALSE(ref.TEST_valid());
  EXPECT_TRUE(pool.TEST_CheckInvariants());
  for (uint64_t p = 0; p < 8; ++p) EXPECT_EQ(pinned[p].data()[0], Content(1, p, 0)[0]);
  ASSERT_TRUE(b.cache->Fetch(3, &ref).ok());
  EXPECT_EQ(std::memcmp(ref.data(), Content(2, 3, 0).data(), kPage), 0);
  EXPECT_EQ(pool.TEST_frames_made(), 9u);
}

TEST(CachePoolTest, AForgottenCleanPageFreesItsFrameAndADirtyOneIsStillWritten) {
  FaultEnv env;
  CachePool pool(kPage, 16 * kPage);
  CachedFile a(&env, 1, 6);
  ASSERT_TRUE(a.Make(SIZE_MAX, &pool).ok());
  for (uint64_t p = 0; p < 4; ++p) {
    PageRef ref;
    ASSERT_TRUE(a.cache->Fetch(p, &ref).ok());
  }
  ASSERT_TRUE(a.Change(4).ok());
  PageRef pinned;
  ASSERT_TRUE(a.cache->Fetch(5, &pinned).ok());
  for (uint64_t p : {0, 1, 4, 5}) a.cache->Forget(p);
  a.cache->Forget(100);  // never cached: nothing to do
  EXPECT_EQ(a.cache->TEST_frame_count(), 4u) << "pages 2 and 3, the dirty 4 and the pinned 5";
  EXPECT_TRUE(pool.TEST_CheckInvariants());
  EXPECT_EQ(pinned.data()[0], 5);
  pinned.Reset();
  // The forgotten pages read back from the file as they were.
  for (uint64_t p : {0, 1}) {
    PageRef ref;
    ASSERT_TRUE(a.cache->Fetch(p, &ref).ok());
    EXPECT_EQ(std::memcmp(ref.data(), Content(1, p, 0).data(), kPage), 0);
  }
  ASSERT_TRUE(a.cache->FlushAll().ok());
  EXPECT_EQ(a.DiskDiffers(env), "") << "the dirty page was still written";
}

TEST(CachePoolTest, APoolRefusesACacheOfAnotherPageSize) {
  FaultEnv env;
  CachePool pool(2 * kPage, 64 * kPage);
  CachedFile a(&env, 1, 2);
  const Status st = a.Make(SIZE_MAX, &pool);
  EXPECT_TRUE(st.is(ISAM_BAD_ARGUMENT)) << st.ToString();
  EXPECT_EQ(pool.TEST_caches(), 0u);
}

}  // namespace
}  // namespace isam
