// OpenCatalogueReadOnly: the tables open for reading, nothing on disk
// changes while they are open or afterwards (contents, modes, ctimes), the
// definitions get their modes back at Done(), and the refusals of OpenDb.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "catalog/catalog_fixture.h"
#include "drcatalog_maintenance.h"
#include "isam.h"

namespace drcatalog::testing {
namespace {

class ReadOnlyOpenTest : public ClosedCatalogTest {
 protected:
  void LeaveUnclean() { LeaveUncleanAsAKilledWriter(base_); }

  // Modes a permission pass would change under umask 0, then a pause long
  // enough for the file system's clock to move, so a changed ctime shows.
  void PrepareFiles() {
    for (const char* ext : kExtensions) ASSERT_EQ(::chmod((base_ + ext).c_str(), 0600), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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

// A writer killed (SIGKILL) with acknowledged adds and rewrites after its
// metadata table's last checkpoint: a read-only open replays them into
// memory, finds every record, rebuilds nothing, and leaves every file as
// it was (bytes, modes, mtimes, ctimes), while a second read-only opener
// in another process holds the catalogue open at the same time.
TEST_F(ReadOnlyOpenTest, AfterAKillTheTailIsReplayedInMemoryForEachOfTwoReaders) {
  constexpr uint32_t kBase = 2000, kAdded = 100, kRenamed = 40;
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init(base_));
    for (uint32_t id = 100; id < 100 + kBase; ++id) {
      AFileMetaDataRec meta = Meta(id);
      std::snprintf(meta.afileName, sizeof meta.afileName, "base %u", id);
      ASSERT_EQ(db.AddAFileMetaData(&meta), 0);
    }
    db.Done();
  }
  int acked[2];
  ASSERT_EQ(::pipe(acked), 0);
  const pid_t writer = ::fork();
  ASSERT_NE(writer, -1);
  if (writer == 0) {
    CDRDatabase db;
    bool ok = db.Init(base_);
    for (uint32_t id = 100 + kBase; ok && id < 100 + kBase + kAdded; ++id) {
      AFileMetaDataRec meta = Meta(id);
      std::snprintf(meta.afileName, sizeof meta.afileName, "tail %u", id);
      ok = db.AddAFileMetaData(&meta) == 0;
    }
    for (uint32_t id = 100; ok && id < 100 + kRenamed; ++id) {
      AFileMetaDataRec meta;
      ok = db.GetAFileMetaDataInfo(id, &meta) == 0;  // a rewrite is of the current record
      std::snprintf(meta.afileName, sizeof meta.afileName, "renamed %u", id);
      ok = ok && db.UpdateAFileMetaData(&meta) == 0;
    }
    const char c = ok ? 'y' : 'n';
    if (::write(acked[1], &c, 1) != 1) _exit(1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(acked[0], &c, 1), 1);
  ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ::close(acked[0]);
  ::close(acked[1]);
  ASSERT_EQ(c, 'y') << "the writer failed before the kill";

  PrepareFiles();
  const std::string before = Attributes(base_);
  // Every record as the writer left it; 0 when all are there and the
  // metadata table was replayed, not rebuilt.
  auto check = [&](CDRDatabase& db) -> int {
    isam_table_info info{};
    if (isam_get_table_info(AFileMetaData.table_number, &info) != 0) return 1;
    if (info.recovered != 1 || info.index_rebuilt != 0) return 2;
    for (uint32_t id = 100; id < 100 + kBase + kAdded; ++id) {
      AFileMetaDataRec out;
      if (db.GetAFileMetaDataInfo(id, &out) != 0) return 3;
      const std::string name = id < 100 + kRenamed ? "renamed "
                               : id < 100 + kBase  ? "base "
                                                   : "tail ";
      std::string by_name = name + std::to_string(id);
      if (std::string(out.afileName) != by_name) return 4;
      if (db.GetAFileMetaDataInfo(by_name.data(), &out) != 0 || out.afileId != id) return 5;
    }
    std::string old_name = "base 100";
    AFileMetaDataRec out;
    if (db.GetAFileMetaDataInfo(old_name.data(), &out) != ISAM_NO_RECORD) return 6;
    return 0;
  };
  int opened[2], go[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t second = ::fork();
  ASSERT_NE(second, -1);
  if (second == 0) {
    CDRDatabase db;
    int rc = db.Init() && OpenCatalogueReadOnly(db, base_) ? check(db) : 10;
    const char r = static_cast<char>('0' + rc);
    if (::write(opened[1], &r, 1) != 1) _exit(1);
    char g = 0;
    if (::read(go[0], &g, 1) != 1) _exit(1);
    db.Done();
    _exit(rc);
  }
  char second_result = 0;
  ASSERT_EQ(::read(opened[0], &second_result, 1), 1);
  EXPECT_EQ(second_result, '0') << "the second reader (1 no info, 2 rebuilt, 3-6 a record wrong)";
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(OpenCatalogueReadOnly(db, base_)) << "while the second reader has it open";
    EXPECT_EQ(check(db), 0) << "1 no info, 2 rebuilt, 3-6 a record wrong";
    EXPECT_EQ(Attributes(base_), before) << "changed while open";
    db.Done();
  }
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {opened[0], opened[1], go[0], go[1]}) ::close(fd);
  EXPECT_EQ(Attributes(base_), before) << "changed by a reader";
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
