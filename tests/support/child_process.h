// Runs a piece of a test in a forked child under an alarm, so that a call
// that blocks (an open of a FIFO, say) fails the test instead of hanging
// the suite.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace isam::testing {

struct ChildOutcome {
  bool signaled = false;  // killed, SIGALRM for the alarm
  int signal = 0;
  int exit_code = -1;
};

// Forks; the child runs `body`, whose result is its exit code, and is
// ended by SIGALRM after `alarm_seconds`.  Waits for it.
inline ChildOutcome RunInChild(unsigned alarm_seconds, const std::function<int()>& body) {
  ChildOutcome out;
  const pid_t pid = ::fork();
  if (pid == -1) return out;
  if (pid == 0) {
    ::alarm(alarm_seconds);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return out;
  out.signaled = WIFSIGNALED(status);
  if (out.signaled) out.signal = WTERMSIG(status);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

}  // namespace isam::testing
