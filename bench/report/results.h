// Results as the drbench processes wrote them (driver/sink.h), gathered
// from every file under a directory and reduced to medians.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace drbench::report {

struct Phase {
  uint64_t ops = 0;
  std::vector<double> seconds;  // one per run
  std::string note;             // of the last run read

  double MedianSeconds() const;
  double OpsPerSecond() const { return ops / MedianSeconds(); }
};

struct BackendResults {
  std::map<std::string, Phase> phases;
  std::map<std::string, std::vector<std::string>> meta;  // one value per run

  // The meta value of the last run read, or "" if none.
  std::string Meta(const std::string& key) const;
  // Median over runs of a numeric meta value; 0 if none.
  double MedianMeta(const std::string& key) const;
  size_t runs() const;
};

using ResultSet = std::map<std::string, BackendResults>;  // by backend

// Reads every *.tsv file below dir (recursively) into one set; runs of the
// same backend and phase are gathered together.
ResultSet LoadResults(const std::string& dir);

double Median(std::vector<double> v);

}  // namespace drbench::report
