// drcat backup BASE DEST: the copy verifies and holds what BASE holds,
// BASE is left byte for byte as it was (attributes included), failures
// map to the tool's exit statuses, and a backup killed at any moment
// leaves nothing at DEST that opens as a catalogue.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "drcat_fixture.h"
#include "drcatalog_maintenance.h"

namespace drcat::testing {
namespace {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class DrcatBackupTest : public CatalogueTest {};

TEST_F(DrcatBackupTest, TheCopyHoldsTheCatalogueAndBaseIsLeftAsItWas) {
  LeaveUncleanCatalogue();  // a read-only open recovers it in memory only
  const auto before = Snapshot();
  PauseForTheClock();
  const std::string dest = dir_.File("copy");
  const RunResult r = Drcat({"backup", base_, dest});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.err, "") << "no progress line when standard error is not a terminal";
  EXPECT_EQ(Snapshot(), before);
  ASSERT_TRUE(drcatalog::testing::ExpectCatalogueVerifies(dest));
  // The same records, the one the killed host added included.
  const RunResult original = Drcat({"dump", base_, "--json"});
  const RunResult copy = Drcat({"dump", dest, "--json"});
  ASSERT_EQ(original.code, kExitOk) << original.err;
  EXPECT_EQ(copy.out, original.out);
  EXPECT_NE(copy.out.find("crashed"), std::string::npos);
}

TEST_F(DrcatBackupTest, FailuresMapToTheExitStatuses) {
  const std::string dest = dir_.File("copy");
  ASSERT_EQ(Drcat({"backup", base_, dest}).code, kExitOk);
  const auto before = Snapshot();
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{"backup", base_, dest}, kExitFailed, "exists"},
      {{"backup", dir_.File("missing"), dir_.File("other")}, kExitOpenFailed, "missing"},
      {{"backup", base_, dir_.path() + "/"}, kExitUsage, "cannot name a catalogue"},
      {{"backup", base_}, kExitUsage, "DEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const RunResult r = Drcat(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(), before);
  for (const char* ext : kExtensions) EXPECT_FALSE(FileExists(dir_.File("other") + ext));
}

// Kills a child running the backup of a catalogue of some size at spread
// out moments: each time DEST is either a whole copy that verifies, or no
// catalogue opens there, and BASE never changes.
TEST_F(DrcatBackupTest, AKilledBackupLeavesNothingThatOpensAsACatalogue) {
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init(base_));
    for (uint32_t id = 1000; id < 21000; ++id) {
      AFileChunkMapRec c = ChunkRecord(id, 9, id, 1);
      ASSERT_EQ(db.AddChunkMapRecord(&c), 0);
      if (id % 20 == 0) {
        AFileMetaDataRec m = MetaRecord(id, 1, id, "bulk-" + std::to_string(id), 1);
        ASSERT_EQ(db.AddAFileMetaData(&m), 0);
      }
    }
    db.Done();
  }
  const auto before = Snapshot();
  // One backup to the end, to spread the kills over how long one takes
  // here (sanitizers make it several times slower).
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Drcat({"backup", base_, dir_.File("whole")}).code, kExitOk);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  const uint64_t spread = static_cast<uint64_t>(took) * 6 / 5 + 1;
  std::mt19937_64 rng(20261218);
  int whole = 0, none = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dest = dir_.File("k" + std::to_string(round));
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      std::ostringstream out, err;
      _exit(drcat::Run({"backup", base_, dest}, out, err));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % spread));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    bool all = true;
    for (const char* ext : kExtensions) all = all && FileExists(dest + ext);
    if (all) {
      ++whole;
      EXPECT_TRUE(drcatalog::testing::ExpectCatalogueVerifies(dest));
      continue;
    }
    ++none;
    EXPECT_FALSE(FileExists(dest + ".dat")) << "the first table's data file came before the rest";
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    EXPECT_FALSE(drcatalog::OpenCatalogueReadOnly(db, dest));
    db.Done();
  }
  EXPECT_EQ(Snapshot(), before);
  std::cout << whole << " backups completed, " << none << " killed before the end\n";
}

}  // namespace
}  // namespace drcat::testing
