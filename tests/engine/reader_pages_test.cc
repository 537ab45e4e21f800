// What a writer keeps for readers in other processes.  A reader here is what the reader's own
// open takes: a second, read-only File on the table's file holding the
// lock bytes of io/lock_layout.h.
//   - While a reader holds the slot of index checkpoint c, every page that
//     c's trees use stays byte for byte as it was, through rewrites,
//     deletes, adds and checkpoints of the writer and a close and writable
//     reopen; an index opened read-only on c's header still verifies.  Once
//     the slot is dropped the file stops growing within two checkpoints.
//   - A reader that is killed holds nothing: the writer reuses pages again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/engine.h"
#include "btree/index_file.h"
#include "btree/index_header.h"
#include "engine/index_test_util.h"
#include "io/env.h"
#include "io/lock_layout.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

using isam::Env;
using isam::File;
using isam::IndexFile;
using isam::IndexHeader;
using isam::kIndexPageSize;
using isam::OpenMode;
using isam::testing::FaultEnv;
using isam::testing::TwoKeyTable;
namespace lock_layout = isam::lock_layout;

constexpr uint16_t kRecordLength = 48;
constexpr uint32_t kRecords = 3000;
// A pid no test process has, for the slots the tests take by hand (the
// slot's pid only tells readers apart).
constexpr uint64_t kReaderPid = 4242;

std::vector<uint8_t> Image(uint32_t id, uint32_t version) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(id + version));
  std::memcpy(r.data(), &id, 4);
  const uint32_t group = id % 11;
  std::memcpy(r.data() + 4, &group, 4);
  std::memcpy(r.data() + 8, &version, 4);
  return r;
}

IndexHeader DecodeHeader(const std::string& bytes) {
  IndexHeader h;
  EXPECT_GE(bytes.size(), size_t{kIndexPageSize});
  if (bytes.size() >= kIndexPageSize) {
    EXPECT_TRUE(
        IndexHeader::Decode(reinterpret_cast<const uint8_t*>(bytes.data()), "index", &h).ok());
  }
  return h;
}

// The pages of the checkpoint in `bytes` that its trees use: all of
// [1, page_count) but its free list's pages and what they list.
std::vector<uint64_t> TreePages(const std::string& bytes) {
  const IndexHeader h = DecodeHeader(bytes);
  std::set<uint64_t> spare;
  for (uint64_t at = h.free_head; at != 0 && (at + 1) * kIndexPageSize <= bytes.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at * kIndexPageSize;
    spare.insert(at);
    const uint32_t n = isam::GetU32(p + 8);
    for (uint32_t i = 0; i < n; ++i) spare.insert(isam::GetU64(p + 24 + size_t{i} * 8));
    at = isam::GetU64(p + 16);
  }
  std::vector<uint64_t> pages;
  for (uint64_t p = 1; p < h.page_count; ++p)
    if (spare.count(p) == 0) pages.push_back(p);
  return pages;
}

// A reader of the index file at `path` holding the slot of `checkpoint`.
std::unique_ptr<File> HoldSlot(Env* env, const std::string& path, uint64_t checkpoint) {
  std::unique_ptr<File> f;
  EXPECT_TRUE(env->Open(path, OpenMode::kExistingReadOnly, &f).ok());
  if (f != nullptr) {
    EXPECT_TRUE(
        f->LockRange(lock_layout::ReaderSlot(checkpoint, kReaderPid), 1, false, false).ok());
  }
  return f;
}

