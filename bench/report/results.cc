/*
 * Reads JSON Lines result files into one set keyed by backend, and reduces repeated runs to
 * medians. LoadResults finds and sorts the files, LoadFile takes them line by line, and LoadLine
 * checks a line's fields and files it under phases, meta or days by its kind. An error at any line
 * ends the whole load, with the path and line number put before its message.
 */
#include "report/results.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <type_traits>

namespace drbench::report {

// Takes a copy because it sorts. An even count gives the mean of the middle two: 1, 2, 4, 10 gives
// (2 + 4) / 2 = 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Phase::MedianSeconds() const { return Median(seconds); }

std::string BackendResults::Meta(const std::string& key) const {
  auto it = meta.find(key);
  if (it == meta.end() || it->second.empty()) return {};
  const nlohmann::json& v = it->second.back();
  // A string is returned bare, since dump() would put JSON quotes round it.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

double BackendResults::MedianMeta(const std::string& key) const {
  auto it = meta.find(key);
  if (it == meta.end()) return 0;
  std::vector<double> v;
  for (const nlohmann::json& value : it->second) {
    if (!value.is_number()) throw ResultsError("meta " + key + " is not a number: " + value.dump());
    v.push_back(value.get<double>());
  }
  return Median(v);
}

// Counts runs by their "settings" values, so a run that wrote none is not counted.
size_t BackendResults::runs() const {
  auto it = meta.find("settings");
  return it == meta.end() ? 0 : it->second.size();
}

namespace {

// Field `name` of `line`, which must be there and of type T.
template <typename T>
T Field(const nlohmann::json& line, const char* name) {
  const auto it = line.find(name);
  if (it == line.end()) throw ResultsError(std::string("no field \"") + name + "\"");
  constexpr bool kText = std::is_same_v<T, std::string>;
  constexpr bool kCount = std::is_same_v<T, uint64_t>;
  // For uint64_t the parser must have seen an unsigned integer: 5 passes, -5 and 5.0 do not. For
  // double all three pass.
  const bool fits = kText ? it->is_string() : kCount ? it->is_number_unsigned() : it->is_number();
  if (!fits) {
    throw ResultsError(std::string("field \"") + name + "\" is not " +
                       (kText    ? "a string"
                        : kCount ? "a whole number >= 0"
                                 : "a number") +
                       ": " + it->dump());
  }
  return it->template get<T>();
}

void LoadLine(const std::string& text, ResultSet* set) {
  const nlohmann::json line = nlohmann::json::parse(text);
  if (!line.is_object()) throw ResultsError("not a JSON object");
  const auto kind = Field<std::string>(line, "kind");
  BackendResults& backend = (*set)[Field<std::string>(line, "backend")];
  if (kind == "result") {
    Phase& p = backend.phases[Field<std::string>(line, "phase")];
    // ops is overwritten while seconds collect one entry per line, so OpsPerSecond divides the
    // last ops read by the median time and relies on runs doing equal work.
    p.ops = Field<uint64_t>(line, "ops");
    p.seconds.push_back(Field<double>(line, "seconds"));
    p.note = Field<std::string>(line, "note");
  } else if (kind == "meta") {
    const auto value = line.find("value");
    if (value == line.end() || !(value->is_string() || value->is_number())) {
      throw ResultsError("field \"value\" is missing or neither a string nor a number");
    }
    backend.meta[Field<std::string>(line, "key")].push_back(*value);
  } else if (kind == "day") {
    const auto day = Field<uint64_t>(line, "day");
    const auto figures = line.find("figures");
    if (figures == line.end() || !figures->is_object()) {
      throw ResultsError("field \"figures\" is missing or not an object");
    }
    // A later line for the same day replaces figures of the same name and leaves the others.
    auto& into = backend.days[day];
    for (const auto& [name, v] : figures->items()) {
      if (!v.is_number())
        throw ResultsError("figure \"" + name + "\" is not a number: " + v.dump());
      into[name] = v.get<double>();
    }
  } else {
    throw ResultsError("unknown kind \"" + kind + "\"");
  }
}

void LoadFile(const std::filesystem::path& path, ResultSet* set) {
  std::ifstream in(path);
  if (!in) throw ResultsError(path.string() + ": cannot be read");
  std::string text;
  for (size_t number = 1; std::getline(in, text); ++number) {
    if (text.empty()) continue;
    try {
      LoadLine(text, set);
    } catch (const std::exception& e) {  // ResultsError or nlohmann::json's parse_error
      throw ResultsError(path.string() + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  // getline also stops on a read error, which would otherwise pass for the end of the file.
  if (in.bad()) throw ResultsError(path.string() + ": read failed");
}

}  // namespace

ResultSet LoadResults(const std::string& dir) {
  ResultSet set;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::exists(dir)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
    }
  }
  // Directory iteration has no fixed order; sorting makes "the last run read" the same on every
  // load.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) LoadFile(f, &set);
  return set;
}

}  // namespace drbench::report
