// The numeric options: decimal digits only, in the range of the option's
// type, a usage error naming the option otherwise; and the values that
// pass reach the catalogue as the decimal numbers they spell.
#include "numeric_option.h"

#include <limits>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

struct ValueCase {
  const char* text;
  bool good32;
  bool good64;
  uint64_t value;  // when good
};

const ValueCase kValues[] = {
    {"0", true, true, 0},
    {"3", true, true, 3},
    {"007", true, true, 7},  // leading zeros: still decimal, not octal
    {"010", true, true, 10},
    {"4294967295", true, true, kMax32},
    {"4294967296", false, true, kMax32 + 1},
    {"18446744073709551615", false, true, kMax64},
    {"18446744073709551616", false, false, 0},
    {"99999999999999999999", false, false, 0},
    {"-1", false, false, 0},
    {"-4294967296", false, false, 0},
    {"+3", false, false, 0},
    {"0x10", false, false, 0},
    {"0o7", false, false, 0},
    {"1e3", false, false, 0},
    {" 3", false, false, 0},
    {"3 ", false, false, 0},
    {"3\n", false, false, 0},
    {"", false, false, 0},
    {"٣", false, false, 0},  // a digit, but not an ASCII one
};

TEST(NumericOptionTest, ParseDecimalAcceptsDecimalDigitsInRangeOnly) {
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    for (const uint64_t max : {kMax32, kMax64}) {
      std::string why;
      const auto value = ParseDecimal(c.text, max, &why);
      const bool good = max == kMax32 ? c.good32 : c.good64;
      ASSERT_EQ(value.has_value(), good) << why;
      if (good) {
        EXPECT_EQ(*value, c.value);
      } else {
        EXPECT_FALSE(why.empty());
      }
    }
  }
}

// Through the command line, for a 32-bit option (afile --id), a 64-bit one
// (afiles --job) and a repeatable one (jobs --app-type): a bad value is a
// usage error before any file is opened, and its message names the option.
TEST(NumericOptionTest, EveryNumericOptionRefusesABadValue) {
  const std::vector<std::vector<std::string>> options = {
      {"afile", "--id"},         {"afiles", "--job"},    {"afiles", "--app-type"},
      {"afile", "--job"},        {"jobs", "--app-type"}, {"chunks", "--afile"},
      {"catalogued", "--afile"}, {"display", "--afile"},
  };
  for (const auto& option : options) {
    const bool wide = option[1] == "--job";
    for (const ValueCase& c : kValues) {
      if (wide ? c.good64 : c.good32) continue;
      std::vector<std::string> args = {"query", "/nonexistent/cat", option[0], option[1], c.text};
      if (option[0] == "afile" && option[1] == "--job") args.insert(args.end(), {"--name", "a"});
      if (option[0] == "jobs") args.insert(args.end() - 2, {"--app-type", "3"});
      SCOPED_TRACE(option[0] + " " + option[1] + " '" + c.text + "'");
      const RunResult r = Drcat(args);
      EXPECT_EQ(r.code, kExitUsage);
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_EQ(r.err.rfind("drcat: " + option[1] + ": ", 0), 0u) << r.err;
    }
  }
}

using NumericQueryTest = CatalogueTest;

TEST_F(NumericQueryTest, GoodValuesAreReadAsDecimal) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case kCases[] = {
      {{"afiles", "--job", "4294967296"}, kExitOk, "3\n"},
      {{"afiles", "--job", "4294967295"}, kExitOk, "256\n"},
      {{"afiles", "--job", "0005"}, kExitOk, "1\n2\n"},
      {{"afiles", "--job", "18446744073709551615"}, kExitOk, ""},
      {{"afiles", "--app-type", "07"}, kExitOk, "3\n256\n"},
      {{"afile", "--id", "0256", "--json"}, kExitOk, "\"afileId\":256"},
      {{"afile", "--id", "4294967295"}, kExitNegative, ""},
      {{"jobs", "--app-type", "03", "--app-type", "7"}, kExitOk, "5\n4294967295\n4294967296\n"},
      {{"catalogued", "--afile", "01"}, kExitOk, "yes\n"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"query", base_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const RunResult r = Drcat(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.out.find('"') != std::string::npos) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

}  // namespace
}  // namespace drcat::testing
