// Close() tells the host how its closes went.  0 for a clean close, a
// close after a failed open (nothing was open) and a second close.  When
// the syncs of a file fail from the close on (the failing-sync library
// preloaded into a copy of this very binary, which plays the host), the
// engine's status and its text naming the file; the catalogue then reopens
// with every record the host was acknowledged.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog_fixture.h"
#include "support/sanitizer_runtime.h"

extern char** environ;

namespace drcatalog::testing {
namespace {

using isam::testing::TempDir;

constexpr uint32_t kAFiles = 50;
// Set in the copy of this binary that plays the host: the base path.
constexpr const char kHostBase[] = "DRCAT_TEST_CLOSE_HOST_BASE";
// The file whose syncs the host makes fail once its records are in.
constexpr const char kFailingFile[] = ".mdb";

void AddAFiles(CDRDatabase& db) {
  for (uint32_t id = 1; id <= kAFiles; ++id) {
    AFileMetaDataRec meta = Meta(id, "afile");
    ASSERT_EQ(db.AddAFileMetaData(&meta), 0);
  }
}

TEST(CloseOutcomeTest, AClosedCatalogueOrNothingOpenIsZero) {
  TempDir dir;
  const std::string base = dir.File("cat");
  struct Case {
    const char* name;
    bool create;  // a catalogue is created and filled first
  };
  for (const Case c : {Case{"a clean close", true}, Case{"a close after a failed open", false}}) {
    SCOPED_TRACE(c.name);
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    if (c.create) {
      ASSERT_TRUE(db.CreateDb(base));
      AddAFiles(db);
    } else {
      ASSERT_FALSE(db.OpenDb(dir.File("none")));
    }
    std::string why = "stale";
    EXPECT_EQ(db.Close(&why), 0);
    EXPECT_EQ(why, "") << "a clean close left text behind";
    EXPECT_EQ(db.Close(), 0) << "a second close";
    AFileMetaDataRec out;
    EXPECT_EQ(db.GetAFileMetaDataInfo(1, &out), DR_BAD_ARGUMENT) << "still open after Close";
  }
  ExpectCatalogueVerifies(base);
}

// The host: creates the catalogue, adds the afiles, then makes every sync
// of kFailingFile fail and closes; writes Close()'s status and text to
// base + ".outcome".  Skipped unless run by the test below.
TEST(CloseOutcomeHost, CloseWithFailingSyncs) {
  const char* base = std::getenv(kHostBase);
  if (base == nullptr) GTEST_SKIP() << "run by CloseOutcomeTest only";
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(base));
  AddAFiles(db);
  ASSERT_EQ(::setenv("DRCAT_TEST_FAIL_SYNC", kFailingFile, 1), 0);
  std::string why;
  const int st = db.Close(&why);
  std::ofstream(std::string(base) + ".outcome") << st << '\n' << why;
}

using isam::testing::SanitizerRuntime;

TEST(CloseOutcomeTest, AFailedSyncOfTheCloseIsReturnedWithTheEnginesText) {
  TempDir dir;
  const std::string base = dir.File("cat");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("LD_PRELOAD=", 0) != 0 && var.rfind("DRCAT_TEST_", 0) != 0) env.push_back(var);
  }
  const std::string runtime = SanitizerRuntime();
  env.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") + FAIL_SYNC_PRELOAD);
  env.push_back(std::string(kHostBase) + "=" + base);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=CloseOutcomeHost.CloseWithFailingSyncs";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) _exit(127);
    ::execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host failed: " << status;

  std::ifstream in(base + ".outcome");
  ASSERT_TRUE(in) << "the host wrote no outcome";
  int st = 0;
  in >> st;
  in.ignore();
  std::stringstream why;
  why << in.rdbuf();
  EXPECT_NE(st, 0) << "a close whose syncs failed was reported as clean";
  EXPECT_NE(st, DR_BAD_ARGUMENT);
  EXPECT_NE(why.str().find(base + kFailingFile), std::string::npos)
      << "the text does not name the file: " << why.str();
  EXPECT_NE(why.str().find("sync"), std::string::npos)
      << "the text does not name the call: " << why.str();

  // The records were in the page cache when the host closed: the reopen
  // recovers them all.
  CDRDatabase db;
  ASSERT_TRUE(db.Init(base));
  for (uint32_t id = 1; id <= kAFiles; ++id) {
    AFileMetaDataRec out;
    ASSERT_EQ(db.GetAFileMetaDataInfo(id, &out), 0) << "afile " << id;
    EXPECT_EQ(out.afileId, id);
  }
  EXPECT_EQ(db.Close(), 0);
  ExpectCatalogueVerifies(base);
}

}  // namespace
}  // namespace drcatalog::testing
