// Sink: where a benchmark process writes what it measured, as JSON lines
// (one object per line, written and flushed as each fact is known, so a
// run that dies still leaves what it measured), read back by the report
// writer (report/results.h):
//   {"kind":"result","backend":B,"phase":P,"ops":N,"seconds":S,"note":T}
//   {"kind":"meta","backend":B,"key":K,"value":V}   V a string or a number
//   {"kind":"day","backend":B,"day":D,"figures":{K:V,...}}   V numbers: what
//                                the season (driver/season.h) measured on day D
// It also samples the resident set at the end of every phase (and day), so the split
// of the peak into anonymous and file-backed memory can be reported.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "driver/process_stats.h"

namespace drbench {

class Sink {
 public:
  Sink(FILE* out, std::string backend) : out_(out), backend_(std::move(backend)) {}

  void Result(const std::string& phase, uint64_t ops, double seconds,
              const std::string& note = {}) {
    Write({{"kind", "result"},
           {"backend", backend_},
           {"phase", phase},
           {"ops", ops},
           {"seconds", seconds},
           {"note", note}});
    Sample();
  }
  // Largest samples taken at the ends of phases.
  const Resident& sampled_peak() const { return peak_; }
  void Meta(const std::string& key, const std::string& value) { WriteMeta(key, value); }
  void Meta(const std::string& key, uint64_t value) { WriteMeta(key, value); }
  void Day(uint32_t day, const std::map<std::string, double>& figures) {
    Write({{"kind", "day"}, {"backend", backend_}, {"day", day}, {"figures", figures}});
    Sample();
  }

 private:
  void Sample() {
    const Resident r = ResidentNow();
    peak_.anon_kib = std::max(peak_.anon_kib, r.anon_kib);
    peak_.file_kib = std::max(peak_.file_kib, r.file_kib);
  }
  void WriteMeta(const std::string& key, nlohmann::json value) {
    Write({{"kind", "meta"}, {"backend", backend_}, {"key", key}, {"value", std::move(value)}});
  }
  void Write(const nlohmann::json& line) {
    // Invalid UTF-8 (an engine's message) is replaced, not thrown over.
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
  }

  FILE* out_;
  std::string backend_;
  Resident peak_;
};

}  // namespace drbench
