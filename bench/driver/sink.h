// Sink: where a benchmark process writes what it measured, one
// tab-separated line per fact, read back by the report writer:
//   result <backend> <phase> <ops> <seconds> <note>
//   meta   <backend> <key> <value>
// It also samples the resident set at the end of every phase, so the split
// of the peak into anonymous and file-backed memory can be reported.
// Tabs and newlines in free text are replaced by blanks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/process_stats.h"

namespace drbench {

class Sink {
 public:
  Sink(FILE* out, std::string backend) : out_(out), backend_(std::move(backend)) {}

  void Result(const std::string& phase, uint64_t ops, double seconds,
              const std::string& note = {}) {
    std::fprintf(out_, "result\t%s\t%s\t%llu\t%.9f\t%s\n", backend_.c_str(), phase.c_str(),
                 static_cast<unsigned long long>(ops), seconds, Clean(note).c_str());
    std::fflush(out_);
    const Resident r = ResidentNow();
    peak_.anon_kib = std::max(peak_.anon_kib, r.anon_kib);
    peak_.file_kib = std::max(peak_.file_kib, r.file_kib);
  }
  // Largest samples taken at the ends of phases.
  const Resident& sampled_peak() const { return peak_; }
  void Meta(const std::string& key, const std::string& value) {
    std::fprintf(out_, "meta\t%s\t%s\t%s\n", backend_.c_str(), key.c_str(), Clean(value).c_str());
    std::fflush(out_);
  }

 private:
  static std::string Clean(std::string s) {
    for (char& c : s) {
      if (c == '\t' || c == '\n') c = ' ';
    }
    return s;
  }

  FILE* out_;
  std::string backend_;
  Resident peak_;
};

}  // namespace drbench
