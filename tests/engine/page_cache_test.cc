// PageCache: a frame handed to another page (Move) and dirty pages held
// in memory (HoldDirtyPages), over a file whose pages each hold their own
// number, so any page served from the wrong frame shows.
#include "cache/page_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "util/coding.h"

namespace isam {
namespace {

constexpr uint32_t kPage = 4096;
constexpr uint64_t kPages = 32;

// Pages checked by nothing, sealed by nothing: the tests look at the bytes.
class NoHooks final : public PageHooks {
 public:
  Status BeforeFirstWrite() override { return Status::OK(); }
  void Seal(uint64_t, uint8_t*) override {}
  Status Check(uint64_t, const uint8_t*) override { return Status::OK(); }
};

class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Open("/f", OpenMode::kCreateNew, &file_).ok());
    std::vector<uint8_t> page(kPage);
    for (uint64_t p = 0; p < kPages; ++p) {
      PutU64(page.data(), p);
      ASSERT_TRUE(file_->Write(p * kPage, page.data(), kPage).ok());
    }
  }
  void Make(size_t frames) {
    ASSERT_TRUE(PageCache::Make(file_.get(), &hooks_, kPage, frames * kPage, &cache_).ok());
  }
  // The number page p's bytes hold, read through the cache.
  uint64_t Holds(uint64_t p) {
    PageRef ref;
    EXPECT_TRUE(cache_->Fetch(p, &ref).ok());
    return ref.TEST_valid() ? GetU64(ref.data()) : ~uint64_t{0};
  }
  uint64_t OnFile(uint64_t p) {
    uint8_t b[8];
    size_t got = 0;
    EXPECT_TRUE(file_->Read(p * kPage, b, sizeof b, &got).ok());
    return GetU64(b);
  }

  testing::FaultEnv env_;
  std::unique_ptr<File> file_;
  NoHooks hooks_;
  std::unique_ptr<PageCache> cache_;
};

TEST_F(PageCacheTest, AMovedFrameServesItsNewPageAndTheOldOneIsReadAgain) {
  Make(16);
  // Page 9 is cached (as a page that is then freed and reused would be).
  EXPECT_EQ(Holds(9), 9u);
  {
    PageRef ref;
    ASSERT_TRUE(cache_->Fetch(3, &ref).ok());
    ASSERT_TRUE(cache_->Move(&ref, 9));
    EXPECT_EQ(ref.page(), 9u);
    EXPECT_EQ(GetU64(ref.data()), 3u) << "the bytes move with the frame";
  }
  const uint64_t reads = cache_->TEST_reads();
  EXPECT_EQ(Holds(9), 3u) << "the stale copy of page 9 was dropped";
  EXPECT_EQ(cache_->TEST_reads(), reads);
  EXPECT_EQ(Holds(3), 3u);
  EXPECT_EQ(cache_->TEST_reads(), reads + 1) << "page 3 comes from the file again";
  EXPECT_TRUE(cache_->CheckInvariants());
  ASSERT_TRUE(cache_->FlushAll().ok());
  EXPECT_EQ(OnFile(9), 3u) << "the moved frame is dirty";
  EXPECT_EQ(OnFile(3), 3u);

  // Refused, nothing changed: a second pin, a dirty frame, a pinned target.
  PageRef a, b;
  ASSERT_TRUE(cache_->Fetch(4, &a).ok());
  ASSERT_TRUE(cache_->Fetch(4, &b).ok());
  EXPECT_FALSE(cache_->Move(&a, 20));
  b.Reset();
  a.mutable_data()[100] = 1;
  EXPECT_FALSE(cache_->Move(&a, 20));
  a.Reset();
  PageRef c, target;
  ASSERT_TRUE(cache_->Fetch(5, &c).ok());
  ASSERT_TRUE(cache_->Fetch(21, &target).ok());
  EXPECT_FALSE(cache_->Move(&c, 21));
  EXPECT_EQ(c.page(), 5u);
  EXPECT_EQ(GetU64(target.data()), 21u);
  EXPECT_TRUE(cache_->CheckInvariants());
}

TEST_F(PageCacheTest, HeldDirtyPagesOutliveEvictionAndAreNeverWritten) {
  Make(8);
  cache_->HoldDirtyPages();
  for (uint64_t p : {2u, 6u}) {
    PageRef ref;
    ASSERT_TRUE(cache_->Fetch(p, &ref).ok());
    PutU64(ref.mutable_data(), 100 + p);
  }
  {
    PageRef fresh;
    ASSERT_TRUE(cache_->Create(40, &fresh).ok());
    PutU64(fresh.mutable_data(), 140);
  }
  // Every other page through the 8 frames, twice.
  for (int round = 0; round < 2; ++round)
    for (uint64_t p = 10; p < kPages; ++p) EXPECT_EQ(Holds(p), p);
  EXPECT_EQ(Holds(2), 102u);
  EXPECT_EQ(Holds(6), 106u);
  EXPECT_EQ(Holds(40), 140u);
  EXPECT_LE(cache_->TEST_frame_count(), 8u) << "the clean frames took the evictions";
  EXPECT_TRUE(cache_->FlushAll().is(ISAM_ACCESS_DENIED));
  EXPECT_EQ(OnFile(2), 2u);
  EXPECT_EQ(OnFile(6), 6u);
  EXPECT_EQ(env_.Count(testing::Op::kWrite), kPages) << "only the test's own writes";
}

}  // namespace
}  // namespace isam
