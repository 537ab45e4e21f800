// A host with its database object at namespace scope forks.  The child's
// exit runs the object's destructor, and so Done(), on its copy of the
// parent's open catalogue: that close must leave the parent's files alone
// (the parent goes on adding, and after its own Done every record is
// there).  A child that writes through the copy gets the engine's
// ISAM_INHERITED, and after its Done it may open a catalogue of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "drcatalog.h"
#include "reliability/holder.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

// As a host has it: destroyed at exit, in the parent and in every child.
CDRDatabase g_db;

constexpr uint32_t kChunksPerAfile = 100;

AFileChunkMapRec Chunk(uint32_t n) {
  AFileChunkMapRec r;
  std::memset(&r, 0, sizeof r);
  r.afileId = 1 + n / kChunksPerAfile;
  r.chunkGroupId = 1;
  r.chunkId = n;
  r.chunkSeq = 1 + n % kChunksPerAfile;
  r.callerBytes20[0] = static_cast<uint8_t>(n);
  return r;
}

void AddChunks(CDRDatabase& db, uint32_t from, uint32_t to) {
  for (uint32_t n = from; n < to; ++n) {
    AFileChunkMapRec r = Chunk(n);
    ASSERT_EQ(db.AddChunkMapRecord(&r), 0) << n;
  }
}

// Reopens the catalogue and finds chunks [0, count) and no other.
void ExpectChunks(const std::string& base, uint32_t count) {
  CDRDatabase db;
  ASSERT_TRUE(db.Init(base));
  uint32_t seen = 0;
  for (uint32_t afile = 1; afile <= 1 + (count - 1) / kChunksPerAfile + 1; ++afile) {
    std::list<AFileChunkMapRec> chunks;
    const int st = db.GetChunksToRestore(afile, &chunks);
    ASSERT_TRUE(st == 0 || st == ISAM_NO_RECORD) << st;
    for (const AFileChunkMapRec& c : chunks) {
      const AFileChunkMapRec want = Chunk(c.chunkId);
      ASSERT_LT(c.chunkId, count);
      ASSERT_EQ(std::memcmp(&c, &want, sizeof c), 0) << c.chunkId;
      ++seen;
    }
  }
  EXPECT_EQ(seen, count);
  db.Done();
}

// Forks; the child runs fn and ends with exit(code) (static destructors
// run).  Returns the child's exit status, or -signal.
template <typename Fn>
int ChildStatus(Fn&& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    std::exit(fn());
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -WTERMSIG(ws);
}

class CatalogForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_db.Init());
    ASSERT_TRUE(g_db.CreateDb(base_));
    AddChunks(g_db, 0, 1000);
    // Reopened, so that nothing of the parent's is pending while a child
    // runs: the parent's own sync thread would otherwise take a sync point
    // of those adds meanwhile, which changes the files the tests compare.
    g_db.Done();
    ASSERT_TRUE(g_db.Init(base_));
  }
  void TearDown() override { g_db.Done(); }

  isam::testing::TempDir dir_;
  const std::string base_ = dir_.File("cat");
};

TEST_F(CatalogForkTest, ChildExitLeavesTheParentsCatalogueWhole) {
  const std::string before = Snapshot(base_);
  EXPECT_EQ(ChildStatus([] { return 0; }), 0);
  EXPECT_TRUE(Snapshot(base_) == before) << "the child's exit changed the parent's files";
  AddChunks(g_db, 1000, 21000);
  g_db.Done();
  ExpectChunks(base_, 21000);
}

TEST_F(CatalogForkTest, ChildWritesAreRefusedAndItMayOpenItsOwnCatalogue) {
  const std::string before = Snapshot(base_);
  const std::string own = dir_.File("own");
  EXPECT_EQ(ChildStatus([&] {
              AFileChunkMapRec r = Chunk(50000);
              if (g_db.AddChunkMapRecord(&r) != ISAM_INHERITED) return 10;
              AFileMetaDataRec m;
              std::memset(&m, 0, sizeof m);
              m.afileId = 1;
              if (g_db.AddAFileMetaData(&m) != ISAM_INHERITED) return 11;
              std::list<AFileChunkMapRec> chunks;
              if (g_db.GetChunksToRestore(1, &chunks) != ISAM_INHERITED) return 12;
              // The parent's catalogue stays the parent's.
              g_db.Done();
              if (g_db.Init(base_)) return 13;
              g_db.Done();
              // Done let go of the copy: a catalogue of the child's own.
              if (!g_db.Init() || !g_db.CreateDb(own)) return 14;
              if (g_db.AddChunkMapRecord(&r) != 0) return 15;
              return 0;  // exit: the destructor closes the child's catalogue
            }),
            0);
  EXPECT_TRUE(Snapshot(base_) == before) << "the child changed the parent's files";
  AddChunks(g_db, 1000, 3000);
  g_db.Done();
  ExpectChunks(base_, 3000);
  CDRDatabase db;
  ASSERT_TRUE(db.Init(own)) << "the child's own catalogue was closed cleanly";
  std::list<AFileChunkMapRec> chunks;
  EXPECT_EQ(db.GetChunksToRestore(Chunk(50000).afileId, &chunks), 0);
  EXPECT_EQ(chunks.size(), 1u);
  db.Done();
}

}  // namespace
}  // namespace reliability
