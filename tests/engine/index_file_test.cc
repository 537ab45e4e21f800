// IndexFile: locking, create over an existing file, the clean flag and data
// mark across close and open, the dirty header before any page write,
// reset and recreate, read-only and scratch files, and cache hits that make
// no system call.
#include <gtest/gtest.h>

#include "btree/index_header.h"
#include "engine/index_test_util.h"

namespace isam::testing {
namespace {

// An Env over the real file system that logs every write and sync of the
// files it opens, and counts reads.
struct IoLog {
  // One entry per write or sync, in the order the calls came in. A sync entry carries offset 0 and
  // clean byte 0, so offset 0 alone does not tell a header write from a sync.
  struct Event {
    bool sync;
    uint64_t offset;
    uint8_t clean_byte;  // byte 32 of a header write
  };
  std::vector<Event> events;
  uint64_t reads = 0;
};

// Passes every call on to the wrapped file; just reads, writes and syncs leave a trace. Allocate
// and Truncate go through unlogged, so a change of file size does not show in the events.
class LoggedFile final : public File {
 public:
  // The base class is initialised before the members, so base->path() is read while base still
  // holds the file; the move into base_ empties it afterwards.
  LoggedFile(std::unique_ptr<File> base, IoLog* log)
      : File(base->path()), base_(std::move(base)), log_(log) {}
  Status Read(uint64_t o, void* b, size_t n, size_t* got) override {
    ++log_->reads;
    return base_->Read(o, b, n, got);
  }
  Status Write(uint64_t o, const void* b, size_t n) override {
    // Byte 32 is looked at only in a write that starts at offset 0 and is long enough to hold it.
    // A page written at offset kIndexPageSize logs 0 here whatever it contains.
    uint8_t clean = o == 0 && n > 32 ? static_cast<const uint8_t*>(b)[32] : 0;
    // Logged before the write is passed on, so a write that fails is in the log too.
    log_->events.push_back({false, o, clean});
    return base_->Write(o, b, n);
  }
  Status Sync() override {
    log_->events.push_back({true, 0, 0});
    return base_->Sync();
  }
  Status Size(uint64_t* s) override { return base_->Size(s); }
  Status Allocate(uint64_t o, uint64_t l) override { return base_->Allocate(o, l); }
  Status Truncate(uint64_t s) override { return base_->Truncate(s); }
  Status Map(uint64_t l, uint8_t** b) override { return base_->Map(l, b); }
  Status LockRange(uint64_t o, uint64_t l, bool e, bool p) override {
    return base_->LockRange(o, l, e, p);
  }
  Status UnlockRange(uint64_t o, uint64_t l) override { return base_->UnlockRange(o, l); }
  Status FindLock(uint64_t o, uint64_t l, bool e, bool* f, uint64_t* s, uint64_t* n) override {
    return base_->FindLock(o, l, e, f, s, n);
  }
  Status Stat(FileStat* s) override { return base_->Stat(s); }
  Status SetOwnerAndMode(const FileStat& s) override { return base_->SetOwnerAndMode(s); }
  Status RealPath(std::string* r) override { return base_->RealPath(r); }

