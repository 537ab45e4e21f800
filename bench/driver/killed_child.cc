/*
 * Runs work in a forked child that reports completion with one byte through a pipe, then sleeps
 * until SIGKILL ends it without any cleanup.
 */
#include "driver/killed_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "backends/backend.h"

namespace drbench {

void RunKilledChild(const char* what, const std::function<void()>& work) {
  int ready[2];
  if (pipe(ready) != 0) throw BackendError("pipe");
  const pid_t child = fork();
  if (child < 0) throw BackendError("fork");
  if (child == 0) {
    close(ready[0]);
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", what, e.what());
      _exit(1);
    }
    const char c = 'k';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // Unless the parent drops its own write end, a child that exits without writing would leave the
  // read below blocked instead of returning 0.
  close(ready[1]);
  char c = 0;
  const bool acknowledged = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!acknowledged) throw BackendError(std::string(what) + " failed before the kill");
}

}  // namespace drbench
