// Every system call of the paths of a reader beside a writer failed in
// turn, with EIO and, where the disk can be full, ENOSPC: a reader's open
// beside the host, its refresh (also onto the files of a host's
// compaction), its walk, its verify and its backup; and on the host's side
// its compaction beside a reader, its open beside a reader (the writer's
// locks), a
// checkpoint that keeps pages for a reader (the probe of the reader slots)
// and the one that releases them once the reader is gone.
//
// The reader is a second, read-only open of the host's table in the same
// engine: on the fault Env its File objects hold their locks apart from
// the host's, as another process's would.
//
// After each failure: nothing crashes; the reader's next walk shows one of
// the snapshots it may hold (the host's state at the sync point before the
// path or after it), every record whole, or answers with a status; a
// reader's path leaves the host's files byte for byte as they were; the
// host's next reads and add answer right or with a status; and after a
// reopen with a disk that works again every acknowledged record is there
// with its newest image and the engine's verify finds nothing.
//
// Each case runs in a forked child with an engine of its own on a fault
// Env of its own, so that a crash fails that case (with its name) instead
// of ending the suite.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "api/engine.h"
#include "io/env.h"
#include "isam.h"
#include "support/child_process.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 40;
constexpr uint64_t kSyncMicros = 0;
// Past the pacing of the checkpoints: the next look takes a sync point and
// the checkpoint after it.
constexpr uint64_t kPastPacing = 1'100'000;
const char* const kBase = "/live/t";

using Records = std::map<uint32_t, uint32_t>;  // record -> version

std::vector<uint8_t> Image(uint32_t id, uint32_t version) {
  std::vector<uint8_t> r(kRecordLength, 0);
  std::memcpy(r.data(), &id, 4);
  const uint32_t group = id % 7;
  std::memcpy(r.data() + 4, &group, 4);
  std::memcpy(r.data() + 8, &version, 4);
  for (size_t i = 12; i < kRecordLength; ++i) r[i] = static_cast<uint8_t>(id * 13 + i + version);
  return r;
}

// One engine on one FaultEnv with the host's table open for writing and,
// when opened, a reader of the same files; the model of what the host was
// acknowledged and of the snapshots the reader may show.
class Live {
 public:
  Live() : host_(kBase, kRecordLength), reader_(kBase, kRecordLength) {
    env_.SetSyncMicros(kSyncMicros);
    isam::TEST_SetEnv(&env_);
    reader_.def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
    reader_.def.index_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  }
  ~Live() {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  FaultEnv& env() { return env_; }
  int16_t host() const { return host_.def.table_number; }
  int16_t reader() const { return reader_.def.table_number; }
  ifil* host_def() { return &host_.def; }
  ifil* reader_def() { return &reader_.def; }

  // The host's table made and written, with a sync point and checkpoint
  // behind it.
  void Create() {
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(host_.Create(), ISAM_OK) << isam_last_error();
    Add(1, 300);
    Rewrite(1, 300, 1);
    Wait(kPastPacing);
  }
  void OpenHost() { ASSERT_EQ(host_.Open(), ISAM_OK) << isam_last_error(); }
  // The reader's open with its first read, which fixes its snapshot.
  int16_t OpenReader() {
    const int16_t st = reader_.Open();
    if (st != ISAM_OK) return st;
    uint8_t buf[kRecordLength];
    (void)FRSREC(static_cast<int16_t>(reader() + 1), buf);
    return ISAM_OK;
  }
  void ExpectReaderIsLive() {
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(reader(), &info), ISAM_OK);
    ASSERT_EQ(info.live_writer, 1) << "the reader does not see the host";
  }

  void Add(uint32_t first, uint32_t last) {
    for (uint32_t id = first; id <= last; ++id) {
      if (ADDREC(host(), Image(id, 0).data()) == ISAM_OK) newest_[id] = 0;
    }
  }
  void Rewrite(uint32_t first, uint32_t last, uint32_t version) {
    uint8_t buf[kRecordLength];
    for (uint32_t id = first; id <= last; ++id) {
      if (EQLREC(static_cast<int16_t>(host() + 1), &id, buf) != ISAM_OK) continue;
      if (RWTREC(host(), Image(id, version).data()) == ISAM_OK) newest_[id] = version;
    }
  }
  // Moves the clock on and takes what is due then, as the sync thread
  // does; after it every write so far is durable, a snapshot a reader may
  // show.
  void Wait(uint64_t micros) {
    env_.AdvanceMicros(micros);
    isam::Engine::Get().TEST_TakeDueSyncPoints().IgnoreError();
    durable_ = newest_;
  }
  // The snapshots a reader may show after the path: the one before it (a
  // refresh that failed) and the one after.
  void NoteSnapshot() { snapshots_.push_back(durable_); }