 private:
  std::unique_ptr<File> base_;
  IoLog* log_;
};

class LoggedEnv final : public Env {
 public:
  // Shared by all files opened through Open, so their events stand in one order. A test reads it
  // directly.
  IoLog log;
  Status Open(const std::string& p, OpenMode m, std::unique_ptr<File>* f) override {
    std::unique_ptr<File> base;
    ISAM_RETURN_IF_ERROR(Env::Posix()->Open(p, m, &base));
    *f = std::make_unique<LoggedFile>(std::move(base), &log);
    return Status::OK();
  }
  // Temporary and memory files come straight from the real Env and are not wrapped, so nothing
  // they do reaches the log.
  Status OpenTemporary(const std::string& p, std::unique_ptr<File>* f) override {
    return Env::Posix()->OpenTemporary(p, f);
  }
  Status OpenMemory(const std::string& n, std::unique_ptr<File>* f) override {
    return Env::Posix()->OpenMemory(n, f);
  }
  bool Exists(const std::string& p) override { return Env::Posix()->Exists(p); }
  Status Remove(const std::string& p) override { return Env::Posix()->Remove(p); }
  Status Rename(const std::string& a, const std::string& b) override {
    return Env::Posix()->Rename(a, b);
  }
  Status SyncDirectoryOf(const std::string& p) override { return Env::Posix()->SyncDirectoryOf(p); }
  uint64_t NowMicros() override { return Env::Posix()->NowMicros(); }
  std::string BootId() override { return Env::Posix()->BootId(); }
};

class IndexFileTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initialiser calls it: members are initialised in the
  // order of their declaration.
  TempDir dir_;
  std::string path_ = dir_.File("t.idx");
  TableSchema schema_ = SchemaWithKeys({16, 8});

  // Uses EXPECT, because gtest's ASSERT macros need a function that returns void. After a failed
  // Create the test gets whatever f holds, with the failure already recorded.
  std::unique_ptr<IndexFile> CreateFile(const IndexFileOptions& o = TinyCache()) {
    std::unique_ptr<IndexFile> f;
    Status st = IndexFile::Create(Env::Posix(), path_, schema_, TestPairing(), o, &f);
    EXPECT_TRUE(st.ok()) << st.ToString();
    return f;
  }
  // Gives both trees n entries with value i: key number i in tree 0, i * 7 in tree 1, so value
  // 1999 lies under 13993 there. A failed ASSERT leaves only this helper; the calling test runs
  // on.
  static void Fill(IndexFile* f, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(f->tree(0)->Insert(KeyOf(i, 16).data(), i).ok());
      ASSERT_TRUE(f->tree(1)->Insert(KeyOf(i * 7, 8).data(), i).ok());
    }
  }
  // Reads the file itself, not the open IndexFile, so it shows what the header on disk says at
  // that moment.
  uint8_t HeaderCleanByte() { return ReadFileBytes(path_).at(32); }
};

TEST_F(IndexFileTest, SecondOpenIsLockedAndCreateRefusesAnExistingFile) {
  auto f = CreateFile();
  std::unique_ptr<IndexFile> g;
  EXPECT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &g).is(ISAM_LOCKED));
  IndexFileOptions ro = TinyCache();
  ro.read_only = true;
  // A reader opens beside the writer.
  EXPECT_TRUE(IndexFile::Open(Env::Posix(), path_, ro, &g).ok());
  // With the reader gone, the writer f is the only one left that can cause the refusal below.
  g.reset();
  EXPECT_TRUE(IndexFile::Recreate(Env::Posix(), path_, schema_, TestPairing(), TinyCache(), &g)
                  .is(ISAM_LOCKED));
  ASSERT_TRUE(f->Close(DataMark{}).ok());
  f.reset();
  // The writer has closed, so the lock no longer stands in the way: this refusal is about the file
  // being there, and has its own code.
  EXPECT_TRUE(IndexFile::Create(Env::Posix(), path_, schema_, TestPairing(), TinyCache(), &g)
                  .is(ISAM_FILE_EXISTS));
  // Two read-only opens share the file.
  std::unique_ptr<IndexFile> r1, r2;
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, ro, &r1).ok());
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, ro, &r2).ok());
  // And a writer beside readers; a second writer still not.
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &g).ok());
  std::unique_ptr<IndexFile> h;
  EXPECT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &h).is(ISAM_LOCKED));
}

