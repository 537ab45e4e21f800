// drbench's command line:
//
//   drbench --backend NAME --dir DIR [--size N] [--seed S] [--phases all|chunkmap]
//           [--load clustered|spread] [--out FILE]
//                                       --load: the order of the chunk map adds
//                                       (workload/workload.h), clustered by default
//   drbench --backend NAME --dir DIR [--size N] [--load L] --phases bulk-recover [--out FILE]
//                                       the open after a kill right after a bulk
//                                       load and after 3 s idle (driver/phases.h)
//   drbench --backend NAME --dir DIR --phases season [--days D] [--afiles-per-day A]
//           [--retention R] [--compact-every C] [--seed S] [--out FILE]
//                                       the season (driver/season.h); D, A, R >= 1,
//                                       A <= 100,000, C 0 for no compaction
//   drbench --backend NAME --settings   the backend's durability and cache settings
//   drbench --list                      names of the backends built in, and "floor"
//
// N, S, D, A, R and C are decimal digits only (the tool's numeric options: no sign, no
// blank, no base prefix, within 64 bits); any other value is a usage error
// naming the option, never a silent 0.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/phases.h"
#include "workload/season.h"
#include "workload/workload.h"

namespace drbench {

struct Options {
  std::string backend, dir, out;
  WorkloadConfig workload;
  SeasonConfig season;
  PhaseSet phases = PhaseSet::kAll;
  bool list = false;
  bool settings = false;
};

// Parses `args` (the arguments after the program's name) into *options.
// Returns nullopt when the program is to go on with *options; otherwise the
// exit status, after writing the help text to `out` (0) or the usage error
// to `err` (2).
std::optional<int> ParseOptions(const std::vector<std::string>& args, Options* options,
                                std::ostream& out, std::ostream& err);

}  // namespace drbench
