// The subcommands of drcat.  Each Add*Command registers one subcommand on
// `app`: its arguments, and a callback that runs it and stores its exit
// status (exit_codes.h) in *exit_code.  `io` and `exit_code` must outlive
// the parse.  Every command opens the catalogue itself and closes it (and
// stops the engine) before it returns.
#pragma once

#include <CLI/CLI.hpp>

#include "io.h"

namespace drcat {

// What drcat does, in one line: the head of --help and the manual page's NAME.
inline constexpr const char* kToolSummary = "inspect, check and repair a restore catalogue";

// Registers every subcommand below on `app`, in the order --help lists them.
void AddCommands(CLI::App& app, const Io& io, int* exit_code);

void AddInfoCommand(CLI::App& app, const Io& io, int* exit_code);
void AddVerifyCommand(CLI::App& app, const Io& io, int* exit_code);
void AddRepairCommand(CLI::App& app, const Io& io, int* exit_code);
void AddCompactCommand(CLI::App& app, const Io& io, int* exit_code);
void AddDumpCommand(CLI::App& app, const Io& io, int* exit_code);
void AddLoadCommand(CLI::App& app, const Io& io, int* exit_code);
void AddQueryCommand(CLI::App& app, const Io& io, int* exit_code);
void AddPruneCommand(CLI::App& app, const Io& io, int* exit_code);
void AddBackupCommand(CLI::App& app, const Io& io, int* exit_code);

}  // namespace drcat
