// A library to preload (LD_PRELOAD) into the real drcat, for the tests that
// run it as a process, where the engine's fault-injecting Env cannot reach:
// fdatasync and fsync of a file whose path (as /proc/self/fd names it) ends
// with $DRCAT_TEST_FAIL_SYNC fail with EIO, doing nothing, from the
// $DRCAT_TEST_FAIL_SYNC_FROM-th call on such a file (counted over every
// matching file; 1 when unset).  Every other call goes to the C library.
// Built for the tests only, never installed.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> g_matching_calls{0};

bool PathEndsWith(int fd, const char* suffix) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path);
  if (n <= 0) return false;
  const size_t length = strlen(suffix);
  return static_cast<size_t>(n) >= length && memcmp(path + n - length, suffix, length) == 0;
}

bool ShouldFail(int fd) {
  const char* suffix = getenv("DRCAT_TEST_FAIL_SYNC");
  if (suffix == nullptr || *suffix == '\0' || !PathEndsWith(fd, suffix)) return false;
  const char* from = getenv("DRCAT_TEST_FAIL_SYNC_FROM");
  const long first = from != nullptr ? atol(from) : 1;
  return ++g_matching_calls >= first;
}

using SyncFn = int (*)(int);

SyncFn Next(const char* name) {
  void* fn = dlsym(RTLD_NEXT, name);
  SyncFn out;
  static_assert(sizeof out == sizeof fn);
  memcpy(&out, &fn, sizeof out);
  return out;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  if (ShouldFail(fd)) {
    errno = EIO;
    return -1;
  }
  static const SyncFn next = Next("fdatasync");
  return next(fd);
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  if (ShouldFail(fd)) {
    errno = EIO;
    return -1;
  }
  static const SyncFn next = Next("fsync");
  return next(fd);
}
