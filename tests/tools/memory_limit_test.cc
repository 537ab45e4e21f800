// Memory that runs out while a command opens the catalogue (an
// address-space limit, `ulimit -v`, too low to map a table's data file) is
// the failure of a call: its message and exit 4, as when memory runs out
// later in the command, never "could not be opened" (exit 3, which says
// the files are missing, locked or not readable).  The catalogue is left
// as it was.
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "drcat_fixture.h"
#include "support/child_process.h"

namespace drcat::testing {
namespace {

constexpr uint32_t kChunks = 60'000;  // a chunk map data file of several MiB

size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// kChunks chunk map records added to the catalogue at `base`.
void AddChunks(const std::string& base) {
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.OpenDb(base));
  for (uint32_t i = 0; i < kChunks; ++i) {
    AFileChunkMapRec c = ChunkRecord(1000 + i / 16, 1, 100 + i, i % 16);
    ASSERT_EQ(db.AddChunkMapRecord(&c), 0);
  }
  db.Done();
}

struct LimitCase {
  const char* command;
  bool read_only;
};

class MemoryLimitTest : public CatalogueTest, public ::testing::WithParamInterface<LimitCase> {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    AddChunks(base_);
  }
};

TEST_P(MemoryLimitTest, AnOpenThatRunsOutOfMemoryIsExit4AndLeavesTheCatalogue) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not run under an address-space limit";
#endif
  const std::string command = GetParam().command;
  const auto before = Snapshot();
  const isam::testing::ChildOutcome child = isam::testing::RunInChild(60, [&] {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = MappedBytes() + (size_t{1} << 20);
    ::setrlimit(RLIMIT_AS, &limit);
    const RunResult r = Drcat({command, base_});
    const bool reported = r.err.find("out of memory") != std::string::npos;
    if (!reported) std::fprintf(stderr, "%s", r.err.c_str());
    return reported ? r.code : 100;
  });
  ASSERT_FALSE(child.signaled) << "signal " << child.signal;
  EXPECT_EQ(child.exit_code, kExitFailed) << "100: no message that memory ran out";
  // The tear-down verifies the catalogue; a read-only command also leaves
  // every file as it was.
  if (GetParam().read_only) {
    EXPECT_EQ(Snapshot(), before);
  }
}

// Memory that runs out later, at any point of a check or a repair: the
// command fails (exit 4) or completes, never reports damage it did not find
// (exit 1), and leaves a catalogue that checks out with its indexes as
// clean as it found them, so the next open rebuilds nothing.
TEST_F(CatalogueTest, MemoryRunningOutAnywhereInACheckOrRepairFindsNoDamageAndLeavesIndexesClean) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not run under an address-space limit";
#endif
  AddChunks(base_);
  const auto before = Snapshot();
  for (const char* command : {"verify", "repair"}) {
    int completed = 0;
    for (size_t extra_mib = 1; extra_mib <= 48 && completed < 2; extra_mib += 3) {
      SCOPED_TRACE(std::string(command) + " with " + std::to_string(extra_mib) + " MiB to spare");
      const isam::testing::ChildOutcome child = isam::testing::RunInChild(60, [&] {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = MappedBytes() + (extra_mib << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        const RunResult r = Drcat({command, base_, "--quiet"});
        if (r.code == kExitNegative) std::fprintf(stderr, "%s%s", r.out.c_str(), r.err.c_str());
        return r.code;
      });
      ASSERT_FALSE(child.signaled) << "signal " << child.signal;
      ASSERT_TRUE(child.exit_code == kExitOk || child.exit_code == kExitFailed)
          << "exit " << child.exit_code;
      if (child.exit_code == kExitOk) ++completed;
      // Nothing a check reads changed; a repair may only have rewritten a
      // clean index as clean.
      const RunResult info = Drcat({"info", base_});
      EXPECT_EQ(info.out.find("recovered"), std::string::npos) << info.out;
      if (std::string(command) == "verify") {
        EXPECT_EQ(Snapshot(), before);
      }
    }
    EXPECT_GT(completed, 0) << command << " never completed under the largest limit";
  }
}

const LimitCase kLimitCases[] = {
    {"verify", true}, {"info", true}, {"dump", true}, {"repair", false}, {"compact", false},
};

INSTANTIATE_TEST_SUITE_P(Commands, MemoryLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& c) {
                           return std::string(c.param.command);
                         });

}  // namespace
}  // namespace drcat::testing
