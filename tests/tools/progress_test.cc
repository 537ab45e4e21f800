// The progress line of long commands: what it says, how often it is
// drawn, and that it appears on a terminal only, never in a pipe or a
// file and never with --quiet.
#include "progress.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

TEST(ProgressLineTest, SaysHowFarHowFastAndHowLong) {
  struct Case {
    uint64_t done, total, elapsed_ms;
    const char* line;
  } const cases[] = {
      {420'000, 1'000'000, 2'000,
       "drcat: dump chunkmap  42% 420.0k records, 210.0k records/s, 0:02 left"},
      {1'000'000, 1'000'000, 4'000, "drcat: dump chunkmap 100% 1.0M records, 250.0k records/s"},
      // More done than the count said at the start: never past 100%.
      {1'200, 1'000, 1'000, "drcat: dump chunkmap 100% 1200 records, 1200 records/s"},
      {0, 1'000, 0, "drcat: dump chunkmap   0% 0 records"},
      // An unknown total: count and rate only.
      {5'000, 0, 1'000, "drcat: dump chunkmap 5000 records, 5000 records/s"},
      {3, 10'000'000'000, 1'000,
       "drcat: dump chunkmap   0% 3 records, 3 records/s, 925925:55:32 left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Progress::Line("dump chunkmap", "records", c.done, c.total, c.elapsed_ms), c.line);
  }
}

TEST(ProgressLineTest, RedrawsAtMostEveryTenthOfASecondAndClearsAtTheEnd) {
  uint64_t now = 1'000;
  std::ostringstream err;
  {
    Progress p(err, true, "load", "bytes", 100, [&] { return now; });
    for (int i = 0; i < 50; ++i) p.Advance();
    EXPECT_EQ(err.str(), "");  // no time has passed
    now += 150;
    p.Advance();
    EXPECT_EQ(err.str(), "\rdrcat: load  51% 51 bytes, 340 bytes/s, 0:00 left\x1b[K");
    now += 50;
    p.Advance();  // too soon for another line
    EXPECT_EQ(err.str().find('\r', 1), std::string::npos);
  }
  // Finished: the line is erased, the cursor back at its start.
  EXPECT_EQ(err.str().substr(err.str().size() - 4), "\r\x1b[K");

  std::ostringstream off;
  {
    Progress p(off, false, "load", "bytes", 100, [&] { return now += 1'000; });
    for (int i = 0; i < 100; ++i) p.Advance();
  }
  EXPECT_EQ(off.str(), "");
}

class ProgressTerminalTest : public CatalogueTest {
 protected:
  // Runs the binary with standard error on a pseudo-terminal (or on a pipe
  // when `terminal` is false) and standard output on /dev/null; returns
  // what reached standard error.
  static std::string StandardErrorOf(const std::vector<std::string>& args, bool terminal) {
    int reader = -1, writer = -1;
    if (terminal) {
      EXPECT_EQ(::openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
    } else {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      reader = fds[0];
      writer = fds[1];
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(writer, STDERR_FILENO) < 0)
        _exit(127);
      ExecDrcat(args);
    }
    ::close(writer);
    std::string got;
    char chunk[4096];
    // A pseudo-terminal's reader sees EIO once the child is gone.
    for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) got.append(chunk, n);
    ::close(reader);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    return got;
  }
};

TEST_F(ProgressTerminalTest, LongCommandsShowProgressOnATerminalOnly) {
  // Enough records for the dump to run past the first redraw.
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.OpenDb(base_));
    for (uint32_t i = 1; i <= 300'000; ++i) {
      AFileChunkMapRec c = ChunkRecord(1000 + i / 100, 1, i, i % 100 + 1);
      ASSERT_EQ(db.AddChunkMapRecord(&c), 0);
    }
    db.Done();
  }
  const std::vector<std::string> dump = {"dump", base_, "--table", "chunkmap", "--json"};
  const std::string shown = StandardErrorOf(dump, true);
  EXPECT_NE(shown.find("drcat: dump chunkmap "), std::string::npos) << shown;
  EXPECT_NE(shown.find("records/s"), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K") << "the line is cleared at the end";

  std::vector<std::string> quiet = dump;
  quiet.push_back("--quiet");
  EXPECT_EQ(StandardErrorOf(quiet, true), "");
  EXPECT_EQ(StandardErrorOf(dump, false), "");

  // The library's long calls report through the engine: the same line,
  // counted in the engine's steps, under the same rules.
  for (const char* command : {"verify", "repair", "compact"}) {
    SCOPED_TRACE(command);
    const std::vector<std::string> args = {command, base_};
    const std::string line = StandardErrorOf(args, true);
    EXPECT_NE(line.find(std::string("drcat: ") + command + " chunkmap "), std::string::npos)
        << line;
    EXPECT_NE(line.find("steps/s"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 4), "\r\x1b[K") << "the line is cleared at the end";
    EXPECT_EQ(StandardErrorOf({command, base_, "--quiet"}, true), "");
    EXPECT_EQ(StandardErrorOf(args, false), "");
  }
}

}  // namespace
}  // namespace drcat::testing
