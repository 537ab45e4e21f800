// A full disk, through the fault-injecting Env's quota on the total size
// of all files.  For each place where the space runs out (adds, rewrites, a
// close, a compaction) and several quotas: the failing call reports
// ISAM_DISK_FULL and nothing else; nothing half-written becomes visible
// (the full check of every table against what was acknowledged); the open
// catalogue still answers reads; and once the space is back it accepts
// adds again, closes, and reopens clean.
#include <gtest/gtest.h>

#include "api/engine.h"
#include "io/env.h"
#include "reliability/catalog_model.h"
#include "reliability/harness_report.h"
#include "support/fault_env.h"

namespace reliability {
namespace {

using isam::testing::FaultEnv;

enum class Where { kAdds, kRewrites, kClose, kCompact };
struct Case {
  const char* name;
  Where where;
  uint64_t max_headroom;  // the quota is the bytes in use plus up to this
};
const Case kCases[] = {
    {"adds", Where::kAdds, 3u << 20},         {"adds_at_the_limit", Where::kAdds, 0},
    {"rewrites", Where::kRewrites, 1u << 20}, {"close", Where::kClose, 4096},
    {"compact", Where::kCompact, 64u << 10},
};

struct Figures {
  uint64_t rounds = 0, disk_full = 0, other_statuses = 0, inconsistencies = 0;
  uint64_t failed_after_space_returned = 0, unclean_reopens = 0, records_verified = 0;
  std::string first_failure;
  void Fail(uint64_t* counter, const std::string& what) {
    ++*counter;
    if (first_failure.empty()) first_failure = what;
  }
};

int16_t AddOne(const Catalog& cat, CatalogModel& model, int t) {
  TableModel& m = model.tables[t];
  const int16_t st = ADDREC(cat.number(t), MakeImage(model.shapes[t], m.count() + 1, 0).data());
  if (st == ISAM_OK) m.versions.push_back(0);
  return st;
}

// Adds to the tables in turn until a call fails; returns its status.
int16_t AddUntilFailure(const Catalog& cat, CatalogModel& model, Rng& rng, uint32_t limit) {
  for (uint32_t i = 0; i < limit; ++i) {
    const int16_t st = AddOne(cat, model, static_cast<int>(rng.Below(kTables)));
    if (st != ISAM_OK) return st;
  }
  return ISAM_OK;
}

// Rewrites random records until a call fails; returns its status.
int16_t RewriteUntilFailure(const Catalog& cat, CatalogModel& model, Rng& rng) {
  std::string buf(19280, '\0');
  for (uint32_t i = 0; i < 100000; ++i) {
    const int t = static_cast<int>(rng.Below(kTables));
    const TableShape& s = model.shapes[t];
    TableModel& m = model.tables[t];
    const uint32_t n = 1 + rng.Below(m.count());
    std::string key = KeyValue(s, 0, MakeImage(s, n, m.versions[n - 1]), n);
    int16_t st = EQLREC(static_cast<int16_t>(cat.number(t) + 1), key.data(), buf.data());
    if (st == ISAM_OK) st = RWTREC(cat.number(t), MakeImage(s, n, m.versions[n - 1] + 1).data());
    if (st != ISAM_OK) return st;
    ++m.versions[n - 1];
  }
  return ISAM_OK;
}

class DiskFullTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
};

TEST_F(DiskFullTest, FullDiskIsAStatusAndTheCatalogueComesBack) {
  const uint64_t rounds = CountFromEnv("RELIABILITY_DISK_FULL_ROUNDS", 5);
  Rng rng(CountFromEnv("RELIABILITY_SEED", 20261218));
  EngineCatalog tables;
  const Catalog& cat = tables.catalog();
  Figures f;
  uint64_t full_by_case[std::size(kCases)] = {};
  for (size_t ci = 0; ci < std::size(kCases); ++ci) {
    const Case& c = kCases[ci];
    for (uint64_t r = 0; r < rounds; ++r) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(r));
      const std::string where = std::string(c.name) + " round " + std::to_string(r) + ": ";
      FaultEnv env;
      isam::TEST_SetEnv(&env);
      std::string base = "/full/cat";
      ASSERT_EQ(StartEngine(), ISAM_OK);
      ASSERT_EQ(cat.CreateAll(base.data()), ISAM_OK);
      CatalogModel model(cat);
      ++f.rounds;
      ASSERT_EQ(AddUntilFailure(cat, model, rng, 200 + rng.Below(400)), ISAM_OK);

      const uint64_t headroom =
          c.max_headroom == 0 ? 0 : rng.Below(static_cast<uint32_t>(c.max_headroom));
      env.SetQuota(env.UsedBytes() + headroom);
      int16_t st = ISAM_OK;
      switch (c.where) {
        case Where::kAdds:
          st = AddUntilFailure(cat, model, rng, 100000);
          break;
        case Where::kRewrites:
          st = RewriteUntilFailure(cat, model, rng);
          break;
        case Where::kClose:
          st = cat.CloseAll();
          break;
        case Where::kCompact:
          for (int t = 0; t < kTables && st == ISAM_OK; ++t) st = isam_compact(cat.number(t));
          break;
      }
      if (st == ISAM_DISK_FULL) {
        ++f.disk_full;
        ++full_by_case[ci];
      } else if (st != ISAM_OK) {
        f.Fail(&f.other_statuses, where + "status " + std::to_string(st) + " for a full disk");
      }

      // Still open (unless the close went through): reads answer, and
      // nothing of the failed call shows.
      if (c.where != Where::kClose) {
        std::string err = model.CheckAll(cat, &f.records_verified);
        if (!err.empty()) f.Fail(&f.inconsistencies, where + "while full: " + err);
        const int16_t again = AddOne(cat, model, kChunkMap);
        if (again != ISAM_DISK_FULL && again != ISAM_OK)
          f.Fail(&f.other_statuses, where + "a second add gave " + std::to_string(again));
      }

      // The space comes back.
      env.SetQuota(UINT64_MAX);
      if (c.where == Where::kClose) {
        CLISAM();
        ASSERT_EQ(StartEngine(), ISAM_OK);
        st = cat.OpenAll(base.data());
        if (st != ISAM_OK) {
          f.Fail(&f.failed_after_space_returned, where + "reopen gave " + std::to_string(st));
          CLISAM();
          continue;
        }
      }
      for (int t = 0; t < kTables; ++t) {
        for (int i = 0; i < 5; ++i) {
          st = AddOne(cat, model, t);
          if (st != ISAM_OK)
            f.Fail(&f.failed_after_space_returned,
                   where + "add after the space returned gave " + std::to_string(st));
        }
      }
      std::string err = model.CheckAll(cat, &f.records_verified);
      if (!err.empty()) f.Fail(&f.inconsistencies, where + "after the space returned: " + err);
      st = cat.CloseAll();
      if (st != ISAM_OK)
        f.Fail(&f.failed_after_space_returned, where + "close gave " + std::to_string(st));
      CLISAM();

      ASSERT_EQ(StartEngine(), ISAM_OK);
      ASSERT_EQ(cat.OpenAll(base.data()), ISAM_OK);
      for (int t = 0; t < kTables; ++t) {
        isam_table_info info{};
        ASSERT_EQ(isam_get_table_info(cat.number(t), &info), ISAM_OK);
        if (info.recovered || info.index_rebuilt)
          f.Fail(&f.unclean_reopens, where + kTableFiles[t].name + " needed recovery");
      }
      err = model.CheckAll(cat, &f.records_verified);
      if (!err.empty()) f.Fail(&f.inconsistencies, where + "after reopening: " + err);
      CLISAM();
      isam::TEST_SetEnv(nullptr);
    }
  }
  std::vector<std::pair<std::string, uint64_t>> figures = {{"rounds", f.rounds},
                                                           {"disk_full_statuses", f.disk_full}};
  for (size_t ci = 0; ci < std::size(kCases); ++ci)
    figures.emplace_back(std::string("full_in_") + kCases[ci].name, full_by_case[ci]);
  figures.insert(figures.end(), {{"records_verified", f.records_verified},
                                 {"other_statuses", f.other_statuses},
                                 {"inconsistencies", f.inconsistencies},
                                 {"failed_after_space_returned", f.failed_after_space_returned},
                                 {"unclean_reopens", f.unclean_reopens}});
  ReportFigures("disk-full", figures);
  EXPECT_GT(f.disk_full, 0u);
  EXPECT_EQ(f.other_statuses, 0u) << f.first_failure;
  EXPECT_EQ(f.inconsistencies, 0u) << f.first_failure;
  EXPECT_EQ(f.failed_after_space_returned, 0u) << f.first_failure;
  EXPECT_EQ(f.unclean_reopens, 0u) << f.first_failure;
}