TEST_F(IndexFileTest, CleanFlagAndDataMarkRoundTrip) {
  auto f = CreateFile();
  // A file from Create is clean with the default mark before any Close, unlike one from Recreate,
  // CreateTemporary or Reset.
  EXPECT_TRUE(f->clean());
  EXPECT_EQ(f->mark(), DataMark{});
  EXPECT_EQ(f->schema(), schema_);
  EXPECT_EQ(std::memcmp(f->pairing_id(), TestPairing(), kIndexPairingIdLength), 0);
  Fill(f.get(), 500);
  ASSERT_TRUE(f->Close(DataMark{500, 9001}).ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &f).ok());
  EXPECT_TRUE(f->clean());
  EXPECT_EQ(f->mark(), (DataMark{500, 9001}));
  EXPECT_EQ(f->tree(0)->entry_count(), 500u);
  EXPECT_EQ(f->tree(1)->entry_count(), 500u);
  // A change and no Close: the pages it wrote are none of the checkpoint's,
  // so the next open finds the closed checkpoint whole, as it was.
  ASSERT_TRUE(f->tree(0)->Erase(KeyOf(3, 16).data()).ok());
  // Flush alone makes no checkpoint: the header goes on naming the old one, so the erase is lost
  // with f and the count is 500 again after the open.
  ASSERT_TRUE(f->Flush().ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &f).ok());
  EXPECT_TRUE(f->clean());
  EXPECT_EQ(f->mark(), (DataMark{500, 9001}));
  EXPECT_EQ(f->tree(0)->entry_count(), 500u);
  uint64_t v = 0;
  EXPECT_TRUE(f->tree(0)->Get(KeyOf(3, 16).data(), &v).ok());
  // A checkpoint that is not a close: named by the header, not clean.
  ASSERT_TRUE(f->tree(0)->Erase(KeyOf(3, 16).data()).ok());
  ASSERT_TRUE(f->Checkpoint(DataMark{501, 9002}).ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &f).ok());
  // Not clean does not mean unusable: the mark and the trees are those given to Checkpoint, with
  // 500 - 1 = 499 entries in tree 0.
  EXPECT_FALSE(f->clean());
  EXPECT_TRUE(f->has_checkpoint());
  EXPECT_EQ(f->mark(), (DataMark{501, 9002}));
  EXPECT_EQ(f->tree(0)->entry_count(), 499u);
  EXPECT_TRUE(f->tree(0)->Get(KeyOf(3, 16).data(), &v).is(ISAM_NO_RECORD));
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
}

TEST_F(IndexFileTest, NoPageOfTheLastCheckpointIsWrittenBeforeTheNext) {
  auto f = CreateFile();
  Fill(f.get(), 300);
  ASSERT_TRUE(f->Close(DataMark{1, 1}).ok());
  // The check below takes pages 0 to checkpoint_pages - 1 as the checkpoint's, the header page
  // included. With 20 pages in use, the first offset a page write may have is 20 * kIndexPageSize.
  const uint64_t checkpoint_pages = f->pages_in_use();
  f.reset();

  LoggedEnv env;
  ASSERT_TRUE(IndexFile::Open(&env, path_, TinyCache(), &f).ok());
  uint64_t v = 0;
  ASSERT_TRUE(f->tree(0)->Get(KeyOf(5, 16).data(), &v).ok());
  EXPECT_TRUE(env.log.events.empty()) << "a lookup wrote";
  // Changes all over both trees, through 8 frames, so evictions write.
  for (uint32_t i = 0; i < 300; i += 7) ASSERT_TRUE(f->tree(0)->Erase(KeyOf(i, 16).data()).ok());
  // These key numbers start far above the largest that Fill put in tree 1, 299 * 7 = 2093, so no
  // insert meets an existing key.
  for (uint32_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(f->tree(1)->Insert(KeyOf(5000000 + i * 13, 8).data(), i).ok());
  }
  ASSERT_TRUE(f->Close(DataMark{2, 2}).ok());

  // Order on disk: pages, none of them one of the checkpoint's, then a
  // sync, the header, a sync.
  const auto& ev = env.log.events;
  // At least one page write and the closing sync, header, sync. It also keeps the unsigned
  // ev.size() - 3 below from wrapping.
  ASSERT_GE(ev.size(), 4u);
  size_t page_writes = 0;
  // Leaves out the last three events: of 20, i runs from 0 to 16. A header write among these would
  // fail too, since its offset 0 lies below the bound.
  for (size_t i = 0; i + 3 < ev.size(); ++i) {
    if (ev[i].sync) continue;
    EXPECT_GE(ev[i].offset, checkpoint_pages * kIndexPageSize)
        << "page " << ev[i].offset / kIndexPageSize << " of the checkpoint written at event " << i;
    ++page_writes;
  }
  // Without this the loop could pass by having seen no page write at all.
  EXPECT_GT(page_writes, 10u);
  EXPECT_TRUE(ev[ev.size() - 3].sync);
  EXPECT_EQ(ev[ev.size() - 2].offset, 0u);
  // The value 1 also proves that this event is a write, since a sync is logged with 0.
  EXPECT_EQ(ev[ev.size() - 2].clean_byte, 1);
  EXPECT_TRUE(ev[ev.size() - 1].sync);

  // Both trees as changed, the pages freed by the copies listed for reuse.
  f.reset();
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &f).ok());
  // The erase loop took 0, 7, ... 294, which is 294 / 7 + 1 = 43 keys.
  EXPECT_EQ(f->tree(0)->entry_count(), 300u - 43u);
  EXPECT_EQ(f->tree(1)->entry_count(), 300u + 3000u);
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
}

