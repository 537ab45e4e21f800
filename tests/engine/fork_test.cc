// A forked child and the tables its parent had open: every call on them is
// refused with ISAM_INHERITED, closing them changes no byte of either file,
// the parent goes on as if nothing happened, and the child can still open
// tables of its own (the parent's files answer ISAM_LOCKED).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/engine.h"
#include "data/data_format.h"
#include "isam.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::TempDir;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 64;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> Rec(uint32_t k1, uint32_t k2) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(k1 * 7));
  std::memcpy(r.data(), &k1, 4);
  std::memcpy(r.data() + 4, &k2, 4);
  return r;
}

// Runs fn in a forked child and returns what it found wrong ("" for
// nothing), or how the child ended if it did not get to report.  The
// child dies of SIGALRM rather than hang when it deadlocks.
std::string InChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    alarm(30);
    const std::string found = fn();
    const std::string report = "done:" + found;
    if (write(fds[1], report.data(), report.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  if (WIFSIGNALED(ws)) return "child killed by signal " + std::to_string(WTERMSIG(ws));
  if (report.rfind("done:", 0) != 0) return "child ended without a report";
  return report.substr(5);
}

// Both files' bytes, as the kernel has them (mapped writes included).
std::string Snapshot(const std::string& base) {
  const std::string dat = ReadFile(base + ".dat"), idx = ReadFile(base + ".idx");
  return std::to_string(dat.size()) + "/" + std::to_string(idx.size()) + "\n" + dat + idx;
}

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLISAM();
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK);
  }
  void TearDown() override {
    if (verify_at_end_ && !isam::testing::ExpectOpenTableVerifies(table_.def)) tmp_.Keep();
    CLISAM();
  }

  int16_t t() const { return table_.def.table_number; }
  void AddRange(uint32_t from, uint32_t to) {
    for (uint32_t i = from; i <= to; ++i) ASSERT_EQ(ADDREC(t(), Rec(i, i % 5).data()), ISAM_OK);
  }
  // Closes, reopens and finds records 1..n, each once, with a clean verify.
  void ExpectAllAfterReopen(uint32_t n) {
    ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
    ASSERT_EQ(table_.Open(), ISAM_OK);
    isam_table_info info;
    ASSERT_EQ(isam_get_table_info(t(), &info), ISAM_OK);
    EXPECT_EQ(info.records, n);
    EXPECT_EQ(info.recovered, 0) << "the parent's close was not the last word on its files";
    EXPECT_EQ(isam_verify(t(), nullptr, nullptr), ISAM_OK);
    uint8_t buf[kRecordLength];
    for (uint32_t i = 1; i <= n; ++i) {
      ASSERT_EQ(EQLREC(static_cast<int16_t>(t() + 1), &i, buf), ISAM_OK) << i;
      ASSERT_EQ(std::memcmp(buf, Rec(i, i % 5).data(), kRecordLength), 0) << i;
    }
  }

  TempDir tmp_;
  TwoKeyTable table_{tmp_.File("t"), kRecordLength};
  // Cleared by a test that damages the table's files on purpose.
  bool verify_at_end_ = true;
};

