#include <iostream>
#include <string>
#include <vector>

#include "drcat.h"

int main(int argc, char** argv) {
  return drcat::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
