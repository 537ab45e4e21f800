// The fault-injecting Env is the judge of the crash and failure tests, so
// its own behaviour is pinned down here: durability only through Sync,
// sector-granular tearing at a power cut, mapped writes as file contents,
// N-th call faults, the quota and in-process locks.
#include "support/fault_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace isam::testing {
namespace {

// Uses EXPECT, since ASSERT returns nothing and cannot stand in a function with a result. A failed
// open is therefore recorded and the caller goes on with whatever pointer Open left.
std::unique_ptr<File> MustOpen(FaultEnv& env, const std::string& path, OpenMode mode) {
  std::unique_ptr<File> f;
  Status st = env.Open(path, mode, &f);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return f;
}

// The inner block destroys the first File, so what the later opens find must be held by the env
// and not by the object. It also fixes what each mode refuses: creating over an existing name,
// opening a missing one, and writing through a read-only File.
TEST(FaultEnvTest, FilesOutliveTheirFileObjectsAndMapsAreContents) {
  FaultEnv env;
  {
    auto f = MustOpen(env, "/d/a", OpenMode::kCreateNew);
    ASSERT_TRUE(f->Write(0, "hello", 5).ok());
    ASSERT_TRUE(f->Allocate(0, 8192).ok());
    uint8_t* base = nullptr;
    ASSERT_TRUE(f->Map(8192, &base).ok());
    // Kept for the address comparison only; the bytes are read back through the new view.
    uint8_t* first = base;
    std::memcpy(base + 4096, "mapped", 6);
    ASSERT_TRUE(f->Map(8192, &base).ok());
    EXPECT_NE(first, base) << "every Map places the view anew";
    EXPECT_EQ(0, std::memcmp(base + 4096, "mapped", 6));
  }
  std::unique_ptr<File> f;
  EXPECT_TRUE(env.Open("/d/a", OpenMode::kCreateNew, &f).is(ISAM_FILE_EXISTS));
  EXPECT_TRUE(env.Open("/d/b", OpenMode::kExisting, &f).is(ISAM_FILE_NOT_FOUND));
  f = MustOpen(env, "/d/a", OpenMode::kExistingReadOnly);
  char buf[16];
  size_t got = 0;
  ASSERT_TRUE(f->Read(4096, buf, 6, &got).ok());
  EXPECT_EQ(std::string(buf, got), "mapped");
  // The file ends at 8192, so 16 bytes asked for at 8190 yield 2 and still count as success.
  ASSERT_TRUE(f->Read(8190, buf, 16, &got).ok());
  EXPECT_EQ(got, 2u) << "short read only at the end of the file";
  EXPECT_TRUE(f->Write(0, "x", 1).is(ISAM_ACCESS_DENIED));
}

TEST(FaultEnvTest, PowerCutKeepsSyncedBytesAndTearsTheRestBySector) {
  constexpr size_t kSectors = 64;
  const std::string synced(kSectors * FaultEnv::kSectorSize, 'o');
  const std::string later(kSectors * FaultEnv::kSectorSize, 'n');
  bool saw_mixed = false;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    FaultEnv env;
    auto f = MustOpen(env, "f", OpenMode::kCreateNew);
    ASSERT_TRUE(f->Write(0, synced.data(), synced.size()).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->Write(0, later.data(), later.size()).ok());
    // This growth was never synced, so the cut may keep or drop it; both sizes are accepted below.
    ASSERT_TRUE(f->Write(later.size(), "tail", 4).ok());  // size change, unsynced
    env.SimulatePowerCut(seed);

    uint64_t size = 0;
    EXPECT_TRUE(f->Size(&size).is(ISAM_IO_ERROR)) << "old File objects are dead";
    std::string disk;
    ASSERT_TRUE(env.GetContents("f", &disk));
    // Must stop the test on failure: the loop cuts kSectors whole sectors out of disk, and substr
    // throws when it starts past the end.
    ASSERT_TRUE(disk.size() == synced.size() || disk.size() == synced.size() + 4);
    size_t fresh = 0;
    for (size_t s = 0; s < kSectors; ++s) {
      const std::string sector = disk.substr(s * FaultEnv::kSectorSize, FaultEnv::kSectorSize);
      // Each string repeats one letter, so its first sector stands for all of them.
      const bool is_new = sector == later.substr(0, FaultEnv::kSectorSize);
      ASSERT_TRUE(is_new || sector == synced.substr(0, FaultEnv::kSectorSize))
          << "sector " << s << " mixes bytes (seed " << seed << ")";
      fresh += is_new;
    }
    // One seed may keep all 64 sectors old or all new, which proves nothing about tearing. Only 1
    // to 63 new ones count, and one such seed in the twenty is enough.
    saw_mixed |= fresh != 0 && fresh != kSectors;
    // After the cut the state on disk is durable.
    std::string durable;
    ASSERT_TRUE(env.GetDurable("f", &durable));
    EXPECT_EQ(durable, disk);
    auto g = MustOpen(env, "f", OpenMode::kExisting);
    EXPECT_TRUE(g->Lock(true).ok()) << "locks die with the power";
  }
  EXPECT_TRUE(saw_mixed) << "blocks should tear between sectors";
}

