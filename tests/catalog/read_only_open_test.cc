// OpenCatalogueReadOnly: the tables open for reading, nothing on disk
// changes while they are open or afterwards (contents, modes, ctimes), the
// definitions get their modes back at Done(), and the refusals of OpenDb.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "catalog/catalog_fixture.h"
#include "drcatalog_maintenance.h"

namespace drcatalog::testing {
namespace {

using isam::testing::TempDir;

std::array<int16_t, 4> DataModes() {
  return {AFileChunkMap.data_mode, Chunks.data_mode, AFileMetaData.data_mode, OMLData.data_mode};
}

class ReadOnlyOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.File("cat");
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base_));
    AFileMetaDataRec meta = Meta(7, "seven");
    ASSERT_EQ(db.AddAFileMetaData(&meta), 0);
    db.Done();
  }

  void LeaveUnclean() { LeaveUncleanAsAKilledWriter(base_); }

  // Modes a permission pass would change under umask 0, then a pause long
  // enough for the file system's clock to move, so a changed ctime shows.
  void PrepareFiles() {
    for (const char* ext : kExtensions) ASSERT_EQ(::chmod((base_ + ext).c_str(), 0600), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  TempDir dir_;
  std::string base_;
};

TEST_F(ReadOnlyOpenTest, ReadsAndChangesNothingOnDiskWhileOpenOrAfter) {
  for (bool unclean : {false, true}) {
    SCOPED_TRACE(unclean ? "unclean catalogue" : "clean catalogue");
    if (unclean) LeaveUnclean();
    const mode_t old_mask = ::umask(0);
    PrepareFiles();
    const std::string before = Attributes(base_);
    const std::array<int16_t, 4> modes = DataModes();
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(OpenCatalogueReadOnly(db, base_));
    EXPECT_EQ(Attributes(base_), before) << "changed while open";
    AFileMetaDataRec out;
    EXPECT_EQ(db.GetAFileMetaDataInfo(7u, &out), 0);
    EXPECT_EQ(db.GetAFileMetaDataInfo(8u, &out), unclean ? 0 : ISAM_NO_RECORD);
    AFileMetaDataRec added = Meta(9);
    EXPECT_EQ(db.AddAFileMetaData(&added), ISAM_ACCESS_DENIED);
    bool found = false;
    EXPECT_EQ(db.GetFirstDBRecord(&AFileMetaData, &out, found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(db.UpdateData(&AFileMetaData, &out), ISAM_ACCESS_DENIED);
    db.Done();
    ::umask(old_mask);
    EXPECT_EQ(Attributes(base_), before) << "changed by the close";
    EXPECT_EQ(DataModes(), modes) << "the definitions' modes are back";
  }
  // An ordinary open writes again afterwards.
  CDRDatabase db;
  ASSERT_TRUE(db.Init(base_));
  AFileMetaDataRec added = Meta(9);
  EXPECT_EQ(db.AddAFileMetaData(&added), 0);
  db.Done();
}

TEST_F(ReadOnlyOpenTest, RefusedAsOpenDbIsAndPartlyOpenAsOpenDbIs) {
  const std::array<int16_t, 4> modes = DataModes();
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  EXPECT_FALSE(OpenCatalogueReadOnly(db, ""));
  EXPECT_FALSE(OpenCatalogueReadOnly(db, dir_.path() + "/"));
  EXPECT_EQ(DataModes(), modes) << "a refusal changes no definition";

  CDRDatabase holder;
  ASSERT_TRUE(holder.OpenDb(base_));
  EXPECT_FALSE(OpenCatalogueReadOnly(db, base_)) << "another object holds a catalogue";
  EXPECT_EQ(DataModes(), modes);
  AFileMetaDataRec added = Meta(10);
  EXPECT_EQ(holder.AddAFileMetaData(&added), 0) << "the holder still writes";
  holder.Done();

  // The OML files missing: false, the other tables usable, read-only.
  ASSERT_TRUE(db.Init());
  ASSERT_EQ(::rename((base_ + ".odb").c_str(), (base_ + ".odb.away").c_str()), 0);
  EXPECT_FALSE(OpenCatalogueReadOnly(db, base_));
  AFileMetaDataRec out;
  EXPECT_EQ(db.GetAFileMetaDataInfo(10u, &out), 0);
  EXPECT_EQ(db.AddAFileMetaData(&added), ISAM_ACCESS_DENIED);
  db.Done();
  EXPECT_EQ(DataModes(), modes);
}

}  // namespace
}  // namespace drcatalog::testing
