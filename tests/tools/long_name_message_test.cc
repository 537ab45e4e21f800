// A catalogue named by a path the file system cannot take is reported as a
// name too long, never as a missing file or a missing catalogue, by every
// kind of command, and nothing is made.
#include <limits.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

TEST(LongNameMessageTest, CommandsSayTheNameIsTooLong) {
  isam::testing::TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < PATH_MAX) deep += "/d";
  const std::vector<std::string> bases = {dir.File(std::string(NAME_MAX - 3, 'n')), deep};
  const std::vector<std::vector<std::string>> commands = {
      {"info", "BASE"},
      {"query", "BASE", "jobs"},
      {"dump", "BASE"},
      {"verify", "BASE"},
      {"repair", "BASE"},
      {"compact", "BASE"},
      {"load", "BASE", "/dev/null"},
  };
  for (const std::string& base : bases) {
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0] + (base == deep ? " over PATH_MAX" : " over NAME_MAX"));
      const RunResult r = Drcat(WithBase(args, base));
      EXPECT_EQ(r.code, kExitOpenFailed) << r.err;
      const std::vector<std::string> lines = Lines(r.err);
      ASSERT_FALSE(lines.empty());
      for (const std::string& line : lines) {
        EXPECT_NE(line.find(isam_status_text(ISAM_NAME_TOO_LONG)), std::string::npos) << line;
        EXPECT_NE(line.find("(status 225)"), std::string::npos) << line;
      }
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file was made";
    }
  }
}

}  // namespace
}  // namespace drcat::testing
