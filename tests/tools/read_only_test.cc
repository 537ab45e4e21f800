// The read-only commands (info, verify, dump, query) must leave the eight
// files byte for byte as they were, and every attribute with them (mode,
// owner, access, modification and change times; the test owns the files,
// so their reads may keep the access time), on a cleanly closed catalogue and
// on one a killed writer left behind (whose open has to recover without
// writing), under any umask.
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

// Arguments after the subcommand; "BASE" stands for the catalogue.
const std::vector<std::vector<std::string>> kReadOnlyCommands = {
    {"info", "BASE"},
    {"info", "BASE", "--json"},
    {"verify", "BASE"},
    {"dump", "BASE"},
    {"dump", "BASE", "--json"},
    {"dump", "BASE", "--table", "metadata"},
    {"query", "BASE", "afile", "--id", "1"},
    {"query", "BASE", "afile", "--name", "alpha"},
    {"query", "BASE", "afile", "--job", "5", "--name", "beta"},
    {"query", "BASE", "afiles", "--app-type", "3"},
    {"query", "BASE", "afiles", "--job", "5"},
    {"query", "BASE", "jobs"},
    {"query", "BASE", "jobs", "--app-type", "3", "--app-type", "7"},
    {"query", "BASE", "chunks", "--afile", "1"},
    {"query", "BASE", "catalogued", "--afile", "1"},
    {"query", "BASE", "display", "--afile", "1"},
    {"query", "BASE", "oml", "--name", "abc", "--json"},
    {"query", "BASE", "afile", "--id", "999"},  // a miss reads too
};

class ReadOnlyTest : public CatalogueTest {
 protected:
  void ExpectEveryCommandLeavesFilesUnchanged() {
    // Not the mode the library's open gives the files.
    for (const char* ext : kExtensions) ASSERT_EQ(::chmod(File(ext).c_str(), 0640), 0);
    AgeAccessTimes();
    PauseForTheClock();
    const auto before = Snapshot();
    const auto accessed = AccessTimes();
    for (const auto& args : kReadOnlyCommands) {
      SCOPED_TRACE(Joined(args));
      const RunResult r = Drcat(WithBase(args, base_));
      EXPECT_NE(r.code, kExitUsage) << r.err;
      EXPECT_NE(r.code, kExitOpenFailed) << r.err;
      EXPECT_TRUE(Snapshot() == before) << "files changed";
      EXPECT_EQ(AccessTimes(), accessed) << "files read with their access time updated";
    }
  }
};

TEST_F(ReadOnlyTest, CleanCatalogueIsNotWritten) { ExpectEveryCommandLeavesFilesUnchanged(); }

TEST_F(ReadOnlyTest, UncleanCatalogueIsRecoveredInMemoryOnly) {
  LeaveUncleanCatalogue();
  ExpectEveryCommandLeavesFilesUnchanged();
  // The open still had to recover (nothing was written back), and the
  // record the killed writer added is visible.
  const RunResult info = Drcat({"info", base_, "--json"});
  ASSERT_EQ(info.code, kExitOk) << info.err;
  bool metadata_recovered = false;
  for (const std::string& line : Lines(info.out)) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(j["read_only"].get<bool>());
    if (j["table"] == "metadata") metadata_recovered = j["recovered"].get<bool>();
  }
  EXPECT_TRUE(metadata_recovered);
  EXPECT_EQ(Drcat({"query", base_, "afile", "--id", "77"}).code, kExitOk);
}

// Under a umask that would widen the files' modes (0) and one that would
// narrow them (077), a query changes no mode and no ctime: it never sets a
// mode, not even for its own run and back (the library's read-only open
// test checks the files while they are open).
TEST_F(ReadOnlyTest, QueriesIgnoreTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t old_mask = ::umask(mask);
    for (const char* ext : kExtensions) ASSERT_EQ(::chmod(File(ext).c_str(), 0640), 0);
    PauseForTheClock();
    const auto before = Snapshot();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"query", base_, "jobs"}, {"query", base_, "afile", "--id", "1"}}) {
      const RunResult r = Drcat(args);
      EXPECT_EQ(r.code, kExitOk) << r.err;
    }
    ::umask(old_mask);
    EXPECT_TRUE(Snapshot() == before) << "files changed";
  }
}

TEST_F(ReadOnlyTest, DefinitionsAreRestoredAfterACommand) {
  const int16_t modes[] = {AFileChunkMap.data_mode, Chunks.data_mode, AFileMetaData.data_mode,
                           OMLData.data_mode};
  ASSERT_EQ(Drcat({"query", base_, "jobs"}).code, kExitOk);
  ASSERT_EQ(Drcat({"dump", base_}).code, kExitOk);
  EXPECT_EQ(AFileChunkMap.data_mode, modes[0]);
  EXPECT_EQ(Chunks.data_mode, modes[1]);
  EXPECT_EQ(AFileMetaData.data_mode, modes[2]);
  EXPECT_EQ(OMLData.data_mode, modes[3]);
  // And the library can still write afterwards.
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.OpenDb(base_));
  OMLDataRec o = OmlRecord("later", 0);
  EXPECT_EQ(db.AddOMLData(&o), 0);
  db.Done();
}

}  // namespace
}  // namespace drcat::testing
