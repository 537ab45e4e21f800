// The sanitizer runtime a test binary runs with, for tests that start a
// child with a preloaded library: the library must come after the runtime
// in LD_PRELOAD, or the child's runtime refuses to start.
#pragma once

#include <fstream>
#include <string>

namespace isam::testing {

// The path of the AddressSanitizer runtime this process has mapped, or ""
// when it runs without one.
inline std::string SanitizerRuntime() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find('/');
    if (at != std::string::npos && line.find("libasan.so", at) != std::string::npos)
      return line.substr(at);
  }
  return {};
}

}  // namespace isam::testing
