#include "report/results.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace drbench::report {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Phase::MedianSeconds() const { return Median(seconds); }

std::string BackendResults::Meta(const std::string& key) const {
  auto it = meta.find(key);
  return it == meta.end() || it->second.empty() ? std::string() : it->second.back();
}

double BackendResults::MedianMeta(const std::string& key) const {
  auto it = meta.find(key);
  if (it == meta.end()) return 0;
  std::vector<double> v;
  for (const auto& s : it->second) v.push_back(std::stod(s));
  return Median(v);
}

size_t BackendResults::runs() const {
  auto it = meta.find("settings");
  return it == meta.end() ? 0 : it->second.size();
}

namespace {

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, '\t')) f.push_back(field);
  return f;
}

void LoadFile(const std::filesystem::path& path, ResultSet* set) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto f = Split(line);
    if (f.size() >= 6 && f[0] == "result") {
      Phase& p = (*set)[f[1]].phases[f[2]];
      p.ops = std::stoull(f[3]);
      p.seconds.push_back(std::stod(f[4]));
      p.note = f[5];
    } else if (f.size() >= 5 && f[0] == "result") {
      Phase& p = (*set)[f[1]].phases[f[2]];
      p.ops = std::stoull(f[3]);
      p.seconds.push_back(std::stod(f[4]));
    } else if (f.size() >= 3 && f[0] == "meta") {
      (*set)[f[1]].meta[f[2]].push_back(f.size() > 3 ? f[3] : "");
    }
  }
}

}  // namespace

ResultSet LoadResults(const std::string& dir) {
  ResultSet set;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(dir)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".tsv") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) LoadFile(f, &set);
  return set;
}

}  // namespace drbench::report
