// Command lines drcat refuses before touching any file.
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

TEST(UsageTest, RefusedCommandLines) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"frobnicate", "x"},
      {"info"},                                             // no BASE
      {"query", "x"},                                       // no question
      {"query", "x", "afile"},                              // no selector
      {"query", "x", "afile", "--id", "1", "--name", "a"},  // two selectors
      {"query", "x", "afile", "--job", "1"},                // job needs a name
      {"query", "x", "afile", "--id", "minus"},             // not a number
      {"query", "x", "afiles"},
      {"query", "x", "afiles", "--app-type", "1", "--job", "2"},
      {"query", "x", "afiles", "--name-prefix", "a", "--job", "2"},
      {"query", "x", "afiles", "--name-prefix", std::string(257, 'n')},  // longer than a name
      {"load", "x"},                                                     // no input
      {"load", "x", "--table", "nope", "-"},
      {"query", "x", "chunks"},
      {"query", "x", "oml"},
      {"query", "x", "oml", "--name", std::string(33, 'n')},  // longer than the key
      {"query", "x", "afile", "--name", std::string(257, 'n')},
      {"dump", "x", "--table", "nope"},
      {"dump", "x", "--table", ""},  // not "every table"
      {"query", "x", "afile", "--id", "1", "--id", "2"},
  };
  for (const auto& args : refused) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult r = Drcat(args);
    EXPECT_EQ(r.code, kExitUsage);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(r.err.empty());
    // CLI11's own messages included, every line names the tool.
    for (const std::string& l : Lines(r.err)) EXPECT_EQ(l.rfind("drcat: ", 0), 0u) << l;
  }
}

TEST(UsageTest, HelpGoesToStdout) {
  const RunResult r = Drcat({"--help"});
  EXPECT_EQ(r.code, kExitOk);
  for (const char* cmd : {"info", "verify", "repair", "compact", "dump", "query"}) {
    EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
  }
}

}  // namespace
}  // namespace drcat::testing