TEST_F(ForkTest, ChildIsRefusedEveryCallAndItsCloseChangesNoByte) {
  // Unsynced appends in the mapping and dirty index pages in the cache:
  // everything a close in the child could write out or cut back.
  AddRange(1, 1000);
  uint8_t buf[kRecordLength];
  uint32_t one = 1;
  ASSERT_EQ(EQLREC(static_cast<int16_t>(t() + 1), &one, buf), ISAM_OK);
  const std::string before = Snapshot(table_.base);
  const int16_t table = t();
  const int16_t key1 = static_cast<int16_t>(table + 1), key2 = static_cast<int16_t>(table + 2);

  const std::string found = InChild([&]() -> std::string {
    std::string wrong;
    uint8_t rec[kRecordLength];
    uint32_t k = 5;
    isam_table_info info;
    const std::vector<uint8_t> fresh = Rec(5000, 1);
    const struct {
      const char* name;
      std::function<int16_t()> call;
    } calls[] = {
        {"ADDREC", [&] { return ADDREC(table, fresh.data()); }},
        {"RWTREC", [&] { return RWTREC(table, fresh.data()); }},
        {"DELREC", [&] { return DELREC(table); }},
        {"EQLREC", [&] { return EQLREC(key1, &k, rec); }},
        {"GTEREC", [&] { return GTEREC(key1, &k, rec); }},
        {"FRSREC", [&] { return FRSREC(key2, rec); }},
        {"NXTREC", [&] { return NXTREC(key1, rec); }},
        {"FRSSET", [&] { return FRSSET(key1, &k, rec, 4); }},
        {"NXTSET", [&] { return NXTSET(key1, rec); }},
        {"isam_next_key", [&] { return isam_next_key(key1, &k, 0, rec); }},
        {"isam_sync", [&] { return isam_sync(table); }},
        {"isam_verify", [&] { return isam_verify(table, nullptr, nullptr); }},
        {"isam_rebuild_index", [&] { return isam_rebuild_index(table); }},
        {"isam_compact", [&] { return isam_compact(table); }},
        {"isam_get_table_info", [&] { return isam_get_table_info(table, &info); }},
    };
    for (const auto& c : calls) {
      const int16_t st = c.call();
      if (st != ISAM_INHERITED) wrong += std::string(c.name) + " gave " + std::to_string(st) + "; ";
    }
    if (std::string(isam_last_error()).find("fork") == std::string::npos)
      wrong += std::string("last error does not say why: ") + isam_last_error() + "; ";
    // The numbers stay taken until the close: a new open gets others.
    if (CLIFIL(&table_.def) != ISAM_OK) wrong += "CLIFIL failed; ";
    if (ADDREC(table, fresh.data()) != ISAM_NOT_OPEN) wrong += "number still open after CLIFIL; ";
    if (CLISAM() != ISAM_OK) wrong += "CLISAM failed; ";
    return wrong;
  });
  EXPECT_EQ(found, "");
  EXPECT_TRUE(Snapshot(table_.base) == before) << "the child's close changed the parent's files";

  // The parent never noticed: it adds on and everything is there.
  AddRange(1001, 3000);
  ExpectAllAfterReopen(3000);
}

TEST_F(ForkTest, CloseAllInAChildAndAGrandchildLeavesTheFilesAlone) {
  // A child that only stops the engine (CLISAM closes what it inherited)
  // and a grandchild that inherited the same tables twice over.
  AddRange(1, 500);
  const std::string before = Snapshot(table_.base);
  const int16_t table = t();
  EXPECT_EQ(InChild([&]() -> std::string {
              std::string wrong = InChild([&]() -> std::string {
                if (ADDREC(table, Rec(9999, 1).data()) != ISAM_INHERITED)
                  return "grandchild's add not refused";
                return CLISAM() == ISAM_OK ? "" : "grandchild's CLISAM failed";
              });
              if (CLISAM() != ISAM_OK) wrong += "; CLISAM failed";
              return wrong;
            }),
            "");
  EXPECT_TRUE(Snapshot(table_.base) == before);
  AddRange(501, 1500);
  ExpectAllAfterReopen(1500);
}

