// Exit statuses of drcat, the same for every subcommand (docs/cli.md lists
// them for users).  A number never changes once released.
#pragma once

namespace drcat {

enum ExitCode : int {
  kExitOk = 0,          // done; for verify: no findings; for questions: yes / found
  kExitNegative = 1,    // verify or repair left findings; a query found nothing
                        // or answered no
  kExitUsage = 2,       // the command line could not be parsed
  kExitOpenFailed = 3,  // the catalogue (or one of its tables) could not be opened
  kExitFailed = 4,      // an engine or library call failed during the command
};

}  // namespace drcat
