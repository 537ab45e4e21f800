// Readers beside a writer in another process: a forked child starts the
// engine on its own and writes two tables, B's record k and then A's; this
// process opens them read-only and judges what it sees against what the
// writer says it made durable (isam_sync) and what it had written.  The
// view of each table is the records 1..G for some G, every record whole;
// A never holds a k that B lacks; isam_refresh moves the view forward;
// a reader's verify and backup stay within the view; a killed reader
// leaves no lock behind; a writer that appears while a read-only open
// builds its view is caught by the open's second look.
//
// The writer here does not keep index pages for readers (the host's side
// of the protocol), so each reader looks at its snapshot soon after taking
// it, before the writer can have reused a page of its checkpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "io/lock_layout.h"
#include "isam.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::TempDir;
using isam::testing::TwoKeyTable;
namespace ll = isam::lock_layout;

constexpr uint16_t kRecordLength = 64;

std::vector<uint8_t> Rec(uint32_t k, char table) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(k * 7 + table));
  std::memcpy(r.data(), &k, 4);
  const uint32_t group = k % 5;
  std::memcpy(r.data() + 4, &group, 4);
  r[8] = static_cast<uint8_t>(table);
  return r;
}

// What the writer and this process share (an anonymous shared mapping).
struct Shared {
  std::atomic<uint32_t> target{0};      // write up to this k (paused mode)
  std::atomic<uint32_t> sync_at{0};     // isam_sync once this k is written (paused mode)
  std::atomic<uint32_t> attempting{0};  // the k being written
  std::atomic<uint32_t> written{0};     // every k up to this one written
  std::atomic<uint32_t> synced{0};      // isam_sync returned after this k
  std::atomic<int> ready{0};
  std::atomic<int> stop{0};
  std::atomic<int> failed{0};
  std::atomic<int> compact{0};  // 1: compact A now; 2: done
};

constexpr uint32_t kContinuousRecords = 4000;

// The writer: the tables at a_base and b_base, B's record k before A's.
// Paused: writes up to target, syncing when it reaches sync_at.
// Continuous: writes on, syncing every 200 pairs (and its sync thread
// every 20 ms), up to kContinuousRecords.
[[noreturn]] void RunWriter(Shared* sh, const std::string& a_base, const std::string& b_base,
                            bool continuous) {
  CLISAM();
  if (isam::testing::StartEngine() != ISAM_OK) _exit(81);
  isam::Engine::Get().TEST_options().data.sync_every_micros =
      continuous ? 20'000 : uint64_t{3600} * 1'000'000;
  TwoKeyTable a(a_base, kRecordLength), b(b_base, kRecordLength);
  if (a.Open() != ISAM_OK || b.Open() != ISAM_OK) _exit(82);
  sh->ready = 1;
  uint32_t k = 0;
  while (sh->stop == 0) {
    if (sh->compact == 1) {
      if (isam_compact(a.def.table_number) != ISAM_OK) _exit(86);
      sh->compact = 2;
    }
    const uint32_t target = continuous ? std::min(k + 1, kContinuousRecords) : sh->target.load();
    if (k >= target) {
      ::usleep(200);
      continue;
    }
    ++k;
    sh->attempting = k;
    if (ADDREC(b.def.table_number, Rec(k, 'B').data()) != ISAM_OK ||
        ADDREC(a.def.table_number, Rec(k, 'A').data()) != ISAM_OK) {
      sh->failed = 1;
      _exit(83);
    }
    sh->written = k;
    if (continuous ? k % 200 == 0 : k == sh->sync_at) {
      if (isam_sync(a.def.table_number) != ISAM_OK) _exit(84);
      sh->synced = k;
    }
    if (continuous) ::usleep(50);
  }
  _exit(CLISAM() == ISAM_OK ? 0 : 85);
}

// The k of every record of the table, walked by key 1, in order; a record
// whose bytes are not Rec(k, tag) is reported in *wrong.
std::vector<uint32_t> Keys(const TwoKeyTable& t, char tag, std::string* wrong) {
  std::vector<uint32_t> keys;
  uint8_t buf[kRecordLength];
  const auto key1 = static_cast<int16_t>(t.def.table_number + 1);
  for (int16_t st = FRSREC(key1, buf); st == ISAM_OK; st = NXTREC(key1, buf)) {
    uint32_t k = 0;
    std::memcpy(&k, buf, 4);
    if (std::memcmp(buf, Rec(k, tag).data(), kRecordLength) != 0)
      *wrong += std::string(1, tag) + " record " + std::to_string(k) + " torn; ";
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// G when keys are exactly 1..G, else -1.
int64_t PrefixOf(const std::vector<uint32_t>& keys) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] != i + 1) return -1;
  return static_cast<int64_t>(keys.size());
}

class LiveReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(a_.Create(), ISAM_OK);
    ASSERT_EQ(b_.Create(), ISAM_OK);
    ASSERT_EQ(CLISAM(), ISAM_OK);
    void* p =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    sh_ = new (p) Shared();
  }
  void TearDown() override {
    CLISAM();
    StopWriter();
    if (sh_ != nullptr) ::munmap(sh_, sizeof(Shared));
  }

  void StartWriter(bool continuous) {
    writer_ = ::fork();
    ASSERT_GE(writer_, 0);
    if (writer_ == 0) {
      ::alarm(60);
      RunWriter(sh_, a_.base, b_.base, continuous);
    }
    while (sh_->ready == 0) ::usleep(1000);
  }
  void StopWriter() {
    if (writer_ <= 0) return;
    sh_->stop = 1;
    int status = 0;
    ASSERT_EQ(::waitpid(writer_, &status, 0), writer_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    writer_ = 0;
  }
  // Paused mode: the writer writes up to `to`, syncing at `sync_at`.
  void WriteUpTo(uint32_t sync_at, uint32_t to) {
    sh_->sync_at = sync_at;
    sh_->target = to;
    while ((sh_->written < to || sh_->synced < sync_at) && sh_->failed == 0) ::usleep(500);
    ASSERT_EQ(sh_->failed.load(), 0);
  }
  void OpenReaders() {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    for (TwoKeyTable* t : {&a_, &b_}) {
      t->def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
      t->def.index_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
      ASSERT_EQ(t->Open(), ISAM_OK) << isam_last_error();
    }
  }
  // Both views, with G for each (-1: not a prefix) and what was wrong.
  struct Views {
    int64_t a = -1, b = -1;
    std::string wrong;
  };
  Views Look() {
    Views v;
    v.a = PrefixOf(Keys(a_, 'A', &v.wrong));
    v.b = PrefixOf(Keys(b_, 'B', &v.wrong));
    return v;
  }
  isam_table_info Info(const TwoKeyTable& t) {
    isam_table_info info{};
    EXPECT_EQ(isam_get_table_info(t.def.table_number, &info), ISAM_OK) << isam_last_error();
    return info;
  }
  // The reader slot locks other opens hold on `index_path` now.
  static std::vector<uint64_t> ReaderSlots(const std::string& index_path) {
    std::unique_ptr<isam::File> f;
    EXPECT_TRUE(isam::Env::Posix()->Open(index_path, isam::OpenMode::kExistingReadOnly, &f).ok());
    std::vector<uint64_t> slots;
    // Each lock found splits the range searched into the parts beside it.
    std::vector<std::pair<uint64_t, uint64_t>> ranges{
        {ll::ReaderSlot(0, 0), ll::ReaderSlot(ll::kMaxSlotCheckpoint, 0) + ll::kPidSpan}};
    while (!ranges.empty()) {
      const auto [from, end] = ranges.back();
      ranges.pop_back();
      if (from >= end) continue;
      bool found = false;
      uint64_t start = 0, length = 0;
      EXPECT_TRUE(f->FindLock(from, end - from, true, &found, &start, &length).ok());
      if (!found) continue;
      slots.push_back(start);
      ranges.emplace_back(from, std::max(from, start));
      ranges.emplace_back(std::min(end, start + std::max<uint64_t>(length, 1)), end);
    }
    std::sort(slots.begin(), slots.end());
    return slots;
  }

  TempDir tmp_;
  TwoKeyTable a_{tmp_.File("a"), kRecordLength};
  TwoKeyTable b_{tmp_.File("b"), kRecordLength};
  Shared* sh_ = nullptr;
  pid_t writer_ = 0;
};