TEST_F(ForkTest, ChildOpensTablesOfItsOwnButNotTheParents) {
  // The child's refused opens wait for the parent's locks (up to half a
  // second each), long enough for the parent's own sync thread to take a
  // due sync point and rewrite its headers meanwhile, which is no fault of
  // the child's: the parent's table here takes sync points only when told.
  auto& options = isam::Engine::Get().TEST_options();
  const uint64_t saved_interval = options.data.sync_every_micros;
  options.data.sync_every_micros = 0;
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  ASSERT_EQ(table_.Open(), ISAM_OK);
  options.data.sync_every_micros = saved_interval;
  AddRange(1, 200);
  const std::string before = Snapshot(table_.base);
  const int16_t table = t();
  const std::string own_base = tmp_.File("own");
  EXPECT_EQ(
      InChild([&]() -> std::string {
        std::string wrong;
        // The parent's files, through a new open: the parent's lock.
        TwoKeyTable again(table_.base, kRecordLength);
        if (again.Open() != ISAM_LOCKED) wrong += "reopen of the parent's table not locked; ";
        // A table of the child's own works in full, beside the
        // inherited one, which stays refused.
        TwoKeyTable own(own_base, kRecordLength);
        if (own.Create() != ISAM_OK) return wrong + "create of own table failed";
        const int16_t o = own.def.table_number;
        if (o == table) wrong += "own table took an inherited number; ";
        for (uint32_t i = 1; i <= 300; ++i)
          if (ADDREC(o, Rec(i, i).data()) != ISAM_OK) return wrong + "add to own table failed";
        if (ADDREC(table, Rec(9999, 1).data()) != ISAM_INHERITED)
          wrong += "inherited table accepted an add; ";
        if (CLIFIL(&table_.def) != ISAM_OK) wrong += "close of the inherited table failed; ";
        if (again.Open() != ISAM_LOCKED) wrong += "parent's table not locked after close; ";
        if (CLIFIL(&own.def) != ISAM_OK) wrong += "close of own table failed; ";
        if (own.Open() != ISAM_OK) return wrong + "reopen of own table failed";
        isam_table_info info;
        if (isam_get_table_info(own.def.table_number, &info) != ISAM_OK || info.records != 300)
          wrong += "own table lost records; ";
        if (CLISAM() != ISAM_OK) wrong += "CLISAM failed; ";
        return wrong;
      }),
      "");
  EXPECT_TRUE(Snapshot(table_.base) == before);
  AddRange(201, 400);
  ExpectAllAfterReopen(400);
}

// The parent's index pages sit in the engine's one cache budget, which the
// child's own table shares: with the budget full of the parent's dirty
// pages, the child's own misses must evict its own pages, never write one
// of the parent's into the parent's file.
TEST_F(ForkTest, AChildsOwnTableOverAFullCacheBudgetWritesNoPageOfTheParents) {
  auto& engine = isam::Engine::Get();
  const size_t saved_budget = engine.TEST_index_cache().budget_frames() * isam::kIndexPageSize;
  const uint64_t saved_interval = engine.TEST_options().data.sync_every_micros;
  // No sync point (and so no checkpoint) of the parent's while the child
  // runs: the parent's pages stay dirty in the budget, and its files stay
  // as the snapshot has them.
  engine.TEST_options().data.sync_every_micros = 0;
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  ASSERT_EQ(table_.Open(), ISAM_OK);
  engine.TEST_options().data.sync_every_micros = saved_interval;
  engine.TEST_index_cache().TEST_SetBudget(24 * isam::kIndexPageSize);
  AddRange(1, 3000);
  const std::string before = Snapshot(table_.base);
  const int16_t table = t();
  const std::string own_base = tmp_.File("own");
  const std::string found = InChild([&]() -> std::string {
    TwoKeyTable own(own_base, kRecordLength);
    if (own.Create() != ISAM_OK) return "create of own table failed";
    for (uint32_t i = 1; i <= 3000; ++i)
      if (ADDREC(own.def.table_number, Rec(i, i % 7).data()) != ISAM_OK) return "own add failed";
    uint8_t buf[kRecordLength];
    for (uint32_t i = 1; i <= 3000; i += 7)
      if (EQLREC(static_cast<int16_t>(own.def.table_number + 1), &i, buf) != ISAM_OK)
        return "own read failed";
    if (ADDREC(table, Rec(9999, 1).data()) != ISAM_INHERITED) return "inherited add accepted";
    return CLISAM() == ISAM_OK ? "" : "CLISAM failed";
  });
  engine.TEST_index_cache().TEST_SetBudget(saved_budget);
  EXPECT_EQ(found, "");
  EXPECT_TRUE(Snapshot(table_.base) == before) << "the child wrote into the parent's files";
  AddRange(3001, 4000);
  ExpectAllAfterReopen(4000);
}

