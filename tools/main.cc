#include <unistd.h>

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "drcat.h"
#include "fd_output.h"

int main(int argc, char** argv) {
  // Standard output through a buffer that keeps the reason of a failed
  // write, so Run() can report it.
  drcat::FdOutputBuffer stdout_buffer(STDOUT_FILENO);
  std::ostream out(&stdout_buffer);
  return drcat::Run(std::vector<std::string>(argv + 1, argv + argc), out, std::cerr);
}
