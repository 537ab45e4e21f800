// drcat: the command-line tool over the catalogue library and the engine.
// Run() is the whole tool minus main(), so tests can run subcommands in
// process and read what they print.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace drcat {

// Parses `args` (without the program name), runs the subcommand and returns
// its exit status (exit_codes.h).  Results go to `out`, diagnostics to
// `err`; --help goes to `out` with status 0, a parse error to `err` with
// status 2.  `out` is flushed before it returns; a failed write or flush
// of it is reported on `err` and makes the status 4 (output_failure.h).
// An allocation that fails during a command ends it with "drcat: out of
// memory" and status 4, after it closed the tables it opened.
// The engine is stopped again when it returns.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace drcat
