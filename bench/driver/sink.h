// Sink: where a benchmark process writes what it measured, one
// tab-separated line per fact, read back by the report writer:
//   result <backend> <phase> <ops> <seconds> <note>
//   meta   <backend> <key> <value>
// Tabs and newlines in free text are replaced by blanks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace drbench {

class Sink {
 public:
  Sink(FILE* out, std::string backend) : out_(out), backend_(std::move(backend)) {}

  void Result(const std::string& phase, uint64_t ops, double seconds,
              const std::string& note = {}) {
    std::fprintf(out_, "result\t%s\t%s\t%llu\t%.9f\t%s\n", backend_.c_str(), phase.c_str(),
                 static_cast<unsigned long long>(ops), seconds, Clean(note).c_str());
    std::fflush(out_);
  }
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
};

}  // namespace drbench
