// A FIFO or a directory under one of the catalogue's file names: info,
// verify, dump and query each end at once, exit with "cannot be opened"
// and name the file and what it is.  Every command runs in a child process
// under an alarm, so a command that blocks on the FIFO fails the test
// instead of hanging the suite.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "drcat_fixture.h"
#include "support/child_process.h"

namespace drcat::testing {
namespace {

struct Case {
  const char* name;
  bool fifo;        // else a directory
  const char* ext;  // the file it replaces
  const char* what;
};

const Case kCases[] = {
    {"fifo_at_chunk_map_data", true, ".dat", "is a FIFO"},
    {"fifo_at_metadata_index", true, ".mdx", "is a FIFO"},
    {"directory_at_oml_data", false, ".odb", "is a directory"},
    {"directory_at_chunk_info_index", false, ".cdx", "is a directory"},
};

const std::vector<std::vector<std::string>> kCommands = {
    {"info"},
    {"verify"},
    {"dump"},
    {"query", "afile", "--id", "1"},
};

class NonRegularFileTest : public CatalogueTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NonRegularFileTest, ReadOnlyCommandsEndAtOnceNamingTheFile) {
  const Case& c = GetParam();
  const std::string path = File(c.ext);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  verify_at_end_ = false;  // one of the files is replaced by a non-regular one
  ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0666) : ::mkdir(path.c_str(), 0777), 0);
  for (const auto& command : kCommands) {
    std::vector<std::string> args = command;
    args.insert(args.begin() + 1, base_);
    SCOPED_TRACE(args[0]);
    const isam::testing::ChildOutcome child = isam::testing::RunInChild(20, [&] {
      const RunResult r = Drcat(args);
      const bool named = r.err.find(path + " " + c.what) != std::string::npos;
      if (r.code != kExitOpenFailed || !named)
        std::fprintf(stderr, "exit %d, stderr:\n%s", r.code, r.err.c_str());
      return r.code == kExitOpenFailed && named ? 0 : 1;
    });
    ASSERT_FALSE(child.signaled) << "the command blocked (signal " << child.signal << ")";
    EXPECT_EQ(child.exit_code, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, NonRegularFileTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace drcat::testing