// A table on the fault-injecting Env, whose clock the test moves on so
// that the engine takes its checkpoints when the test wants them.
class ReaderPagesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(isam::testing::StartEngineOn(&env_), ISAM_OK);
    table_ = std::make_unique<TwoKeyTable>("/readers/t", kRecordLength);
    ASSERT_EQ(table_->Create(), ISAM_OK) << isam_last_error();
    for (uint32_t id = 1; id <= kRecords; ++id)
      ASSERT_EQ(ADDREC(table_->def.table_number, Image(id, 0).data()), ISAM_OK);
    Checkpoint();
  }
  void TearDown() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }

  std::string IndexBytes() const {
    std::string bytes;
    EXPECT_TRUE(env_->GetContents(index_path_, &bytes));
    return bytes;
  }
  uint64_t CheckpointNumber() const { return DecodeHeader(IndexBytes()).checkpoint; }
  uint64_t PageCount() const { return DecodeHeader(IndexBytes()).page_count; }

  // Moves the clock on until the engine took a new index checkpoint.
  void Checkpoint() {
    const uint64_t before = CheckpointNumber();
    for (int i = 0; i < 40 && CheckpointNumber() == before; ++i) {
      env_->AdvanceMicros(1'100'000);
      ASSERT_TRUE(isam::Engine::Get().TEST_TakeDueSyncPoints().ok());
    }
    ASSERT_GT(CheckpointNumber(), before) << "no checkpoint came";
  }

  // One round of the host's writes: every record rewritten, a tenth
  // deleted and added again, then a checkpoint.
  void Round() {
    ++version_;
    const int16_t t = table_->def.table_number;
    uint8_t buf[kRecordLength];
    for (uint32_t id = 1; id <= kRecords; ++id) {
      ASSERT_EQ(EQLREC(static_cast<int16_t>(t + 1), &id, buf), ISAM_OK) << id;
      if (id % 10 == 0) {
        ASSERT_EQ(DELREC(t), ISAM_OK) << isam_last_error();
        ASSERT_EQ(ADDREC(t, Image(id, version_).data()), ISAM_OK) << isam_last_error();
      } else {
        ASSERT_EQ(RWTREC(t, Image(id, version_).data()), ISAM_OK) << isam_last_error();
      }
    }
    Checkpoint();
  }

  std::unique_ptr<FaultEnv> env_;
  std::unique_ptr<TwoKeyTable> table_;
  const std::string index_path_ = "/readers/t.idx";
  uint32_t version_ = 0;
};

// Param: the host closes and reopens the table (a writable open loading
// the free list) half-way through.
TEST_P(ReaderPagesTest, AHeldCheckpointStaysWholeAndTheFileStopsGrowingOnceItIsDropped) {
  const bool reopen = GetParam();
  const std::string held = IndexBytes();
  const IndexHeader c = DecodeHeader(held);
  const std::vector<uint64_t> pages = TreePages(held);
  ASSERT_GT(pages.size(), 20u);
  std::unique_ptr<File> reader = HoldSlot(env_.get(), index_path_, c.checkpoint);

  for (int round = 0; round < 6; ++round) {
    ASSERT_NO_FATAL_FAILURE(Round());
    if (reopen && round == 2) {
      ASSERT_EQ(CLIFIL(&table_->def), ISAM_OK) << isam_last_error();
      ASSERT_EQ(table_->Open(), ISAM_OK) << isam_last_error();
    }
  }
  const std::string now = IndexBytes();
  ASSERT_GT(CheckpointNumber(), c.checkpoint + 5);
  for (uint64_t p : pages) {
    ASSERT_LE((p + 1) * kIndexPageSize, now.size());
    ASSERT_EQ(std::memcmp(now.data() + p * kIndexPageSize, held.data() + p * kIndexPageSize,
                          kIndexPageSize),
              0)
        << "page " << p << " of checkpoint " << c.checkpoint << " was written again";
  }
  // The pages kept for the reader are free in the checkpoints written
  // meanwhile: listed, not lost.  The trees hold the same keys as at c, so
  // they use about as many pages.
  EXPECT_LE(TreePages(now).size(), pages.size() + pages.size() / 10)
      << "pages neither in a tree nor listed free";
  // What a reader of c reads: c's header over the file as it is now.
  std::string copy = now;
  copy.replace(0, kIndexPageSize, held, 0, kIndexPageSize);
  env_->SetContents("/readers/copy.idx", copy);
  {
    isam::IndexFileOptions o;
    o.read_only = true;
    std::unique_ptr<IndexFile> f;
    ASSERT_TRUE(IndexFile::Open(env_.get(), "/readers/copy.idx", o, &f).ok());
    isam::testing::Findings findings;
    EXPECT_TRUE(f->Verify(findings.sink()).ok());
    EXPECT_TRUE(findings.items.empty());
    EXPECT_EQ(f->tree(0)->entry_count(), kRecords);
  }

  // The reader goes: within two checkpoints the pages kept for it are
  // reused and the file grows no more.
  reader.reset();
  ASSERT_NO_FATAL_FAILURE(Round());
  ASSERT_NO_FATAL_FAILURE(Round());
  const uint64_t settled = PageCount();
  for (int round = 0; round < 4; ++round) {
    ASSERT_NO_FATAL_FAILURE(Round());
    EXPECT_EQ(PageCount(), settled) << "round " << round << " after the reader left";
  }
}