// Opens the four tables read-only (as the read-only commands of drcat do).
int16_t OpenAllReadOnly(const Catalog& cat, char* base) {
  for (ifil* def : cat.tables) def->data_mode |= ISAM_MODE_READONLY;
  const int16_t st = cat.OpenAll(base);
  for (ifil* def : cat.tables) def->data_mode &= ~ISAM_MODE_READONLY;
  return st;
}

// Whether an index file's header vouches for its table: byte 32 is its
// clean flag, bytes 40..48 the data mark's slot count.  A close that could
// not write the index leaves the last checkpoint, which on this fake clock
// (no sync point ever came due) is the empty one of the create: mark 0.
bool IndexClean(const FaultEnv& env, const std::string& path) {
  std::string bytes;
  if (!env.GetContents(path, &bytes) || bytes.size() < 48 || bytes[32] == 0) return false;
  uint64_t slots = 0;
  for (int i = 7; i >= 0; --i) slots = slots << 8 | static_cast<uint8_t>(bytes[40 + i]);
  return slots != 0;
}

// The host fills the disk, then closes normally: the close cannot write
// every index, which stays not clean.  With the disk still full, a
// read-only open and then a writable open each rebuild the index in memory
// and answer reads with every acknowledged record; the writable open also
// accepts writes while there is room for them.  Once space is back, the
// next open rebuilds the index file and the one after that is clean.
TEST_F(DiskFullTest, OpensOnAFullDiskRebuildTheIndexInMemory) {
  FaultEnv env;
  isam::TEST_SetEnv(&env);
  EngineCatalog tables;
  const Catalog& cat = tables.catalog();
  std::string base = "/full/cat";
  Rng rng(20261218);
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(cat.CreateAll(base.data()), ISAM_OK);
  CatalogModel model(cat);
  ASSERT_EQ(AddUntilFailure(cat, model, rng, 3000), ISAM_OK);
  env.SetQuota(env.UsedBytes() + (256u << 10));
  ASSERT_EQ(AddUntilFailure(cat, model, rng, 1000000), ISAM_DISK_FULL);
  // The close gives reserved space back (about 1.7 MiB here); another
  // writer takes it at once, all but a few hundred KiB while the close
  // runs, so that the indexes, which take about as much, do not all fit
  // whatever their pages' fill.
  env.SetQuota(env.UsedBytes() - (1536u << 10));
  const int16_t closed = cat.CloseAll();
  env.SetQuota(env.UsedBytes());
  CLISAM();
  int unclean = 0;
  for (const TableFiles& t : kTableFiles) unclean += IndexClean(env, base + t.index_ext) ? 0 : 1;
  ASSERT_GT(unclean, 0) << "the close (status " << closed << ") wrote every index: no case here";

  // How many tables of this open rebuilt their index in memory; none
  // whose index was clean.
  auto in_memory = [&](const char* open) {
    int n = 0;
    for (int t = 0; t < kTables; ++t) {
      isam_table_info info{};
      EXPECT_EQ(isam_get_table_info(cat.number(t), &info), ISAM_OK);
      if (info.index_rebuilt == 0) {
        EXPECT_EQ(info.index_in_memory, 0) << open;
      }
      n += info.index_in_memory;
    }
    return n;
  };
  uint64_t verified = 0;
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(OpenAllReadOnly(cat, base.data()), ISAM_OK) << isam_last_error();
  // A read-only open frees nothing: every unclean index needs the memory.
  EXPECT_EQ(in_memory("read-only"), unclean);
  EXPECT_EQ(model.CheckAll(cat, &verified), "");
  CLISAM();

  // A writable open's rebuild starts by cutting the index file back to
  // its header; another writer takes the space at once, so no file may
  // grow by a byte.
  env.SetQuota(0);
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(cat.OpenAll(base.data()), ISAM_OK) << isam_last_error();
  EXPECT_EQ(in_memory("writable"), unclean);
  EXPECT_EQ(model.CheckAll(cat, &verified), "");
  const int16_t added = AddOne(cat, model, kChunkMap);
  EXPECT_TRUE(added == ISAM_OK || added == ISAM_DISK_FULL) << added;
  EXPECT_EQ(model.CheckAll(cat, &verified), "");
  // Rebuilding the index (as repair does) needs the disk: refused while it
  // is full, with an index in memory answering; done once there is room,
  // and the table then works on its index file until the disk fills again.
  int mem = 0;
  isam_table_info mem_info{};
  while (mem < kTables && isam_get_table_info(cat.number(mem), &mem_info) == ISAM_OK &&
         mem_info.index_in_memory == 0)
    ++mem;
  ASSERT_LT(mem, kTables);
  auto rebuild = [&](uint64_t quota, int16_t expected, uint16_t expect_in_memory) {
    env.SetQuota(quota);
    EXPECT_EQ(isam_rebuild_index(cat.number(mem)), expected) << isam_last_error();
    ASSERT_EQ(isam_get_table_info(cat.number(mem), &mem_info), ISAM_OK);
    EXPECT_EQ(mem_info.index_in_memory, expect_in_memory) << quota;
    EXPECT_EQ(model.CheckAll(cat, &verified), "");
  };
  rebuild(0, ISAM_DISK_FULL, 1);
  rebuild(UINT64_MAX, ISAM_OK, 0);
  rebuild(0, ISAM_DISK_FULL, 1);
  env.SetQuota(0);
  // A close writes the index's changed pages copy-on-write, to free pages
  // or past the end: on a full disk it may find no room, and says so; the
  // index keeps its last checkpoint and the next open catches up.
  const int16_t closed_full = cat.CloseAll();
  EXPECT_TRUE(closed_full == ISAM_OK || closed_full == ISAM_DISK_FULL) << closed_full;
  CLISAM();

  env.SetQuota(UINT64_MAX);
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(cat.OpenAll(base.data()), ISAM_OK) << isam_last_error();
    for (int t = 0; t < kTables; ++t) {
      isam_table_info info{};
      ASSERT_EQ(isam_get_table_info(cat.number(t), &info), ISAM_OK);
      EXPECT_EQ(info.index_in_memory, 0);
      if (pass == 1) {
        EXPECT_EQ(info.index_rebuilt, 0) << kTableFiles[t].name;
      }
    }
    EXPECT_EQ(model.CheckAll(cat, &verified), "");
    ASSERT_EQ(cat.CloseAll(), ISAM_OK);
    CLISAM();
  }
  EXPECT_GT(verified, 0u);
}

}  // namespace
}  // namespace reliability
