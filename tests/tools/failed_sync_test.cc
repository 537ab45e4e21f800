// The writing commands run as the real binary with a preloaded library
// (fail_sync_preload.cc) that fails the syncs of one of the catalogue's
// files with EIO: every sync of that file that the command makes, failed
// in turn (its close's included), makes it exit 4 naming the file and the
// cause, and leaves a catalogue that verifies; with no sync failing it
// exits 0.  Each run of the binary costs most of a second of start-up
// under AddressSanitizer, so the runs are kept to the files that differ.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "drcat_fixture.h"
#include "support/sanitizer_runtime.h"

extern char** environ;

namespace drcat::testing {
namespace {

using isam::testing::SanitizerRuntime;

struct Outcome {
  int code = -1;  // the exit status; -1 when it did not exit
  std::string err;
};

// Runs the binary with its standard output on /dev/null, the preloaded
// library failing the syncs of files ending in `suffix` from the `from`-th
// on; an empty suffix runs it without the library.
Outcome RunFailingSyncs(const std::vector<std::string>& args, const std::string& suffix, int from) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("LD_PRELOAD=", 0) != 0 && var.rfind("DRCAT_TEST_FAIL_SYNC", 0) != 0)
      env.push_back(var);
  }
  if (!suffix.empty()) {
    const std::string runtime = SanitizerRuntime();
    env.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + " ") + FAIL_SYNC_PRELOAD);
    env.push_back("DRCAT_TEST_FAIL_SYNC=" + suffix);
    env.push_back("DRCAT_TEST_FAIL_SYNC_FROM=" + std::to_string(from));
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = {DRCAT_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  Outcome outcome;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return outcome;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(pipe_fds[1], STDERR_FILENO) < 0)
      _exit(127);
    ::execve(DRCAT_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) outcome.err.append(chunk, n);
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    outcome.code = WEXITSTATUS(status);
  return outcome;
}

class FailedSyncTest : public CatalogueTest {};

TEST_F(FailedSyncTest, EveryFailedSyncOfAWritingCommandExitsFour) {
  struct Case {
    std::string command;
    std::string suffix;  // of the file whose syncs fail
  };
  // Both files of the table the commands take first and of the one they
  // take last (the tables between go through the same calls).
  const std::vector<std::string> files = {kExtensions[0], kExtensions[1],
                                          kExtensions[kExtensions.size() - 2],
                                          kExtensions[kExtensions.size() - 1]};
  std::vector<Case> cases;
  int n = 0;
  for (const char* command : {"repair", "compact"}) {
    MakeCatalogue("plain" + std::to_string(n++));
    const Outcome plain = RunFailingSyncs({command, base_}, "", 0);
    ASSERT_EQ(plain.code, kExitOk) << command << ": " << plain.err;
    EXPECT_EQ(plain.err, "");
    for (const std::string& file : files) cases.push_back({command, file});
  }
  // Compaction's new data files, before they take the old ones' names.
  cases.push_back({"compact", ".compact"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " with the syncs of *" + c.suffix + " failing");
    // The n-th sync of the file and every later one fail, in a fresh
    // catalogue each time, until n passes the last sync the command makes.
    int from = 1;
    for (;; ++from) {
      SCOPED_TRACE("from sync " + std::to_string(from));
      ASSERT_LE(from, 20) << "the command never stops syncing the file";
      MakeCatalogue("cat" + std::to_string(n++));
      const Outcome failed = RunFailingSyncs({c.command, base_}, c.suffix, from);
      if (failed.code == kExitOk && from > 1) {
        EXPECT_EQ(failed.err, "");
        break;
      }
      EXPECT_EQ(failed.code, kExitFailed) << failed.err;
      EXPECT_NE(failed.err.find(c.suffix + ": Input/output error"), std::string::npos)
          << failed.err;
      EXPECT_NE(failed.err.find(dir_.path()), std::string::npos)
          << "names the file: " << failed.err;
      // Nothing acknowledged was lost: the catalogue reopens and verifies.
      const RunResult verified = Drcat({"verify", base_});
      EXPECT_EQ(verified.code, kExitOk) << verified.out << verified.err;
    }
  }
}

}  // namespace
}  // namespace drcat::testing