INSTANTIATE_TEST_SUITE_P(Host, ReaderPagesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "reopened" : "kept_open";
                         });

// A reader newer than the pages freed (it holds the last checkpoint, from
// which they are free) holds nothing back: the file does not grow.
TEST_F(ReaderPagesTest, AReaderOfTheLastCheckpointKeepsNothing) {
  ASSERT_NO_FATAL_FAILURE(Round());
  ASSERT_NO_FATAL_FAILURE(Round());
  const uint64_t settled = PageCount();
  for (int round = 0; round < 4; ++round) {
    std::unique_ptr<File> reader = HoldSlot(env_.get(), index_path_, CheckpointNumber());
    ASSERT_NO_FATAL_FAILURE(Round());
    ASSERT_NO_FATAL_FAILURE(Round());
  }
  // Each round frees what the one before wrote, at the reader's checkpoint
  // or later, except the first after the reader came: at most one round's
  // pages more than without readers.
  EXPECT_LE(PageCount(), settled * 2);
}

// A reader that is killed leaves no lock, and the host reuses the pages it
// held.  Real files and a real process: the kernel drops the lock.
TEST(KilledReaderTest, LeavesNothingThatHoldsPages) {
  isam::testing::TempDir dir;
  const std::string path = dir.File("t.idx");
  const isam::TableSchema schema = isam::testing::SchemaWithKeys({16});
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), path, schema, isam::testing::TestPairing(),
                                isam::IndexFileOptions{}, &f)
                  .ok());
  uint64_t slots = 0;
  // Every key's value changed: every tree page is copied once.
  auto round = [&](uint32_t version) {
    for (uint32_t i = 0; i < 2000; ++i) {
      const std::vector<uint8_t> key = isam::testing::KeyOf(i, 16);
      ASSERT_TRUE(version == 1 ? f->tree(0)->Insert(key.data(), i).ok()
                               : f->tree(0)->Update(key.data(), version * 10000 + i).ok());
    }
    slots += 2000;
    ASSERT_TRUE(f->Checkpoint(isam::DataMark{slots, slots}).ok());
  };
  ASSERT_NO_FATAL_FAILURE(round(1));
  const uint64_t held = DecodeHeader([&] {
                          const std::vector<uint8_t> b = isam::testing::ReadFileBytes(path);
                          return std::string(b.begin(), b.end());
                        }())
                            .checkpoint;

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<File> r;
    const bool ok = Env::Posix()->Open(path, OpenMode::kExistingReadOnly, &r).ok() &&
                    r->LockRange(lock_layout::ReaderSlot(held, static_cast<uint64_t>(::getpid())),
                                 1, false, false)
                        .ok();
    const char c = ok ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ::close(ready[0]);
  ::close(ready[1]);

  for (uint32_t v = 2; v < 6; ++v) ASSERT_NO_FATAL_FAILURE(round(v));
  const uint64_t grown = f->pages_in_use();
  ASSERT_NO_FATAL_FAILURE(round(6));
  EXPECT_GT(f->pages_in_use(), grown) << "pages reused while the reader lived";

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::unique_ptr<File> look;
  ASSERT_TRUE(Env::Posix()->Open(path, OpenMode::kExistingReadOnly, &look).ok());
  bool found = true;
  for (int i = 0; i < 100 && found; ++i) {
    ASSERT_TRUE(look->FindLock(lock_layout::ReaderSlot(0, 0),
                               lock_layout::ReaderSlot(lock_layout::kMaxSlotCheckpoint + 1, 0) -
                                   lock_layout::ReaderSlot(0, 0),
                               true, &found, nullptr, nullptr)
                    .ok());
    if (found) ::usleep(10'000);
  }
  EXPECT_FALSE(found) << "the killed reader's slot is still held";

  ASSERT_NO_FATAL_FAILURE(round(7));
  ASSERT_NO_FATAL_FAILURE(round(8));
  const uint64_t settled = f->pages_in_use();
  for (uint32_t v = 9; v < 13; ++v) {
    ASSERT_NO_FATAL_FAILURE(round(v));
    EXPECT_EQ(f->pages_in_use(), settled) << "round " << v << " after the reader was killed";
  }
  ASSERT_TRUE(f->Close(isam::DataMark{slots, slots}).ok());
}

}  // namespace
