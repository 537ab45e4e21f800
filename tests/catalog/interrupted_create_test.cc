// A create killed at each of its file calls in turn leaves files that the
// next CreateDb finishes (or drcat repair removes); files that hold a
// record, or bytes that are not a create's, are never taken.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog_fixture.h"
#include "drcatalog_maintenance.h"
#include "support/sanitizer_runtime.h"

namespace drcatalog::testing {
namespace {

using isam::testing::TempDir;

using isam::testing::SanitizerRuntime;

// Runs program with args, KILL_AT_CALL set to kill_at (0: never) and the
// kill library preloaded; the wait status, or -1.
int RunChild(const std::vector<std::string>& args, long kill_at) {
  // LD_PRELOAD takes a space-separated list and loads it in order, so a sanitizer runtime, when
  // there is one, goes ahead of the kill library; AddressSanitizer refuses to start unless its
  // runtime comes first.
  const std::string runtime = SanitizerRuntime();
  const std::string preload = (runtime.empty() ? "" : runtime + " ") + KILL_AT_CALL_PRELOAD;
  const pid_t pid = ::fork();
  if (pid == -1) return -1;
  if (pid == 0) {
    // Only standard output is silenced; standard error stays, so what a failing child reports
    // there still reaches the test log.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null != -1) ::dup2(null, 1);
    ::setenv("KILL_AT_CALL", std::to_string(kill_at).c_str(), 1);
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    // execv wants a null-terminated array of mutable pointers. They point into args, which stays
    // alive in the child until execv replaces it. If execv returns it has failed, and exit status
    // 127 is neither of the statuses the kill loop accepts.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // This is the raw wait status: callers need WIFEXITED and WEXITSTATUS to read it, though a plain
  // 0 does mean a normal exit with status 0.
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

int CountFiles(const std::string& base) {
  int n = 0;
  for (const char* ext : kExtensions) n += FileExists(base + ext) ? 1 : 0;
  return n;
}

// The bytes of the files at base, each named by its extension.
std::string Contents(const std::string& base) {
  std::string out;
  for (const char* ext : kExtensions) {
    std::ifstream in(base + ext, std::ios::binary);
    // A missing file adds no entry, so a removed file changes the result just as altered bytes do.
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The size ahead of the bytes keeps the entries apart whatever the files hold. An ifstream
    // follows symbolic links, so a link shows up with the bytes of its target.
    out += std::string(ext) + ' ' + std::to_string(bytes.str().size()) + ' ' + bytes.str() + '\n';
  }
  return out;
}

// The catalogue at base opens and holds afile id, written by this test.
void ExpectUsable(const std::string& base, uint32_t id) {
  CDRDatabase db;
  ASSERT_TRUE(db.Init(base));
  AFileMetaDataRec meta = Meta(id, "after");
  ASSERT_EQ(db.AddAFileMetaData(&meta), 0);
  db.Done();
  // Opened a second time so that the record is read back from the files and not from the session
  // that added it.
  ASSERT_TRUE(db.Init(base));
  AFileMetaDataRec out;
  EXPECT_EQ(db.GetAFileMetaDataInfo(id, &out), 0);
  db.Done();
}

// Each round gives a new child a fresh base and a kill one call later than the round before, so
// the kill point moves through the create and then the close until a child outruns it and exits 0.
TEST(InterruptedCreateTest, ACreateKilledAtAnyCallIsFinishedByTheNextCreateOrRemovedByRepair) {
  TempDir dir;
  bool completed = false;
  int partial = 0;
  // The bound only stops a child that never completes; completed then stays false and the check
  // after the loop fails.
  for (long n = 1; n < 1000 && !completed; ++n) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    const std::string base = dir.File("cat" + std::to_string(n));
    const int status = RunChild({KILLED_CREATE_CHILD, base}, n);
    // Keep() has to come before the asserts: a failing ASSERT returns from the test at once and
    // destroys dir.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 99)) dir.Keep();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Exit 0 means the create and close made fewer than n counted calls, so the kill never fired.
    // The round still checks its catalogue before the loop ends.
    if (WEXITSTATUS(status) == 0) {
      completed = true;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 99) << "the create failed on its own";
    }
    const int files = CountFiles(base);
    // The file count, not the exit status, picks the branch: a kill late in the create or during
    // the close can leave all eight files behind an exit status of 99.
    if (files == 0 || files == 8) {
      // Nothing begun, or a whole catalogue: no leftover to take back.
      if (files == 8) {
        EXPECT_FALSE(TakeBackInterruptedCreate(base, false));
        ExpectUsable(base, 1);
      }
      continue;
    }
    ++partial;
    CDRDatabase db;
    EXPECT_FALSE(db.Init(base)) << "a partial catalogue does not open";
    // Any table that did open would otherwise stay held, and a held leftover is not taken back, as
    // the last test in this file shows.
    db.Done();
    // With false the call only judges the files; with true it also removes them.
    EXPECT_TRUE(TakeBackInterruptedCreate(base, false));
    EXPECT_EQ(CountFiles(base), files) << "judging removes nothing";
#ifdef DRCAT_BINARY
    // Odd kill points go through repair and even ones through CreateDb, so both ways meet
    // leftovers from early and late kills: n = 1, 3, 5 are repaired, n = 2, 4, 6 are created over.
    const bool by_repair = n % 2 == 1;
#else
    const bool by_repair = false;
#endif
    if (!by_repair) {
      ASSERT_TRUE(db.Init());
      EXPECT_TRUE(db.CreateDb(base)) << files << " files left";
      db.Done();
    } else {
#ifdef DRCAT_BINARY
      // drcat repair removes it; a create then starts afresh.
      EXPECT_EQ(RunChild({DRCAT_BINARY, "repair", base}, 0), 0);
#endif
      // Checked before the create, which could otherwise take the leftover back itself and hide a
      // repair that removed nothing.
      EXPECT_EQ(CountFiles(base), 0);
      ASSERT_TRUE(db.Init());
      EXPECT_TRUE(db.CreateDb(base));
      db.Done();
    }
    ExpectUsable(base, 2);
  }
  EXPECT_TRUE(completed) << "the create never got through";
  // This also catches a kill library that was not loaded: the first child would then complete and
  // partial would stay 0.
  EXPECT_GT(partial, 8) << "the kills should fall between the eight files' creation";
}

// Every case makes a whole catalogue, closes it and then spoils it so that it looks unfinished.
// Both the removing take-back and CreateDb must refuse it and leave the bytes as they were.
TEST(InterruptedCreateTest, FilesThatHoldARecordOrOtherBytesAreNeverTaken) {
  struct Case {
    const char* what;
    // The makers return void because ASSERT macros return without a value from the function they
    // stand in.
    std::function<void(const std::string& base)> make;
  };
  const Case kCases[] = {
      {"a record in the chunk map, an OML index missing",
       [](const std::string& base) {
         CDRDatabase db;
         ASSERT_TRUE(db.Init());
         ASSERT_TRUE(db.CreateDb(base));
         AFileChunkMapRec r = ChunkMap(1, 1, 1);
         ASSERT_EQ(db.AddChunkMapRecord(&r), 0);
         db.Done();
         ASSERT_EQ(::unlink((base + ".odx").c_str()), 0);
       }},
      {"a record in the OML table, the metadata table missing",
       [](const std::string& base) {
         CDRDatabase db;
         ASSERT_TRUE(db.Init());
         ASSERT_TRUE(db.CreateDb(base));
         OMLDataRec r = Oml("kept");
         ASSERT_EQ(db.AddOMLData(&r), 0);
         db.Done();
         ASSERT_EQ(::unlink((base + ".mdb").c_str()), 0);
         ASSERT_EQ(::unlink((base + ".mdx").c_str()), 0);
       }},
      {"a file of other bytes beside an empty table",
       [](const std::string& base) {
         CDRDatabase db;
         ASSERT_TRUE(db.Init());
         ASSERT_TRUE(db.CreateDb(base));
         db.Done();
         // Removing these six leaves the two files of the empty chunk map table, which alone would
         // count as a leftover; the .cdb added next is what must prevent the taking.
         for (const char* ext : {".cdb", ".cdx", ".mdb", ".mdx", ".odb", ".odx"})
           ASSERT_EQ(::unlink((base + ext).c_str()), 0);
         // The temporary stream is destroyed at the end of the statement, so the bytes are in the
         // file before Contents reads it.
         std::ofstream(base + ".cdb") << "the host's own notes";
       }},
      {"a symbolic link beside an empty table",
       [](const std::string& base) {
         CDRDatabase db;
         ASSERT_TRUE(db.Init());
         ASSERT_TRUE(db.CreateDb(base));
         db.Done();
         for (const char* ext : {".cdb", ".cdx", ".mdb", ".mdx", ".odb", ".odx"})
           ASSERT_EQ(::unlink((base + ext).c_str()), 0);
         // The target exists, so a check that followed the link would find a genuine table file.
         ASSERT_EQ(::symlink((base + ".dat").c_str(), (base + ".cdb").c_str()), 0);
       }},
  };
  TempDir dir;
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string base = dir.File("cat" + std::to_string(++i));
    c.make(base);
    const std::string before = Contents(base);
    [[maybe_unused]] const int files = CountFiles(base);  // for the repair below
    EXPECT_FALSE(TakeBackInterruptedCreate(base, true));
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    EXPECT_FALSE(db.CreateDb(base));
    db.Done();
    EXPECT_EQ(Contents(base), before);
#ifdef DRCAT_BINARY
    // Repair treats the files as a catalogue (it may recreate an index),
    // never as a leftover.
    static_cast<void>(RunChild({DRCAT_BINARY, "repair", base}, 0));
    EXPECT_GE(CountFiles(base), files);
#endif
  }
}

TEST(InterruptedCreateTest, ALeftoverThatAnotherOpenerHoldsIsNotTaken) {
  TempDir dir;
  const std::string base = dir.File("cat");
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(base));
  db.Done();
  for (const char* ext : {".cdb", ".cdx", ".mdb", ".mdx", ".odb", ".odx"})
    ASSERT_EQ(::unlink((base + ext).c_str()), 0);
  // The chunk map table alone, open in this process.
  ASSERT_TRUE(db.Init());
  // OpenDb fails over the missing tables but keeps the chunk map open until Done(), and that is
  // the hold this test needs.
  EXPECT_FALSE(db.OpenDb(base));
  EXPECT_FALSE(TakeBackInterruptedCreate(base, true));
  EXPECT_EQ(CountFiles(base), 2);
  db.Done();
  // The same files and the same call as before, now without the opener: the earlier refusal came
  // from the hold alone.
  EXPECT_TRUE(TakeBackInterruptedCreate(base, true));
  EXPECT_EQ(CountFiles(base), 0);
}

}  // namespace
}  // namespace drcatalog::testing