TEST_F(IndexFileTest, CacheHitsMakeNoSystemCall) {
  // The default cache instead of the tiny one: the second pass can do without reads only if the
  // pages of the first are still held.
  auto f = CreateFile(IndexFileOptions{});
  Fill(f.get(), 2000);
  ASSERT_TRUE(f->Close(DataMark{}).ok());
  f.reset();
  LoggedEnv env;
  ASSERT_TRUE(IndexFile::Open(&env, path_, IndexFileOptions{}, &f).ok());
  uint64_t v = 0;
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(f->tree(0)->Get(KeyOf(i, 16).data(), &v).ok());
  // Taken after one full pass has loaded the pages; from here on the count must not move, neither
  // for lookups nor for the walk.
  const uint64_t reads = env.log.reads;
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(f->tree(0)->Get(KeyOf(i, 16).data(), &v).ok());
  BTree::Cursor c;
  ASSERT_TRUE(f->tree(0)->First(&c).ok());
  while (c.valid) ASSERT_TRUE(f->tree(0)->Next(&c).ok());
  EXPECT_EQ(env.log.reads, reads);
  // The log began with the open, so this also shows that opening for writing, with no change made,
  // writes and syncs nothing.
  EXPECT_TRUE(env.log.events.empty());
}

TEST_F(IndexFileTest, ResetCutsTheFileBackAndTakesANewSchema) {
  auto f = CreateFile();
  Fill(f.get(), 1000);
  BTree::Cursor c;
  ASSERT_TRUE(f->tree(0)->First(&c).ok());
  TableSchema other = SchemaWithKeys({4});
  uint8_t pairing[kIndexPairingIdLength] = {9};
  ASSERT_TRUE(f->Reset(other, pairing).ok());
  EXPECT_EQ(f->TEST_key_count(), 1u);
  EXPECT_EQ(f->pages_in_use(), 1u);
  // Measured while f is still open: Reset itself cuts the file to the header page and does not
  // leave that to Close.
  EXPECT_EQ(ReadFileBytes(path_).size(), kIndexPageSize);
  EXPECT_EQ(HeaderCleanByte(), 0);
  EXPECT_EQ(f->tree(0)->key_length(), 4);
  EXPECT_EQ(f->tree(0)->entry_count(), 0u);
  ASSERT_TRUE(f->tree(0)->Insert(KeyOf(1, 4).data(), 1).ok());
  ASSERT_TRUE(f->Close(DataMark{1, 1}).ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &f).ok());
  EXPECT_TRUE(f->clean());
  EXPECT_EQ(f->schema(), other);
  EXPECT_EQ(f->pairing_id()[0], 9);
  uint64_t v = 0;
  EXPECT_TRUE(f->tree(0)->Get(KeyOf(1, 4).data(), &v).ok());
}

