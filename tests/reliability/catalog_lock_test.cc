// Two processes and one catalogue, through the library.  While a child
// holds the catalogue open, the parent's OpenDb returns false, the engine
// answers its own open of any table with ISAM_LOCKED, and the files stay
// byte for byte as they were; the holder goes on adding and reading
// undisturbed; after the holder's Done the parent's OpenDb succeeds and
// finds the holder's records.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"
#include "reliability/holder.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

constexpr uint32_t kHolderAfiles = 50;

AFileMetaDataRec Afile(uint32_t id) {
  AFileMetaDataRec r;
  std::memset(&r, 0, sizeof r);
  r.afileId = id;
  r.appType = id % 3;
  r.jobIdLow = id % 5;
  std::snprintf(r.afileName, sizeof r.afileName, "afile-%u", id);
  r.callerBytes332[100] = static_cast<uint8_t>(id);
  return r;
}

// The holder: opens, says so, waits, adds afiles and reads them back,
// reports, closes on request.
[[noreturn]] void Hold(const std::string& base, int up, int down) {
  CDRDatabase db;
  if (!db.Init() || !db.OpenDb(base)) _exit(81);
  Signal(up, 'o');
  if (Await(down) != 't') _exit(82);
  bool ok = true;
  for (uint32_t id = 1; id <= kHolderAfiles; ++id) {
    AFileMetaDataRec r = Afile(id), back;
    ok = ok && db.AddAFileMetaData(&r) == 0 && db.GetAFileMetaDataInfo(id, &back) == 0 &&
         std::memcmp(&r, &back, sizeof r) == 0;
  }
  Signal(up, ok ? 'w' : 'x');
  if (Await(down) != 'c') _exit(84);
  db.Done();
  Signal(up, 'd');
  _exit(0);
}

TEST(CatalogLockTest, SecondProcessIsRefusedUntilTheHolderIsDone) {
  isam::testing::TempDir dir;
  const std::string base = dir.File("cat");
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base));
    db.Done();
  }
  int up[2], down[2];
  ASSERT_EQ(pipe(up), 0);
  ASSERT_EQ(pipe(down), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    Hold(base, up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  ASSERT_EQ(Await(up[0]), 'o');

  const std::string before = Snapshot(base);
  {
    CDRDatabase other;
    ASSERT_TRUE(other.Init());
    EXPECT_FALSE(other.OpenDb(base));
    EXPECT_FALSE(other.CreateDb(base));
    other.Done();
  }
  // The status behind that false, table by table.
  EngineCatalog tables;
  std::string path = base;
  ASSERT_EQ(drcatalog::StartEngine(), ISAM_OK);
  for (int t = 0; t < kTables; ++t)
    EXPECT_EQ(tables.catalog().OpenOne(t, path.data()), ISAM_LOCKED) << kTableFiles[t].name;
  CLISAM();
  EXPECT_EQ(Snapshot(base), before) << "the refused opener changed the files";

  ASSERT_TRUE(ReleaseHolder(pid, up[0], down[1]));

  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.OpenDb(base));
  for (uint32_t id = 1; id <= kHolderAfiles; ++id) {
    AFileMetaDataRec want = Afile(id), got;
    ASSERT_EQ(db.GetAFileMetaDataInfo(id, &got), 0) << "afile " << id;
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << "afile " << id;
  }
  db.Done();
}

}  // namespace
}  // namespace reliability
