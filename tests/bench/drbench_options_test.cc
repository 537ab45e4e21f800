// drbench's command line: the sizes and seeds that pick a workload are
// numbers or a usage error, never a silent 0 or a wrapped value.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"

namespace drbench {
namespace {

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
  for (const char* option : {"--size", "--seed"}) {
    for (const char* bad : {"abc", "", "-1", "+5", "0x10", " 5", "5 ", "1e3", "12abc",
                            "18446744073709551616", "99999999999999999999"}) {
      const Parsed p = Parse(RunArgs({option, bad}));
      EXPECT_EQ(p.status, 2) << option << " '" << bad << "'";
      EXPECT_NE(p.err.find(option), std::string::npos) << option << " '" << bad << "': " << p.err;
    }
  }
  const Parsed p = Parse(RunArgs({"--size", "007", "--seed", "18446744073709551615"}));
  ASSERT_EQ(p.status, std::nullopt) << p.err;
  EXPECT_EQ(p.options.workload.chunk_map_records, 7u);
  EXPECT_EQ(p.options.workload.seed, 18446744073709551615u);
}

TEST(DrbenchOptions, WhatARunNeeds) {
  const Parsed run = Parse(RunArgs({"--out", "r.jsonl", "--phases", "chunkmap"}));
  ASSERT_EQ(run.status, std::nullopt) << run.err;
  EXPECT_EQ(run.options.backend, "floor");
  EXPECT_EQ(run.options.dir, "d");
  EXPECT_EQ(run.options.out, "r.jsonl");
  EXPECT_EQ(run.options.phases, PhaseSet::kChunkMapOnly);
  EXPECT_EQ(run.options.workload.chunk_map_records, WorkloadConfig{}.chunk_map_records);

  EXPECT_EQ(Parse({"--list"}).status, std::nullopt);
  const Parsed settings = Parse({"--backend", "isam", "--settings"});
  ASSERT_EQ(settings.status, std::nullopt) << settings.err;
  EXPECT_TRUE(settings.options.settings);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {},
           {"--backend", "floor"},
           {"--dir", "d"},
           {"--settings"},
           RunArgs({"--phases", "some"}),
           RunArgs({"--size"}),
           RunArgs({"--bogus", "1"}),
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