  std::string HostFiles() {
    std::string data, index;
    EXPECT_TRUE(env_.GetContents(std::string(kBase) + ".dat", &data));
    EXPECT_TRUE(env_.GetContents(std::string(kBase) + ".idx", &index));
    return data + index;
  }

  // The reader's walk by each key: a status, or one of the snapshots it
  // may show, every record whole.
  void ReaderWalkAnswers() {
    isam_table_info info{};
    if (isam_get_table_info(reader(), &info) != ISAM_OK) return;  // not open
    for (int16_t key = 1; key <= 2; ++key) {
      SCOPED_TRACE("walk by key " + std::to_string(key));
      uint8_t buf[kRecordLength];
      Records seen;
      int16_t st = FRSREC(static_cast<int16_t>(reader() + key), buf);
      while (st == ISAM_OK && seen.size() <= newest_.size()) {
        uint32_t id = 0, version = 0;
        std::memcpy(&id, buf, 4);
        std::memcpy(&version, buf + 8, 4);
        ASSERT_EQ(std::memcmp(buf, Image(id, version).data(), kRecordLength), 0)
            << "the reader read record " << id << " torn";
        ASSERT_TRUE(seen.emplace(id, version).second) << "the walk met record " << id << " twice";
        st = NXTREC(static_cast<int16_t>(reader() + key), buf);
      }
      if (st != ISAM_NO_RECORD) continue;  // refused, with a status
      bool one = false;
      for (const Records& s : snapshots_) one = one || s == seen;
      EXPECT_TRUE(one) << "the reader shows " << seen.size() << " records, no snapshot it may hold";
    }
  }

  // The host's next calls after a failure: each read answers right or with
  // a status; an add answers with a status or is acknowledged.
  void HostAnswers(uint32_t next_id) {
    uint8_t buf[kRecordLength];
    for (const auto& [id, version] : newest_) {
      if (EQLREC(static_cast<int16_t>(host() + 1), &id, buf) != ISAM_OK) continue;
      ASSERT_EQ(std::memcmp(buf, Image(id, version).data(), kRecordLength), 0)
          << "the host read record " << id << " wrong after the failure";
    }
    Add(next_id, next_id);
    Rewrite(1, 10, 7);
    Wait(kPastPacing);
  }

  // Stops the engine (whatever it reports), starts it again on the disk as
  // it is and checks every acknowledged record and the verify.
  void ReopenAndCheck() {
    CLISAM();
    env_.ClearFaults();
    env_.SetQuota(UINT64_MAX);
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(host_.Open(), ISAM_OK) << isam_last_error();
    ASSERT_EQ(isam_recover(), ISAM_OK) << isam_last_error();
    uint8_t buf[kRecordLength];
    for (const auto& [id, version] : newest_) {
      ASSERT_EQ(EQLREC(static_cast<int16_t>(host() + 1), &id, buf), ISAM_OK)
          << "acknowledged record " << id << " lost: " << isam_last_error();
      ASSERT_EQ(std::memcmp(buf, Image(id, version).data(), kRecordLength), 0)
          << "record " << id << " not its newest image";
    }
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(host(), &info), ISAM_OK);
    EXPECT_EQ(info.records, newest_.size());
    isam::testing::ExpectOpenTableVerifies(host_.def);
  }

 private:
  FaultEnv env_;
  TwoKeyTable host_, reader_;
  Records newest_;   // acknowledged
  Records durable_;  // at the last sync point
  std::vector<Records> snapshots_;
};

// A path: how it is brought about, the path itself, and whether only the
// reader runs in it (and so must leave the host's files as they were).
struct Path {
  const char* name;
  std::function<void(Live&)> prepare;
  std::function<void(Live&)> run;
  bool reader_only;
};

void Written(Live& l) { l.Create(); }

void WithAReader(Live& l) {
  l.Create();
  ASSERT_EQ(l.OpenReader(), ISAM_OK) << isam_last_error();
  l.ExpectReaderIsLive();
  l.NoteSnapshot();
}

// The reader holds an older checkpoint than the host's newest one.
void WithAReaderBehind(Live& l) {
  WithAReader(l);
  l.Add(301, 400);
  l.Rewrite(1, 100, 2);
  l.Wait(kPastPacing);
}

