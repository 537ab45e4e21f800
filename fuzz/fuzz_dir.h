// The fuzz targets keep their files in a directory of their own on tmpfs
// (/dev/shm, or $TMPDIR when there is none), one per process, so that the
// engine's real file code runs and syncs cost nothing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "api/engine.h"

namespace fuzzing {

inline const std::string& Dir() {
  static const std::string dir = [] {
    struct stat st;
    std::string root = stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp";
    std::string d = root + "/isam_fuzz_" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A page cache of a few pages: the inputs are small, and a small cache
// makes the engine evict and read back pages.
inline void SmallCache() { isam::Engine::Get().TEST_options().index.cache_bytes = 16 * 4096; }

inline void Remove(const std::string& path) { std::remove(path.c_str()); }

}  // namespace fuzzing
