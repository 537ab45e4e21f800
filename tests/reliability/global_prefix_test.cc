// The judge of the whole-catalogue power cuts on hand-made outcomes: a
// host's five writes over three tables and what each table was found to
// hold, so that a judge that passes a broken outcome, or breaks a good one,
// shows here and not as a puzzling harness figure.
#include "reliability/global_prefix.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace reliability {
namespace {

// Writes, in the host's order, acknowledged 10 ms apart from 1 s on:
//   0: chunkinfo 1 added      1: chunkmap 1 added     2: metadata 1 flagged
//   3: chunkinfo 1 version 1  4: oml 1 added
// Metadata record 1 was added (durable, before the list) for the afile
// whose chunks are writes 0 and 1 and whose flag is write 2.
HostLog FiveWrites() {
  HostLog log;
  const std::vector<std::array<uint32_t, 3>> ops = {{kChunkInfo, 1, 0},
                                                    {kChunkMap, 1, 0},
                                                    {kMetaData, 1, 1},
                                                    {kChunkInfo, 1, 1},
                                                    {kOmlData, 1, 0}};
  log.ops.push_back({kMetaData, 1, 0, true, 0});
  for (size_t i = 0; i < ops.size(); ++i)
    log.ops.push_back(
        {static_cast<uint8_t>(ops[i][0]), ops[i][1], ops[i][2], true, 1'000'000 + 10'000 * i});
  Afile a;
  a.meta = 1;
  a.meta_op = 0;
  a.flag_op = 3;
  a.chunks = {{kChunkInfo, 1, 1}, {kChunkMap, 1, 2}};
  log.afiles.push_back(a);
  return log;
}

struct JudgeCase {
  const char* name;
  // Version found per table for record 1; -1: absent.
  std::array<int, kTables> found;  // chunkmap, chunkinfo, metadata, oml
  uint64_t cut_micros;
  bool consistent;
  size_t prefix;  // when consistent
  uint64_t bound_lost;
  uint64_t broken_afiles;
};

const JudgeCase kCases[] = {
    {"everything", {0, 1, 1, 0}, 3'000'000, true, 6, 0, 0},
    {"nothing_recent", {-1, -1, 0, -1}, 1'500'000, true, 1, 0, 0},
    {"cut_after_the_flag", {0, 0, 1, -1}, 1'500'000, true, 4, 0, 0},
    {"last_write_lost", {0, 1, 1, -1}, 1'500'000, true, 5, 0, 0},
    // The rewrite of chunk info kept, the earlier chunk map add lost.
    {"later_write_kept_earlier_lost", {-1, 1, 0, -1}, 1'500'000, false, 0, 0, 0},
    // The flag kept without its chunks: the prefix rule and the afile rule.
    {"flag_without_chunks", {-1, -1, 1, -1}, 1'500'000, false, 0, 0, 1},
    // A version never written.
    {"no_prefix_of_its_own", {0, 2, 1, 0}, 3'000'000, false, 0, 0, 0},
    // Write 0 was acknowledged at 1.00 s: a cut at exactly 2.00 s may take
    // it, a cut 1 us later may not.
    {"exactly_one_second", {-1, -1, 0, -1}, 2'000'000, true, 1, 0, 0},
    {"one_second_and_a_microsecond", {-1, -1, 0, -1}, 2'000'001, true, 1, 1, 0},
    {"long_after_all", {-1, -1, 0, -1}, 9'000'000, true, 1, 5, 0},
};

class JudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeTest, FindsThePrefixOrTheBrokenRule) {
  const JudgeCase& c = GetParam();
  std::array<TableState, kTables> got;
  for (int t = 0; t < kTables; ++t)
    if (c.found[t] >= 0) got[t][1] = static_cast<uint32_t>(c.found[t]);
  PrefixVerdict v = JudgeCut(FiveWrites(), got, c.cut_micros, 1'000'000);
  EXPECT_EQ(v.consistent, c.consistent);
  if (c.consistent) {
    EXPECT_EQ(v.prefix, c.prefix);
  }
  EXPECT_EQ(v.bound_lost, c.bound_lost);
  EXPECT_EQ(v.broken_afiles, c.broken_afiles);
  const bool good = c.consistent && c.bound_lost == 0 && c.broken_afiles == 0;
  EXPECT_EQ(v.findings.empty(), good) << (v.findings.empty() ? "" : v.findings.front());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, JudgeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<JudgeCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace reliability