// The writer synced at 40 and wrote on to 60: the view is exactly 1..40
// in both tables, whole records, 20 slots behind; verify is clean, a
// backup holds the view; more writes without a sync point change nothing
// seen; after a sync point at 80, isam_refresh shows exactly 1..80, and
// the reader's slot is that of the checkpoint the index file names.
TEST_F(LiveReaderTest, TheViewIsTheLastSyncPointAndRefreshMovesIt) {
  StartWriter(false);
  WriteUpTo(40, 60);
  OpenReaders();
  Views v = Look();
  EXPECT_EQ(v.wrong, "");
  EXPECT_EQ(v.a, 40);
  EXPECT_EQ(v.b, 40);
  for (const TwoKeyTable* t : {&a_, &b_}) {
    const isam_table_info info = Info(*t);
    EXPECT_EQ(info.live_writer, 1);
    EXPECT_TRUE(info.writer_pid == 0 || info.writer_pid == static_cast<uint64_t>(writer_));
    EXPECT_EQ(info.readers, 1u);
    EXPECT_EQ(info.records, 40u);
    EXPECT_EQ(info.slots_behind, 20u);
    EXPECT_GT(info.snapshot_sequence, 0u);
    EXPECT_EQ(isam_verify(t->def.table_number, nullptr, nullptr), ISAM_OK) << isam_last_error();
  }
  const std::string bk_a = tmp_.File("bk_a"), bk_b = tmp_.File("bk_b");
  const std::string bk_a_dat = bk_a + ".dat", bk_a_idx = bk_a + ".idx";
  const std::string bk_b_dat = bk_b + ".dat", bk_b_idx = bk_b + ".idx";
  const isam_backup_table pieces[2] = {{a_.def.table_number, bk_a_dat.c_str(), bk_a_idx.c_str()},
                                       {b_.def.table_number, bk_b_dat.c_str(), bk_b_idx.c_str()}};
  ASSERT_EQ(isam_backup(pieces, 2, nullptr, nullptr), ISAM_OK) << isam_last_error();

  WriteUpTo(0, 70);  // no sync point: nothing new is seen, even after a refresh
  ASSERT_EQ(isam_refresh(), ISAM_OK) << isam_last_error();
  v = Look();
  EXPECT_EQ(v.a, 40);
  EXPECT_EQ(v.b, 40);
  EXPECT_EQ(Info(a_).slots_behind, 30u);

  // A cursor on A's last record keeps its place across the refresh: the
  // next record is the first one the refresh brought.
  const auto a_key1 = static_cast<int16_t>(a_.def.table_number + 1);
  uint8_t buf[kRecordLength];
  const uint32_t last_seen = 40;
  ASSERT_EQ(EQLREC(a_key1, &last_seen, buf), ISAM_OK);
  WriteUpTo(80, 100);
  ASSERT_EQ(isam_refresh(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(NXTREC(a_key1, buf), ISAM_OK) << isam_last_error();
  uint32_t next = 0;
  std::memcpy(&next, buf, 4);
  EXPECT_EQ(next, 41u);
  v = Look();
  EXPECT_EQ(v.wrong, "");
  EXPECT_EQ(v.a, 80);
  EXPECT_EQ(v.b, 80);
  const isam_table_info behind = Info(b_);
  EXPECT_EQ(behind.slots_behind, 20u);
  EXPECT_GT(behind.micros_behind, 0u) << "the snapshot's age, with slots behind it";
  EXPECT_EQ(Info(a_).records, 80u);
  EXPECT_EQ(isam_verify(a_.def.table_number, nullptr, nullptr), ISAM_OK) << isam_last_error();
  // This process holds one reader slot on A's index: the checkpoint it
  // reads, the newest one the file names (the writer is paused), or the
  // last slot for an index of its own.
  const std::vector<uint64_t> slots = ReaderSlots(a_.base + ".idx");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ((slots[0] - ll::ReaderSlot(0, static_cast<uint64_t>(::getpid()))) % ll::kPidSpan, 0u);
  ASSERT_EQ(CLISAM(), ISAM_OK);

  // The backup is the view at its moment: 1..40 in both copies.
  TwoKeyTable copy_a(bk_a, kRecordLength), copy_b(bk_b, kRecordLength);
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(copy_a.Open(), ISAM_OK);
  ASSERT_EQ(copy_b.Open(), ISAM_OK);
  std::string wrong;
  EXPECT_EQ(PrefixOf(Keys(copy_a, 'A', &wrong)), 40);
  EXPECT_EQ(PrefixOf(Keys(copy_b, 'B', &wrong)), 40);
  EXPECT_EQ(wrong, "");
}

// A opened at the writer's sync point at 40, B at the one at 80: the first
// read brings A to B's snapshot, so that neither is behind the other.
TEST_F(LiveReaderTest, TablesOpenedAtDifferentSyncPointsShowOneSnapshot) {
  StartWriter(false);
  WriteUpTo(40, 60);
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  a_.def.data_mode = b_.def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  ASSERT_EQ(a_.Open(), ISAM_OK) << isam_last_error();
  WriteUpTo(80, 100);
  ASSERT_EQ(b_.Open(), ISAM_OK) << isam_last_error();
  const Views v = Look();
  EXPECT_EQ(v.wrong, "");
  EXPECT_EQ(v.a, 80);
  EXPECT_EQ(v.b, 80);
  EXPECT_EQ(Info(a_).snapshot_sequence, Info(b_).snapshot_sequence);
}

// A table of another catalogue, opened read-only in the same process, has
// sequence numbers of its own, far past the writer's: it moves no view.
TEST_F(LiveReaderTest, AnotherCataloguesTableMovesNoView) {
  StartWriter(false);
  WriteUpTo(40, 60);
  // Made after the writer's adds, in this process: its numbers lie past
  // every one of the writer's.
  TwoKeyTable other{tmp_.File("other"), kRecordLength};
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(other.Create(), ISAM_OK) << isam_last_error();
  for (uint32_t k = 1; k <= 2000; ++k)
    ASSERT_EQ(ADDREC(other.def.table_number, Rec(k, 'C').data()), ISAM_OK) << isam_last_error();
  ASSERT_EQ(CLISAM(), ISAM_OK);
  OpenReaders();
  other.def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  ASSERT_EQ(other.Open(), ISAM_OK) << isam_last_error();
  ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
  Views v = Look();
  EXPECT_EQ(v.wrong, "");
  EXPECT_EQ(v.a, 40);
  EXPECT_EQ(v.b, 40);
  ASSERT_EQ(isam_refresh(), ISAM_OK) << isam_last_error();
  v = Look();
  EXPECT_EQ(v.a, 40);
  EXPECT_EQ(v.b, 40);
}

// The writer compacts A (a new data file and index renamed over the old)
// and writes on: a refresh reopens A at the new files, at the same
// snapshot as B.
TEST_F(LiveReaderTest, RefreshReopensATableItsWriterCompacted) {
  StartWriter(false);
  WriteUpTo(40, 60);
  OpenReaders();
  EXPECT_EQ(Look().a, 40);
  sh_->compact = 1;
  while (sh_->compact != 2) ::usleep(500);
  WriteUpTo(80, 100);
  ASSERT_EQ(isam_refresh(), ISAM_OK) << isam_last_error();
  const Views v = Look();
  EXPECT_EQ(v.wrong, "");
  EXPECT_EQ(v.a, 80);
  EXPECT_EQ(v.b, 80);
  EXPECT_EQ(Info(a_).live_writer, 1);
  EXPECT_EQ(isam_verify(a_.def.table_number, nullptr, nullptr), ISAM_OK) << isam_last_error();
}

// The writer goes on writing and syncing while the reader opens and
// refreshes again and again: each time, each view is 1..G, B's G is A's
// or one more (never A ahead), at least what isam_sync had made durable
// before, at most what had been written by after; verify stays clean.
TEST_F(LiveReaderTest, TablesWrittenInterleavedShowOnePrefixOfTheWrites) {
  StartWriter(true);
  while (sh_->synced < 200) ::usleep(500);
  uint32_t lower = sh_->synced;
  OpenReaders();
  int64_t last = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      lower = sh_->synced;
      ASSERT_EQ(isam_refresh(), ISAM_OK) << isam_last_error();
    }
    const Views v = Look();
    const uint32_t upper = sh_->attempting;
    EXPECT_EQ(v.wrong, "");
    ASSERT_GE(v.a, 0) << "A is not a prefix";
    ASSERT_GE(v.b, 0) << "B is not a prefix";
    EXPECT_TRUE(v.b == v.a || v.b == v.a + 1) << "A " << v.a << ", B " << v.b;
    EXPECT_GE(v.a, lower);
    EXPECT_LE(v.b, upper);
    EXPECT_GE(v.a, last) << "a refresh went back";
    last = v.a;
    if (round % 8 == 0) {
      EXPECT_EQ(isam_verify(a_.def.table_number, nullptr, nullptr), ISAM_OK) << isam_last_error();
      EXPECT_EQ(isam_verify(b_.def.table_number, nullptr, nullptr), ISAM_OK) << isam_last_error();
    }
    ::usleep(10'000);
  }
  EXPECT_GT(last, 200) << "no refresh showed a write made after the open";
}

// A reader process holds its slot and the presence byte while it lives;
// killed, it holds nothing on either file.
TEST_F(LiveReaderTest, AKilledReaderHoldsNothing) {
  StartWriter(false);
  WriteUpTo(10, 10);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::alarm(30);
    ::close(ready[0]);
    OpenReaders();
    std::string wrong;
    const char ok = PrefixOf(Keys(a_, 'A', &wrong)) == 10 && wrong.empty() ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 1);
  const std::vector<uint64_t> held = ReaderSlots(a_.base + ".idx");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ((held[0] - ll::ReaderSlot(0, static_cast<uint64_t>(reader))) % ll::kPidSpan, 0u);

  ASSERT_EQ(::kill(reader, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(ReaderSlots(a_.base + ".idx").empty());
  for (const std::string& path : {a_.base + ".dat", a_.base + ".idx"}) {
    std::unique_ptr<isam::File> f;
    ASSERT_TRUE(isam::Env::Posix()->Open(path, isam::OpenMode::kExistingReadOnly, &f).ok());
    bool found = true;
    ASSERT_TRUE(f->FindLock(ll::kPresenceByte, 1, true, &found, nullptr, nullptr).ok());
    EXPECT_FALSE(found) << path;
  }
}

// An Env that lets a "writer" take the writer byte of a table's data file
// at the moment the read-only open opens the index file for its trees,
// after the data file's view was built without one.
class WriterAppearsEnv final : public isam::Env {
 public:
  WriterAppearsEnv(std::string data_path, std::string index_path)
      : data_path_(std::move(data_path)), index_path_(std::move(index_path)) {}
  isam::Status Open(const std::string& path, isam::OpenMode mode,
                    std::unique_ptr<isam::File>* file) override {
    // The reader's own presence lock opens the index first; the trees'
    // open comes second, once the data file is open.
    if (path == index_path_ && ++index_opens_ == 2) {
      ISAM_RETURN_IF_ERROR(base_->Open(data_path_, isam::OpenMode::kExisting, &writer_));
      ISAM_RETURN_IF_ERROR(writer_->Lock(true));
    }
    return base_->Open(path, mode, file);
  }
  isam::Status OpenTemporary(const std::string& near, std::unique_ptr<isam::File>* f) override {
    return base_->OpenTemporary(near, f);
  }
  isam::Status OpenMemory(const std::string& name, std::unique_ptr<isam::File>* f) override {
    return base_->OpenMemory(name, f);
  }
  bool Exists(const std::string& path) override { return base_->Exists(path); }
  isam::Status Remove(const std::string& path) override { return base_->Remove(path); }
  isam::Status Rename(const std::string& from, const std::string& to) override {
    return base_->Rename(from, to);
  }
  isam::Status SyncDirectoryOf(const std::string& path) override {
    return base_->SyncDirectoryOf(path);
  }
  uint64_t NowMicros() override { return base_->NowMicros(); }
  std::string BootId() override { return base_->BootId(); }

  bool writer_appeared() const { return writer_ != nullptr; }

 private:
  isam::Env* base_ = isam::Env::Posix();
  std::string data_path_, index_path_;
  int index_opens_ = 0;
  std::unique_ptr<isam::File> writer_;
};

TEST_F(LiveReaderTest, AWriterThatAppearsDuringTheOpenIsSeenByItsSecondLook) {
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(a_.Open(), ISAM_OK);
  for (uint32_t k = 1; k <= 30; ++k) ASSERT_EQ(ADDREC(a_.def.table_number, Rec(k, 'A').data()), 0);
  ASSERT_EQ(CLISAM(), ISAM_OK);

  WriterAppearsEnv env(a_.base + ".dat", a_.base + ".idx");
  isam::TEST_SetEnv(&env);
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  a_.def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  a_.def.index_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  ASSERT_EQ(a_.Open(), ISAM_OK) << isam_last_error();
  EXPECT_TRUE(env.writer_appeared());
  const isam_table_info info = Info(a_);
  EXPECT_EQ(info.live_writer, 1) << "the open did not look again for a writer";
  EXPECT_EQ(info.records, 30u);
  std::string wrong;
  EXPECT_EQ(PrefixOf(Keys(a_, 'A', &wrong)), 30);
  EXPECT_EQ(wrong, "");
  ASSERT_EQ(CLISAM(), ISAM_OK);
  isam::TEST_SetEnv(nullptr);
}

}  // namespace
