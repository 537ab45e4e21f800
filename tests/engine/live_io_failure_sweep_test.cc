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
#include "support/failure_sweep.h"
#include "support/fault_env.h"
#include "support/start_engine.h"
#include "support/swept_host.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = isam::testing::kSweptRecordLength;
constexpr uint64_t kSyncMicros = 0;
// Past the pacing of the checkpoints: the next look takes a sync point and
// the checkpoint after it.
constexpr uint64_t kPastPacing = 1'100'000;
const char* const kBase = "/live/t";

using Records = isam::testing::SweptHost::Records;

using isam::testing::SweptImage;

// One engine on one FaultEnv with the host's table open for writing and,
// when opened, a reader of the same files; the model of what the host was
// acknowledged and of the snapshots the reader may show.
class Live : public isam::testing::SweptHost {
 public:
  Live() : SweptHost(kBase, kSyncMicros), reader_(kBase, kRecordLength) {
    reader_.def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
    reader_.def.index_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  }

  int16_t reader() const { return reader_.def.table_number; }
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

  // Moves the clock on and takes what is due then, as the sync thread
  // does; after it every write so far is durable, a snapshot a reader may
  // show.
  void Wait(uint64_t micros) {
    SweptHost::Wait(micros);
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
        ASSERT_EQ(std::memcmp(buf, SweptImage(id, version).data(), kRecordLength), 0)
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
      ASSERT_EQ(std::memcmp(buf, SweptImage(id, version).data(), kRecordLength), 0)
          << "the host read record " << id << " wrong after the failure";
    }
    Add(next_id, next_id);
    Rewrite(1, 10, 7);
    Wait(kPastPacing);
  }

 private:
  TwoKeyTable reader_;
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

TEST(LiveIoFailureSweepTest, EveryCallOfEachLivePathFailedInTurnLeavesTheHostWhole) {
  for (const Path& path : kPaths) {
    isam::testing::SweepEveryCall<Live>(
        path.name, path.prepare, path.run,
        [&](const std::string& name, Op kind, uint64_t nth, int16_t code) {
          isam::testing::InChild(name, [&] {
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
        });
  }
}

}  // namespace
