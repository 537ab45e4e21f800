// drcat started with a standard stream closed: the number of the closed
// stream must not go to a table file (a report written into the chunk
// map's data file, a load reading the catalogue as its input).  Each
// command runs once with all three streams and once with each one closed,
// with the same exit status and, where the stream was open, the same
// output.  A read-only command leaves the files byte for byte as they
// were; after a writing one the catalogue verifies and holds the records
// it holds after the run with all streams (its headers' times and counters
// differ from run to run).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

struct Outcome {
  int code = -1;
  std::string out, err;
  std::map<std::string, std::string> files;
  std::string records;  // dump --json afterwards
  int verify = -1;
};

class ClosedStreamsTest : public CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    for (const char* ext : kExtensions)
      std::filesystem::copy_file(File(ext), dir_.File("orig") + ext);
    ASSERT_TRUE(std::ofstream(dir_.File("empty")).good());
  }

  // Runs the built drcat on a fresh copy of the catalogue, its standard
  // input an empty file and its output and error captured, with
  // descriptor `closed` (-1: none) closed.
  Outcome RunWith(const std::vector<std::string>& args, int closed) {
    Outcome r;
    for (const char* ext : kExtensions) {
      std::filesystem::copy_file(dir_.File("orig") + ext, File(ext),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    const std::string out_path = dir_.File("out"), err_path = dir_.File("err");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open(dir_.File("empty").c_str(), O_RDONLY);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::dup2(err, 2) < 0)
        _exit(126);
      ::close(in);
      ::close(out);
      ::close(err);
      if (closed >= 0) ::close(closed);
      ExecDrcat(WithBase(args, base_));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return r;
    r.code = WEXITSTATUS(status);
    r.out = ContentsKeepingAccessTime(out_path);
    r.err = ContentsKeepingAccessTime(err_path);
    for (const char* ext : kExtensions) r.files[ext] = ContentsKeepingAccessTime(File(ext));
    r.records = Drcat({"dump", base_, "--json"}).out;
    r.verify = Drcat({"verify", base_}).code;
    return r;
  }
};

// The chunk map's data file is the first file a command opens, so it is
// the one a closed stream's number would go to.
struct Command {
  std::vector<std::string> args;
  bool writes;
};
const std::vector<Command> kCommands = {
    {{"repair", "BASE"}, true},  // prints a report
    {{"load", "BASE", "-"}, true},       {{"info", "BASE"}, false},
    {{"dump", "BASE", "--json"}, false}, {{"verify", "BASE"}, false},
};

TEST_F(ClosedStreamsTest, EachClosedStreamLeavesTheCommandAndItsFilesAsWithItOpen) {
  std::map<std::string, std::string> original;
  for (const char* ext : kExtensions) original[ext] = ContentsKeepingAccessTime(File(ext));
  for (const auto& [args, writes] : kCommands) {
    SCOPED_TRACE(Joined(args));
    const Outcome open = RunWith(args, -1);
    ASSERT_EQ(open.code, kExitOk) << open.err;
    ASSERT_FALSE(open.out.empty());
    ASSERT_EQ(open.verify, kExitOk);
    for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      SCOPED_TRACE("closed descriptor " + std::to_string(closed));
      const Outcome r = RunWith(args, closed);
      EXPECT_EQ(r.code, open.code) << r.err;
      if (closed != STDOUT_FILENO) {
        EXPECT_EQ(r.out, open.out);
      }
      if (closed != STDERR_FILENO) {
        EXPECT_EQ(r.err, open.err);
      }
      EXPECT_EQ(r.verify, kExitOk);
      EXPECT_EQ(r.records, open.records);
      if (!writes) {
        EXPECT_TRUE(r.files == original) << "a read-only command changed the files";
      }
    }
  }
}

}  // namespace
}  // namespace drcat::testing
