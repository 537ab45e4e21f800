// A main() for a libFuzzer target built without libFuzzer: it hands every
// regular file of the directories it is given, in name order, to
// LLVMFuzzerTestOneInput once, so that the corpus, the crash inputs kept as
// regressions among it, runs as an ordinary test with any compiler.
//
//   <target>_replay <dir>...
//
// Prints each input's path before running it, so a crash or a trap names
// the input that caused it.  Exit status 0 when every input ran, 1 when a
// directory could not be read or held no input at all.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The regular files of dir, sorted; false when dir cannot be listed.
bool Inputs(const std::string& dir, std::vector<std::string>* files) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) files->push_back(entry.path().string());
  }
  std::sort(files->begin(), files->end());
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>...\n", argv[0]);
    return 2;
  }
  size_t ran = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> files;
    if (!Inputs(argv[i], &files)) {
      std::fprintf(stderr, "%s: cannot list %s\n", argv[0], argv[i]);
      return 1;
    }
    for (const std::string& path : files) {
      std::printf("%s\n", path.c_str());
      std::fflush(stdout);
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
      if (!in.eof() && in.fail()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
        return 1;
      }
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++ran;
    }
  }
  // The targets' working directory, empty once every input has cleaned up.
  ::rmdir(fuzzing::Dir().c_str());
  std::printf("%zu inputs replayed\n", ran);
  if (ran == 0) {
    std::fprintf(stderr, "%s: no inputs\n", argv[0]);
    return 1;
  }
  return 0;
}
