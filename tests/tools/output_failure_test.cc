// Output that does not reach its file is a failure: a message on standard
// error and exit 4, for every command that prints.  In process through a
// stream whose buffer fails after N bytes, and for the real binary with its
// standard output on /dev/full.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <streambuf>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

// Accepts `limit` bytes, then fails every write.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(size_t limit) : limit_(limit) {}
  const std::string& written() const { return written_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (written_.size() >= limit_) return traits_type::eof();
    written_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t limit_;
  std::string written_;
};

const char kMessage[] = "drcat: cannot write the output: ";

// "BASE" stands for the catalogue; `code` is the status when the output
// is written.
struct Command {
  std::vector<std::string> args;
  int code;
};

const std::vector<Command> kCommands = {
    {{"dump", "BASE"}, kExitOk},
    {{"dump", "BASE", "--json"}, kExitOk},
    {{"dump", "BASE", "--table", "oml"}, kExitOk},
    {{"info", "BASE"}, kExitOk},
    {{"info", "BASE", "--json"}, kExitOk},
    {{"verify", "BASE"}, kExitOk},
    {{"query", "BASE", "jobs"}, kExitOk},
    {{"query", "BASE", "afiles", "--app-type", "3"}, kExitOk},
    {{"query", "BASE", "afile", "--id", "1"}, kExitOk},
    {{"query", "BASE", "chunks", "--afile", "1", "--json"}, kExitOk},
    {{"query", "BASE", "catalogued", "--afile", "2"}, kExitNegative},  // prints "no"
    {{"--help"}, kExitOk},
};

class OutputFailureTest : public CatalogueTest {};

TEST_F(OutputFailureTest, AFailedWriteIsAnErrorOfEveryCommand) {
  for (const Command& c : kCommands) {
    const std::vector<std::string> args = WithBase(c.args, base_);
    std::ostringstream full_out, full_err;
    ASSERT_EQ(drcat::Run(args, full_out, full_err), c.code) << Joined(args) << full_err.str();
    const size_t length = full_out.str().size();
    ASSERT_GT(length, 2u) << Joined(args);
    // Nothing accepted, part of the output, all but its last byte.
    for (const size_t limit : {size_t{0}, length / 2, length - 1}) {
      SCOPED_TRACE(Joined(args) + "after " + std::to_string(limit) + " bytes");
      FailingBuffer buffer(limit);
      std::ostream out(&buffer);
      std::ostringstream err;
      EXPECT_EQ(drcat::Run(args, out, err), kExitFailed);
      EXPECT_NE(err.str().find(kMessage), std::string::npos) << err.str();
      EXPECT_EQ(buffer.written(), full_out.str().substr(0, limit));
    }
    // All of it written: the command's own status, no message.
    FailingBuffer buffer(length);
    std::ostream out(&buffer);
    std::ostringstream err;
    EXPECT_EQ(drcat::Run(args, out, err), c.code) << Joined(args);
    EXPECT_EQ(err.str().find(kMessage), std::string::npos) << err.str();
  }
}

// A failure status the command already has is kept, and the lost output is
// still reported.
TEST_F(OutputFailureTest, AWorseStatusIsKept) {
  ASSERT_EQ(::unlink(File(".odb").c_str()), 0);
  verify_at_end_ = false;  // the OML table has no data file
  FailingBuffer buffer(0);
  std::ostream out(&buffer);
  std::ostringstream err;
  EXPECT_EQ(drcat::Run({"dump", base_}, out, err), kExitOpenFailed);
  EXPECT_NE(err.str().find("cannot open table oml"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find(kMessage), std::string::npos) << err.str();
}

// Runs the binary with standard output on `out_path`; its standard error
// comes back in *err.
int RunBinary(const std::vector<std::string>& args, const char* out_path, std::string* err) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path, O_WRONLY);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(pipe_fds[1], STDERR_FILENO) < 0) {
      _exit(127);
    }
    ExecDrcat(args);
  }
  ::close(pipe_fds[1]);
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) err->append(chunk, n);
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(OutputFailureTest, TheBinaryOntoAFullDevice) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const Command& c : kCommands) {
    const std::vector<std::string> args = WithBase(c.args, base_);
    SCOPED_TRACE(Joined(args));
    std::string err;
    EXPECT_EQ(RunBinary(args, "/dev/null", &err), c.code) << err;
    EXPECT_EQ(err, "");
    err.clear();
    EXPECT_EQ(RunBinary(args, "/dev/full", &err), kExitFailed);
    EXPECT_EQ(err, std::string(kMessage) + "No space left on device\n");
  }
}

}  // namespace
}  // namespace drcat::testing
