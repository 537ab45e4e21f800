// A library to preload (LD_PRELOAD) into a child that stands for a host
// killed part-way through its file work: once the child has called
// kill_at_call_arm(), the $KILL_AT_CALL-th call that opens, writes, syncs,
// sizes, renames or removes a file ends the process with _exit(99) instead
// of being made, as a kill at that moment would.  Every other call goes
// to the C library.  Built for the tests only, never installed.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

// False while the library loads, so calls made before kill_at_call_arm() neither advance the count
// nor end the process.
std::atomic<bool> g_armed{false};
// One count for the whole process, shared by all wrappers and threads; it advances only while
// armed and with KILL_AT_CALL set.
std::atomic<long> g_calls{0};

// Runs at the head of every wrapper, before the real call, so the fatal call has no effect on the
// files. With KILL_AT_CALL=3 the first two counted calls go through and the third is never made.
void Count() {
  if (!g_armed.load()) return;
  const char* at = getenv("KILL_AT_CALL");
  // The increment and its result are one atomic step, so two threads never draw the same number.
  // The first call draws 1, which is why 0, or text that atol reads as 0, never matches. _exit
  // skips destructors, atexit handlers and the flushing of stdio buffers, so nothing gets tidied
  // up on the way out.
  if (at != nullptr && ++g_calls == atol(at)) _exit(99);
}

// Finds the definition of name that follows this library in the search order. A plain lookup could
// return the wrapper itself, which would then call itself without end.
template <typename Fn>
Fn Next(const char* name) {
  // Each wrapper keeps the result in a static local set on its first call, so the lookup is done
  // once per name, and a function that the C library lacks matters only if the child calls it.
  void* fn = dlsym(RTLD_NEXT, name);
  Fn out;
  static_assert(sizeof out == sizeof fn);
  // dlsym returns an object pointer, whose cast to a function pointer C++ supports only
  // conditionally; copying the bytes avoids the cast, and the assertion above guarantees equal
  // sizes.
  memcpy(&out, &fn, sizeof out);
  return out;
}

}  // namespace

// NOLINTBEGIN: the C library's own signatures.
#define KILL_AT_CALL_WRAP(ret, name, params, args)                    \
  extern "C" __attribute__((visibility("default"))) ret name params { \
    Count();                                                          \
    static const auto next = Next<ret(*) params>(#name);              \
    return next args;                                                 \
  }

// The C linkage keeps the name unmangled, so the child can find it with dlsym, and the default
// visibility exports it even from a build that hides symbols. The child calls it after Init(),
// just before the create.
extern "C" __attribute__((visibility("default"))) void kill_at_call_arm(void) { g_armed = true; }

// Names with and without the 64 suffix are both wrapped, since large-file settings decide which
// one a program is linked to. Calls that are not wrapped, such as read, close and mmap, are
// neither counted nor stopped, so a KILL_AT_CALL number refers only to the functions listed from
// here on.
KILL_AT_CALL_WRAP(ssize_t, pwrite, (int fd, const void* buf, size_t n, off_t at), (fd, buf, n, at))
KILL_AT_CALL_WRAP(ssize_t, pwrite64, (int fd, const void* buf, size_t n, off_t at),
                  (fd, buf, n, at))
KILL_AT_CALL_WRAP(ssize_t, pwritev, (int fd, const struct iovec* v, int n, off_t at),
                  (fd, v, n, at))
KILL_AT_CALL_WRAP(ssize_t, pwritev2, (int fd, const struct iovec* v, int n, off_t at, int f),
                  (fd, v, n, at, f))
KILL_AT_CALL_WRAP(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
KILL_AT_CALL_WRAP(int, fdatasync, (int fd), (fd))
KILL_AT_CALL_WRAP(int, fsync, (int fd), (fd))
KILL_AT_CALL_WRAP(int, ftruncate, (int fd, off_t n), (fd, n))
KILL_AT_CALL_WRAP(int, ftruncate64, (int fd, off_t n), (fd, n))
KILL_AT_CALL_WRAP(int, fallocate, (int fd, int mode, off_t at, off_t n), (fd, mode, at, n))
KILL_AT_CALL_WRAP(int, fallocate64, (int fd, int mode, off_t at, off_t n), (fd, mode, at, n))
KILL_AT_CALL_WRAP(int, rename, (const char* from, const char* to), (from, to))
KILL_AT_CALL_WRAP(int, renameat, (int a, const char* from, int b, const char* to), (a, from, b, to))
KILL_AT_CALL_WRAP(int, renameat2, (int a, const char* from, int b, const char* to, unsigned f),
                  (a, from, b, to, f))
KILL_AT_CALL_WRAP(int, unlink, (const char* path), (path))
KILL_AT_CALL_WRAP(int, unlinkat, (int dir, const char* path, int f), (dir, path, f))

#define KILL_AT_CALL_OPEN(name)                                                                  \
  extern "C" __attribute__((visibility("default"))) int name(const char* path, int flags, ...) { \
    Count();                                                                                     \
    static const auto next = Next<int (*)(const char*, int, ...)>(#name);                        \
    va_list ap;                                                                                  \
    va_start(ap, flags);                                                                         \
    const mode_t mode = va_arg(ap, mode_t);                                                      \
    va_end(ap);                                                                                  \
    return next(path, flags, mode);                                                              \
  }
#define KILL_AT_CALL_OPENAT(name)                                                                  \
  extern "C" __attribute__((visibility("default"))) int name(int dir, const char* path, int flags, \
                                                             ...) {                                \
    Count();                                                                                       \
    static const auto next = Next<int (*)(int, const char*, int, ...)>(#name);                     \
    va_list ap;                                                                                    \
    va_start(ap, flags);                                                                           \
    const mode_t mode = va_arg(ap, mode_t);                                                        \
    va_end(ap);                                                                                    \
    return next(dir, path, flags, mode);                                                           \
  }
KILL_AT_CALL_OPEN(open)
KILL_AT_CALL_OPEN(open64)
KILL_AT_CALL_OPENAT(openat)
KILL_AT_CALL_OPENAT(openat64)
// NOLINTEND