// The parent's writes started the engine's sync thread; the child has no
// such thread, exits through exit() with the parent's tables inherited and
// its own open, and a child that writes tables of its own gets a thread of
// its own, which takes their sync point with no further call.
TEST_F(ForkTest, AChildHasNoSyncThreadOfTheParentsAndStartsItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
  // As below: the parent's sync thread, just started, may hold one of the
  // sanitizer's allocator locks at the fork, and the child then hangs in
  // its first allocation.  The plain build runs this test.
  GTEST_SKIP() << "AddressSanitizer's allocator deadlocks a child forked during another "
                  "thread's allocation";
#endif
  AddRange(1, 10);
  ASSERT_TRUE(isam::Engine::Get().TEST_sync_thread_running());
  const std::string own_base = tmp_.File("own");
  const isam::testing::ChildOutcome out = isam::testing::RunInChild(60, [&]() -> int {
    if (isam::Engine::Get().TEST_sync_thread_running()) return 10;
    TwoKeyTable own(own_base, kRecordLength);
    if (own.Create() != ISAM_OK) return 11;
    if (ADDREC(own.def.table_number, Rec(1, 1).data()) != ISAM_OK) return 12;
    if (!isam::Engine::Get().TEST_sync_thread_running()) return 13;
    // The thread's sync point records the add as durable in the header.
    for (int i = 0; i < 3000; ++i) {
      const std::string dat = ReadFile(own_base + ".dat");
      uint64_t newest = 0, durable = 0;
      for (size_t c = 0; c < 2 && dat.size() >= 2 * isam::kHeaderLength; ++c) {
        isam::DataHeader h;
        const auto* p = reinterpret_cast<const uint8_t*>(dat.data() + c * isam::kHeaderLength);
        if (isam::DecodeHeader(p, isam::kHeaderLength, &h).ok() && h.generation > newest) {
          newest = h.generation;
          durable = h.durable_slots;
        }
      }
      if (durable == 1) std::exit(0);  // with both tables still open
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 14;
  });
  EXPECT_FALSE(out.signaled) << "signal " << out.signal;
  EXPECT_EQ(out.exit_code, 0);
  AddRange(11, 20);
  ExpectAllAfterReopen(20);
}

TEST_F(ForkTest, ForkDuringAnotherThreadsCallsGivesAChildThatClosesCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own allocator is not fork-safe: a child forked while
  // the writer thread holds one of its locks hangs in its first free.
  // glibc's allocator takes its locks across fork, so the plain build runs
  // this test.
  GTEST_SKIP() << "AddressSanitizer's allocator deadlocks a child forked during another "
                  "thread's allocation";
#endif
  // One thread adds without pause while the main thread forks children
  // that close everything they inherited and exit.  A child that copied
  // the engine halfway through a call, or holding its lock, would hang in
  // its close; a child whose close wrote or cut the files would break the
  // parent's adds (a cut file is a SIGBUS in the parent) or its reopen.
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> added{0};
  std::atomic<int16_t> failed{ISAM_OK};
  const int16_t table = t();
  std::thread writer([&] {
    for (uint32_t i = 1; !stop.load(); ++i) {
      const int16_t st = ADDREC(table, Rec(i, i % 5).data());
      if (st != ISAM_OK) {
        failed = st;
        return;
      }
      added = i;
    }
  });
  for (int round = 0; round < 20; ++round) {
    while (added.load() < static_cast<uint32_t>(round + 1) * 500 && failed.load() == ISAM_OK)
      std::this_thread::yield();
    const std::string found = InChild([&]() -> std::string {
      std::string wrong;
      if (ADDREC(table, Rec(1u << 30, 1).data()) != ISAM_INHERITED)
        wrong += "child's add not refused; ";
      if (CLISAM() != ISAM_OK) wrong += "CLISAM failed; ";
      return wrong;
    });
    if (!found.empty()) {
      ADD_FAILURE() << "round " << round << ": " << found;
      break;
    }
  }
  stop = true;
  writer.join();
  ASSERT_EQ(failed.load(), ISAM_OK) << isam_last_error();
  ExpectAllAfterReopen(added.load());
}

}  // namespace
