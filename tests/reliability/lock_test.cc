// Two processes and one catalogue.  A child opens the catalogue and holds
// it; the parent tries to open it too, and gets ISAM_LOCKED when both
// would write (a reader opens beside a writer, and a writer beside
// readers), with the files left byte for byte as they were by all but a
// writer let in;
// the holder's own work goes on undisturbed; after the holder closes, the
// parent opens the catalogue and finds the holder's records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"
#include "reliability/holder.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

struct Case {
  const char* name;
  bool holder_reads_only;
  bool other_reads_only;
  int16_t other_gets;
};
const Case kCases[] = {
    {"writer_refuses_writer", false, false, ISAM_LOCKED},
    {"writer_admits_reader", false, true, ISAM_OK},
    {"reader_admits_writer", true, false, ISAM_OK},
    {"readers_share", true, true, ISAM_OK},
};

constexpr uint32_t kHolderAdds = 300;

void SetReadOnly(const Catalog& cat, bool read_only) {
  for (ifil* d : cat.tables)
    d->data_mode =
        static_cast<int16_t>(read_only ? ISAM_MODE_SHARED | ISAM_MODE_READONLY : ISAM_MODE_SHARED);
}

// The holder: opens, says so, waits for the other's attempt, works (adds
// when it may write, the full check either way), reports, closes on
// request.
[[noreturn]] void Hold(const std::string& base, bool read_only, CatalogModel model, int to_parent,
                       int from_parent) {
  EngineCatalog tables;
  const Catalog& cat = tables.catalog();
  SetReadOnly(cat, read_only);
  std::string path = base;
  if (StartEngine() != ISAM_OK || cat.OpenAll(path.data()) != ISAM_OK) _exit(81);
  Signal(to_parent, 'o');
  if (Await(from_parent) != 't') _exit(82);
  if (!read_only) {
    for (uint32_t i = 0; i < kHolderAdds; ++i) {
      const int t = static_cast<int>(i % kTables);
      TableModel& m = model.tables[t];
      if (ADDREC(cat.number(t), MakeImage(model.shapes[t], m.count() + 1, 0).data()) != ISAM_OK)
        _exit(83);
      m.versions.push_back(0);
    }
  }
  uint64_t verified = 0;
  Signal(to_parent, model.CheckAll(cat, &verified).empty() ? 'w' : 'x');
  if (Await(from_parent) != 'c') _exit(84);
  CLISAM();
  Signal(to_parent, 'd');
  _exit(0);
}

class LockTest : public ::testing::TestWithParam<Case> {};

TEST_P(LockTest, SecondOpenerIsRefusedAndTheHolderUndisturbed) {
  const Case& c = GetParam();
  isam::testing::TempDir dir;
  const std::string base = dir.File("cat");
  EngineCatalog tables;
  const Catalog& cat = tables.catalog();
  CatalogModel model(cat);
  std::string path = base;
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(cat.CreateAll(path.data()), ISAM_OK);
  for (int t = 0; t < kTables; ++t)
    for (uint32_t n = 1; n <= 20; ++n) {
      ASSERT_EQ(ADDREC(cat.number(t), MakeImage(model.shapes[t], n, 0).data()), ISAM_OK);
      model.tables[t].versions.push_back(0);
    }
  ASSERT_EQ(cat.CloseAll(), ISAM_OK);
  CLISAM();

  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    Hold(base, c.holder_reads_only, model, up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  ASSERT_EQ(Await(up[0]), 'o');

  const std::string before = Snapshot(base);
  SetReadOnly(cat, c.other_reads_only);
  ASSERT_EQ(StartEngine(), ISAM_OK);
  for (int t = 0; t < kTables; ++t) {
    EXPECT_EQ(cat.OpenOne(t, path.data()), c.other_gets) << kTableFiles[t].name;
    EXPECT_EQ(CREIFILX(cat.tables[t], kTableFiles[t].data_ext, kTableFiles[t].index_ext, 0, nullptr,
                       nullptr),
              c.other_reads_only ? ISAM_BAD_DEFINITION : ISAM_FILE_EXISTS)
        << kTableFiles[t].name;
  }
  if (c.other_gets == ISAM_OK) {
    uint64_t verified = 0;
    EXPECT_EQ(model.CheckAll(cat, &verified), "");
  }
  CLISAM();
  // Only a writer that was let in may have written.
  if (c.other_gets != ISAM_OK || c.other_reads_only) {
    EXPECT_EQ(Snapshot(base), before) << "the refused opener or the reader changed the files";
  }

  ASSERT_TRUE(ReleaseHolder(pid, up[0], down[1]));

  // The holder is gone: the catalogue opens, with the holder's records.
  if (!c.holder_reads_only)
    for (uint32_t i = 0; i < kHolderAdds; ++i) model.tables[i % kTables].versions.push_back(0);
  SetReadOnly(cat, false);
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(cat.OpenAll(path.data()), ISAM_OK);
  uint64_t verified = 0;
  EXPECT_EQ(model.CheckAll(cat, &verified), "");
  CLISAM();
}

INSTANTIATE_TEST_SUITE_P(Modes, LockTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace reliability