const Path kPaths[] = {
    {"a reader's open beside a writer",
     [](Live& l) {
       Written(l);
       l.NoteSnapshot();
     },
     [](Live& l) { (void)l.OpenReader(); }, true},
    {"a reader's refresh", WithAReaderBehind, [](Live&) { (void)isam_refresh(); }, true},
    {"a reader's walk", WithAReader, [](Live& l) { l.ReaderWalkAnswers(); }, true},
    {"a reader's verify", WithAReader,
     [](Live& l) {
       (void)isam_verify(
           l.reader(), [](const isam_finding*, void*) {}, nullptr);
     },
     true},
    {"a reader's backup", WithAReader,
     [](Live& l) {
       const isam_backup_table t{l.reader(), "/live/bk.dat", "/live/bk.idx"};
       (void)isam_backup(&t, 1, nullptr, nullptr);
     },
     true},
    {"a reader's refresh after the host compacted",
     [](Live& l) {
       WithAReader(l);
       ASSERT_EQ(isam_compact(l.host()), ISAM_OK) << isam_last_error();
       l.Add(301, 320);
       l.Wait(kPastPacing);
     },
     [](Live&) { (void)isam_refresh(); }, true},
    {"a host's compaction beside a reader", WithAReader,
     [](Live& l) { (void)isam_compact(l.host()); }, false},
    {"a host's open beside a reader",
     [](Live& l) {
       Written(l);
       ASSERT_EQ(CLIFIL(l.host_def()), ISAM_OK) << isam_last_error();
       ASSERT_EQ(l.OpenReader(), ISAM_OK) << isam_last_error();
       l.NoteSnapshot();
     },
     [](Live& l) { (void)OPNIFILX(l.host_def(), ".dat", ".idx", nullptr); }, false},
    {"a checkpoint that keeps pages for a reader",
     [](Live& l) {
       WithAReader(l);
       l.Rewrite(1, 300, 2);
     },
     [](Live& l) { l.Wait(kPastPacing); }, false},
    {"a checkpoint that releases a gone reader's pages",
     [](Live& l) {
       WithAReaderBehind(l);
       ASSERT_EQ(CLIFIL(l.reader_def()), ISAM_OK);
       l.Rewrite(1, 300, 3);
     },
     [](Live& l) { l.Wait(kPastPacing); }, false},
};

const Op kOps[] = {Op::kOpen, Op::kRead,     Op::kWrite,    Op::kSync,
                   Op::kSize, Op::kAllocate, Op::kTruncate, Op::kMap,
                   Op::kLock, Op::kRemove,   Op::kRename,   Op::kSyncDirectory};

// Runs `body` in a child; the case fails with its name when the child
// crashes or any check in it failed.
void InChild(const std::string& name, const std::function<void()>& body) {
  const isam::testing::ChildOutcome out = isam::testing::RunInChild(60, [&] {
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

TEST(LiveIoFailureSweepTest, EveryCallOfEachLivePathFailedInTurnLeavesTheHostWhole) {
  for (const Path& path : kPaths) {
    auto* shared =
        static_cast<uint64_t*>(::mmap(nullptr, sizeof(uint64_t) * std::size(kOps),
                                      PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    InChild(std::string(path.name) + ", counted", [&] {
      Live l;
      path.prepare(l);
      l.env().ResetCounts();
      path.run(l);
      for (size_t i = 0; i < std::size(kOps); ++i) shared[i] = l.env().Count(kOps[i]);
    });
    std::map<Op, uint64_t> calls;
    for (size_t i = 0; i < std::size(kOps); ++i) calls[kOps[i]] = shared[i];
    ::munmap(shared, sizeof(uint64_t) * std::size(kOps));

    uint64_t total = 0;
    for (const auto& [kind, count] : calls) total += count;
    ASSERT_GT(total, 0u) << path.name << " made no call";
    for (const auto& call : calls) {
      const Op kind = call.first;
      const uint64_t count = call.second;
      const bool can_be_full = kind == Op::kWrite || kind == Op::kAllocate || kind == Op::kSync;
      for (const int16_t code : {ISAM_IO_ERROR, ISAM_DISK_FULL}) {
        if (code == ISAM_DISK_FULL && !can_be_full) continue;
        for (uint64_t nth = 1; nth <= count; ++nth) {
          const std::string name =
              std::string(path.name) + ", " + OpName(kind) + " " + std::to_string(nth) + " of " +
              std::to_string(count) +
              (code == ISAM_IO_ERROR ? " fails with EIO" : " finds the disk full");
          InChild(name, [&, kind = kind] {
            SCOPED_TRACE(name);
            Live l;
            path.prepare(l);
            const std::string before = l.HostFiles();
            l.env().FailNth(kind, nth, code);
            path.run(l);
            l.env().ClearFaults();
            if (path.reader_only) {
              EXPECT_TRUE(l.HostFiles() == before) << "the reader changed the host's files";
            }
            l.NoteSnapshot();
            l.ReaderWalkAnswers();
            l.HostAnswers(1000);
            l.ReopenAndCheck();
          });
        }
      }
    }
  }
}

}  // namespace
