// RefreshCatalogue and MaintenanceSession::Refresh: which opens they
// move, and a read-only open's snapshot beside a host in another process
// that a refresh moves forward; the maintenance opens have the catalogue
// to themselves and give the definitions their modes back.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "catalog/catalog_fixture.h"
#include "drcatalog_maintenance.h"
#include "isam.h"

namespace drcatalog::testing {
namespace {

using RefreshTest = ClosedCatalogTest;

// Only a read-only open is refreshed; without a host a refresh changes
// nothing.  The writing open's exclusive mode does not outlive its Done().
TEST_F(RefreshTest, OnlyAReadOnlyOpenIsRefreshed) {
  const auto modes = DataModes();
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    EXPECT_FALSE(RefreshCatalogue(db)) << "nothing open";
    ASSERT_TRUE(OpenCatalogueForWriting(db, base_));
    EXPECT_FALSE(RefreshCatalogue(db)) << "a writing open";
    db.Done();
  }
  EXPECT_EQ(DataModes(), modes) << "the writing open left its mode bits behind";
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(OpenCatalogueReadOnly(db, base_));
    CDRDatabase other;
    EXPECT_FALSE(RefreshCatalogue(other)) << "an object that holds nothing";
    EXPECT_TRUE(RefreshCatalogue(db));
    AFileMetaDataRec meta{};
    EXPECT_EQ(db.GetAFileMetaDataInfo(7, &meta), 0);
    db.Done();
    EXPECT_FALSE(RefreshCatalogue(db)) << "after Done()";
  }
  EXPECT_EQ(DataModes(), modes);
  {
    MaintenanceSession writing(base_, TableAccess::kReadWrite);
    ASSERT_TRUE(writing.AllOpen());
    EXPECT_EQ(writing.Refresh(), DR_BAD_ARGUMENT);
  }
  MaintenanceSession reading(base_, TableAccess::kReadOnly);
  ASSERT_TRUE(reading.AllOpen());
  EXPECT_EQ(reading.Refresh(), ISAM_OK);
  static_cast<void>(reading.Close());
  EXPECT_EQ(reading.Refresh(), DR_BAD_ARGUMENT) << "a closed session";
}

// A host in another process adds an afile and syncs it: the reader's
// snapshot, taken before, lacks it until a refresh.
TEST_F(RefreshTest, ARefreshShowsWhatTheHostMadeDurable) {
  int up[2], down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    CDRDatabase db;
    char c = db.Init() && db.OpenDb(base_) ? 1 : 0;
    (void)!::write(up[1], &c, 1);
    if (::read(down[0], &c, 1) == 1) {
      AFileMetaDataRec meta = Meta(8, "eight");
      const bool added =
          db.AddAFileMetaData(&meta) == 0 && isam_sync(AFileMetaData.table_number) == ISAM_OK;
      c = added ? 1 : 0;
      (void)!::write(up[1], &c, 1);
      (void)!::read(down[0], &c, 1);  // until the parent closes its end
    }
    db.Done();
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char c = 0;
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  const auto finish = [&] {
    ::close(down[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(up[0]);
  };
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  const bool opened = OpenCatalogueReadOnly(db, base_);
  isam_table_info info{};
  if (!opened || OpenTableInfo(&AFileMetaData, &info) != ISAM_OK || info.live_writer == 0) {
    db.Done();
    finish();
    GTEST_SKIP() << "the engine does not yet open a catalogue read-only beside its writer";
  }
  EXPECT_EQ(info.writer_pid, static_cast<uint64_t>(pid));
  AFileMetaDataRec meta{};
  EXPECT_EQ(db.GetAFileMetaDataInfo(7, &meta), 0);
  c = 'a';
  ASSERT_EQ(::write(down[1], &c, 1), 1);
  ASSERT_EQ(::read(up[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  EXPECT_NE(db.GetAFileMetaDataInfo(8, &meta), 0) << "the snapshot moved without a refresh";
  ASSERT_TRUE(RefreshCatalogue(db)) << isam_last_error();
  EXPECT_EQ(db.GetAFileMetaDataInfo(8, &meta), 0);
  EXPECT_EQ(db.GetAFileMetaDataInfo(7, &meta), 0);
  db.Done();
  finish();
}

}  // namespace
}  // namespace drcatalog::testing
