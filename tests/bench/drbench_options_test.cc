// drbench's command line: the sizes and seeds that pick a workload are
// numbers or a usage error, never a silent 0 or a wrapped value.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"

namespace drbench {
namespace {

// Feeds argument lists to ParseOptions and checks the status, the filled options and the error
// text it gives back. Parse gathers these into one value per call, and RunArgs puts a backend and
// a directory in front of the arguments under test, so that a refusal comes from those arguments
// and not from a missing basic one. An empty status means the options were accepted, while 2 is a
// usage error whose message the tests search for the option at fault.
struct Parsed {
  std::optional<int> status;
  Options options;
  std::string out, err;
};

Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  std::ostringstream out, err;
  p.status = ParseOptions(args, &p.options, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

std::vector<std::string> RunArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--backend", "floor", "--dir", "d"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(DrbenchOptions, NumbersAreDecimalDigitsWithinRange) {
  for (const char* option :
       {"--size", "--seed", "--days", "--afiles-per-day", "--retention", "--compact-every"}) {
    // The last two are too large for 64 bits: 18446744073709551616 is 2^64, one more than the
    // largest value, and would wrap to 0.
    for (const char* bad : {"abc", "", "-1", "+5", "0x10", " 5", "5 ", "1e3", "12abc",
                            "18446744073709551616", "99999999999999999999"}) {
      const Parsed p = Parse(RunArgs({option, bad}));
      EXPECT_EQ(p.status, 2) << option << " '" << bad << "'";
      EXPECT_NE(p.err.find(option), std::string::npos) << option << " '" << bad << "': " << p.err;
    }
  }
  // Leading zeros are accepted, and so is 2^64 - 1, the value just below the first one refused
  // above.
  const Parsed p = Parse(RunArgs({"--size", "007", "--seed", "18446744073709551615"}));
  ASSERT_EQ(p.status, std::nullopt) << p.err;
  EXPECT_EQ(p.options.workload.chunk_map_records, 7u);
  EXPECT_EQ(p.options.workload.seed, 18446744073709551615u);
  // The season's numbers are 32-bit.
  for (const char* option : {"--days", "--afiles-per-day", "--retention", "--compact-every"}) {
    // 4294967296 is 2^32. It fits the 64-bit options but would become 0 if cut to 32 bits, so the
    // refusal must come before any narrowing.
    const Parsed wide = Parse(RunArgs({"--phases", "season", option, "4294967296"}));
    EXPECT_EQ(wide.status, 2) << option;
    EXPECT_NE(wide.err.find(option), std::string::npos) << option << ": " << wide.err;
  }
}

TEST(DrbenchOptions, TheSeasonsShape) {
  const Parsed defaults = Parse(RunArgs({"--phases", "season"}));
  ASSERT_EQ(defaults.status, std::nullopt) << defaults.err;
  EXPECT_EQ(defaults.options.phases, PhaseSet::kSeason);
  EXPECT_EQ(defaults.options.season.days, 60u);
  EXPECT_EQ(defaults.options.season.afiles_per_day, 200u);
  EXPECT_EQ(defaults.options.season.retention, 14u);
  EXPECT_EQ(defaults.options.season.compact_every, 7u);

  // Values at the edges: 100000 afiles a day is accepted where 100001 is refused below, a
  // retention of 1 is the least allowed, and 0 is valid for --compact-every though not for the
  // other three.
  const Parsed p = Parse(RunArgs({"--phases", "season", "--days", "30", "--afiles-per-day",
                                  "100000", "--retention", "1", "--compact-every", "0"}));
  ASSERT_EQ(p.status, std::nullopt) << p.err;
  EXPECT_EQ(p.options.season.days, 30u);
  EXPECT_EQ(p.options.season.afiles_per_day, 100000u);
  EXPECT_EQ(p.options.season.retention, 1u);
  EXPECT_EQ(p.options.season.compact_every, 0u);

  // Values the season cannot run with name the option at fault.
  const struct {
    std::vector<std::string> args;
    // Text the message must contain. The last case has it name both options, since there the
    // product, 101 x 100000 = 10,100,000, is what is refused; the 30 x 100000 above passes.
    const char* named;
  } bad[] = {
      {{"--days", "0"}, "--days"},
      {{"--afiles-per-day", "0"}, "--afiles-per-day"},
      {{"--afiles-per-day", "100001"}, "--afiles-per-day"},
      {{"--retention", "0"}, "--retention"},
      {{"--days", "101", "--afiles-per-day", "100000"}, "--days x --afiles-per-day"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args = {"--phases", "season"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    const Parsed q = Parse(RunArgs(args));
    EXPECT_EQ(q.status, 2) << b.named;
    EXPECT_NE(q.err.find(b.named), std::string::npos) << b.named << ": " << q.err;
  }
}

TEST(DrbenchOptions, WhatARunNeeds) {
  const Parsed run = Parse(RunArgs({"--out", "r.jsonl", "--phases", "chunkmap"}));
  ASSERT_EQ(run.status, std::nullopt) << run.err;
  EXPECT_EQ(run.options.backend, "floor");
  EXPECT_EQ(run.options.dir, "d");
  EXPECT_EQ(run.options.out, "r.jsonl");
  EXPECT_EQ(run.options.phases, PhaseSet::kChunkMapOnly);
  // Compared with a default-constructed config rather than a literal, so changing the default size
  // does not break this test.
  EXPECT_EQ(run.options.workload.chunk_map_records, WorkloadConfig{}.chunk_map_records);
  EXPECT_EQ(Parse(RunArgs({"--phases", "bulk-recover"})).options.phases, PhaseSet::kBulkRecover);
  // No --load was given in this run, so this checks the default.
  EXPECT_EQ(run.options.workload.load, AddLoad::kClustered);
  EXPECT_EQ(Parse(RunArgs({"--load", "spread"})).options.workload.load, AddLoad::kSpread);
  EXPECT_EQ(Parse(RunArgs({"--load", "clustered"})).options.workload.load, AddLoad::kClustered);

  // Listing needs neither a backend nor a directory, and --settings needs a backend but no
  // directory; on its own it is among the errors below.
  EXPECT_EQ(Parse({"--list"}).status, std::nullopt);
  const Parsed settings = Parse({"--backend", "isam", "--settings"});
  ASSERT_EQ(settings.status, std::nullopt) << settings.err;
  EXPECT_TRUE(settings.options.settings);

  // The first four lack something a run needs. The others start from a complete run and add an
  // unknown phase set, an option with no value after it, an unknown option and an unknown load.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {},
           {"--backend", "floor"},
           {"--dir", "d"},
           {"--settings"},
           RunArgs({"--phases", "some"}),
           RunArgs({"--size"}),
           RunArgs({"--bogus", "1"}),
           RunArgs({"--load", "random"}),
       }) {
    std::string joined;
    for (const auto& a : bad) joined += a + " ";
    const Parsed p = Parse(bad);
    EXPECT_EQ(p.status, 2) << joined;
    EXPECT_FALSE(p.err.empty()) << joined;
  }
}

}  // namespace
}  // namespace drbench
