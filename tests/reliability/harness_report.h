// Counts and figures of the reliability harnesses.
//
// Every harness runs a reduced count by default (for CI) and the count in
// its environment variable when set (scripts/reliability --full sets
// them).  At the end it prints one line
//   RELIABILITY <harness> name=value name=value ...
// which scripts/reliability collects into its summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace reliability {

inline uint64_t CountFromEnv(const char* name, uint64_t reduced) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return reduced;
  return std::strtoull(v, nullptr, 10);
}

inline void ReportFigures(const std::string& harness,
                          const std::vector<std::pair<std::string, uint64_t>>& figures) {
  std::string line = "RELIABILITY " + harness;
  for (auto& [name, value] : figures) line += " " + name + "=" + std::to_string(value);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace reliability
