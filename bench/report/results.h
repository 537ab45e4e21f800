// Results as the drbench processes wrote them (driver/sink.h), gathered
// from every file under a directory and reduced to medians.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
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
  std::map<std::string, std::vector<nlohmann::json>> meta;  // one value per run
  // The season's figures by day and name, of the last run read.
  std::map<uint64_t, std::map<std::string, double>> days;

  // The meta value of the last run read as text (a number in decimal), or
  // "" if none.
  std::string Meta(const std::string& key) const;
  // Median over runs of a numeric meta value; 0 if none.  Throws
  // ResultsError if a run gave the key a value that is not a number.
  double MedianMeta(const std::string& key) const;
  size_t runs() const;
};

using ResultSet = std::map<std::string, BackendResults>;  // by backend

// A results file that does not read as the Sink writes it: the message
// names the file and line and what is wrong there.
struct ResultsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads every *.jsonl file below dir (recursively) into one set; runs of
// the same backend and phase are gathered together.  Every line must be a
// JSON object of the Sink's form with fields of the right types (unknown
// fields are allowed); anything else throws ResultsError.
ResultSet LoadResults(const std::string& dir);

double Median(std::vector<double> v);

}  // namespace drbench::report