TEST_F(IndexFileTest, RecreateStartsADamagedFileAfresh) {
  auto f = CreateFile();
  Fill(f.get(), 1000);
  ASSERT_TRUE(f->Close(DataMark{}).ok());
  f.reset();
  auto bytes = ReadFileBytes(path_);
  std::fill(bytes.begin(), bytes.begin() + kIndexPageSize, 0);
  WriteFileBytes(path_, bytes);
  EXPECT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &f).is(ISAM_CORRUPT));
  ASSERT_TRUE(
      IndexFile::Recreate(Env::Posix(), path_, schema_, TestPairing(), TinyCache(), &f).ok());
  // Until a Close succeeds the new file is marked unclean, in memory and on disk, so an empty
  // index cannot pass for a finished one.
  EXPECT_FALSE(f->clean());
  EXPECT_EQ(HeaderCleanByte(), 0);
  EXPECT_EQ(ReadFileBytes(path_).size(), kIndexPageSize);
  EXPECT_EQ(f->tree(0)->entry_count(), 0u);
  std::unique_ptr<IndexFile> g;
  EXPECT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &g).is(ISAM_LOCKED));
  Fill(f.get(), 10);
  ASSERT_TRUE(f->Close(DataMark{10, 10}).ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, TinyCache(), &f).ok());
  EXPECT_TRUE(f->clean());
  EXPECT_EQ(f->tree(1)->entry_count(), 10u);
}

TEST_F(IndexFileTest, ReadOnlyOpenRefusesChangesAndLeavesTheFileAlone) {
  auto f = CreateFile();
  Fill(f.get(), 400);
  ASSERT_TRUE(f->Close(DataMark{4, 4}).ok());
  f.reset();
  const auto before = ReadFileBytes(path_);
  IndexFileOptions ro = TinyCache();
  ro.read_only = true;
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path_, ro, &f).ok());
  uint64_t v = 0;
  ASSERT_TRUE(f->tree(0)->Get(KeyOf(399, 16).data(), &v).ok());
  EXPECT_EQ(v, 399u);
  // Key 9999 is new and key 1 exists, so both calls would be valid on a writable file; the refusal
  // comes from the open mode alone.
  EXPECT_TRUE(f->tree(0)->Insert(KeyOf(9999, 16).data(), 1).is(ISAM_ACCESS_DENIED));
  EXPECT_TRUE(f->tree(0)->Erase(KeyOf(1, 16).data()).is(ISAM_ACCESS_DENIED));
  EXPECT_EQ(f->tree(0)->entry_count(), 400u);
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  // Close succeeds on a read-only file but drops the mark it is given: the bytes compared below
  // still hold the old one.
  ASSERT_TRUE(f->Close(DataMark{5, 5}).ok());
  f.reset();
  EXPECT_EQ(ReadFileBytes(path_), before);
}

TEST_F(IndexFileTest, ScratchFileWorksAndLeavesNothingBehind) {
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(
      IndexFile::CreateTemporary(Env::Posix(), path_, schema_, TestPairing(), TinyCache(), &f)
          .ok());
  EXPECT_FALSE(f->clean());
  Fill(f.get(), 2000);
  uint64_t v = 0;
  ASSERT_TRUE(f->tree(1)->Get(KeyOf(7 * 1999, 8).data(), &v).ok());
  EXPECT_EQ(v, 1999u);
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  ASSERT_TRUE(f->Close(DataMark{}).ok());
  f.reset();
  EXPECT_FALSE(Env::Posix()->Exists(path_));
}

}  // namespace
}  // namespace isam::testing