// A fresh env per case starts the counts at zero. Calls 1 and 2 pass, 3 and 4 fail, and the count
// of 4 shows that failed calls are counted too. The fault holds until ClearFaults.
TEST(FaultEnvTest, FailNthIsStickyAndCounted) {
  struct Case {
    Op op;
    const char* name;
  };
  const Case cases[] = {{Op::kWrite, "write"}, {Op::kSync, "sync"}, {Op::kAllocate, "allocate"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    auto f = MustOpen(env, "f", OpenMode::kCreateNew);
    env.FailNth(c.op, 3, ISAM_IO_ERROR);
    auto call = [&]() -> Status {
      switch (c.op) {
        case Op::kWrite:
          return f->Write(0, "abc", 3);
        case Op::kSync:
          return f->Sync();
        // Stands for kAllocate. An op added to the table needs a branch of its own, or it would
        // run Allocate while the fault and the count are set on another op.
        default:
          return f->Allocate(0, 100);
      }
    };
    EXPECT_TRUE(call().ok());
    EXPECT_TRUE(call().ok());
    EXPECT_TRUE(call().is(ISAM_IO_ERROR));
    EXPECT_TRUE(call().is(ISAM_IO_ERROR));
    EXPECT_EQ(env.Count(c.op), 4u);
    env.ClearFaults();
    EXPECT_TRUE(call().ok());
  }
}

TEST(FaultEnvTest, QuotaRefusesGrowthAndChangesNothing) {
  FaultEnv env;
  env.SetQuota(10000);
  auto f = MustOpen(env, "f", OpenMode::kCreateNew);
  ASSERT_TRUE(f->Allocate(0, 8000).ok());
  EXPECT_TRUE(f->Allocate(8000, 4000).is(ISAM_DISK_FULL));
  // Ends at byte 10001, one past the quota. The size check below shows that neither refused call
  // grew the file part of the way.
  EXPECT_TRUE(f->Write(9999, "ab", 2).is(ISAM_DISK_FULL));
  uint64_t size = 0;
  ASSERT_TRUE(f->Size(&size).ok());
  EXPECT_EQ(size, 8000u);
  EXPECT_TRUE(f->Write(100, "ab", 2).ok()) << "writes inside the file need no space";
  auto g = MustOpen(env, "g", OpenMode::kCreateNew);
  // 8000 bytes are taken by f, so 2001 more make 10001 and are refused, while 2000 reach the quota
  // exactly and fit.
  EXPECT_TRUE(g->Allocate(0, 2001).is(ISAM_DISK_FULL)) << "the quota is for all files together";
  EXPECT_TRUE(g->Allocate(0, 2000).ok());
}

// The flag passed to Lock asks for an exclusive lock: two holders get along only when both pass
// false.
TEST(FaultEnvTest, LocksConflictBetweenFileObjects) {
  struct Case {
    bool first, second, conflict;
  };
  const Case cases[] = {
      {true, true, true}, {true, false, true}, {false, true, true}, {false, false, false}};
  for (const Case& c : cases) {
    FaultEnv env;
    // Creates the file and drops its File at once, so that a and b are the only objects open on
    // it.
    MustOpen(env, "f", OpenMode::kCreateNew).reset();
    auto a = MustOpen(env, "f", OpenMode::kExisting);
    auto b = MustOpen(env, "f", OpenMode::kExisting);
    ASSERT_TRUE(a->Lock(c.first).ok());
    EXPECT_EQ(b->Lock(c.second).is(ISAM_LOCKED), c.conflict);
    a.reset();  // closing drops the lock
    // In the last case b already has its lock, so this also requires a second Lock on the same
    // object to succeed.
    EXPECT_TRUE(b->Lock(c.second).ok());
  }
}

// Rename and Remove act on the name alone: f, opened as "a", must still read its bytes after the
// file was renamed and then removed under the new name.
TEST(FaultEnvTest, RemoveAndRenameKeepOpenFilesReadable) {
  FaultEnv env;
  auto f = MustOpen(env, "a", OpenMode::kCreateNew);
  ASSERT_TRUE(f->Write(0, "data", 4).ok());
  ASSERT_TRUE(env.Rename("a", "b").ok());
  EXPECT_FALSE(env.Exists("a"));
  ASSERT_TRUE(env.Remove("b").ok());
  EXPECT_FALSE(env.Exists("b"));
  char buf[4];
  size_t got = 0;
  ASSERT_TRUE(f->Read(0, buf, 4, &got).ok());
  EXPECT_EQ(std::string(buf, got), "data");
}

}  // namespace
}  // namespace isam::testing
