#include <unistd.h>

#include <iostream>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "drcat.h"
#include "exit_codes.h"
#include "fd_output.h"
#include "standard_streams.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed stream's number must not go to a
  // table file.
  if (!drcat::OpenClosedStandardStreams()) return drcat::kExitFailed;
  // Standard output through a buffer that keeps the reason of a failed
  // write, so Run() can report it.
  drcat::FdOutputBuffer stdout_buffer(STDOUT_FILENO);
  std::ostream out(&stdout_buffer);
  try {
    return drcat::Run(std::vector<std::string>(argv + 1, argv + argc), out, std::cerr);
  } catch (const std::bad_alloc&) {
    // Before Run() could take it over: nothing is open yet.
    std::cerr << "drcat: out of memory\n";
    return drcat::kExitFailed;
  }
}
