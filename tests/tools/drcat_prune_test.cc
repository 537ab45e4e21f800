// drcat prune: what it reports (the dry run and the real run report the
// same), what it deletes, its exit statuses, and that the bytes it
// announces are what a compaction then gives back.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

class PruneCommandTest : public CatalogueTest {
 protected:
  uint64_t DataBytes() {
    uint64_t sum = 0;
    for (const std::string& line : Lines(Drcat({"info", base_, "--json"}).out))
      sum += nlohmann::json::parse(line)["data_bytes"].get<uint64_t>();
    return sum;
  }
  std::vector<uint32_t> AFiles() {
    std::vector<uint32_t> ids;
    for (const std::string& line : Lines(Drcat({"dump", base_, "--json"}).out)) {
      const auto j = nlohmann::json::parse(line);
      if (j.value("table", "") == "metadata") ids.push_back(j["afileId"].get<uint32_t>());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(PruneCommandTest, ReportsWhatGoesAndDeletesItUnlessADryRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "prune BASE"
    int code;
    std::vector<uint32_t> afiles;
    uint64_t metadata, chunk_map, chunk_info;
    std::vector<uint32_t> left;  // metadata records left after the real run
  };
  const Case cases[] = {
      {"an afile with chunks", {"--afile", "1"}, kExitOk, {1}, 1, 3, 0, {2, 3, 256}},
      {"an afile without chunks", {"--afile", "256"}, kExitOk, {256}, 1, 0, 0, {1, 2, 3}},
      {"no such afile", {"--afile", "999"}, kExitNegative, {}, 0, 0, 0, {1, 2, 3, 256}},
      {"a job", {"--job", "5"}, kExitOk, {1, 2}, 2, 5, 0, {3, 256}},
      {"a job with the high half set", {"--job", "4294967296"}, kExitOk, {3}, 1, 0, 0, {1, 2, 256}},
      {"no such job", {"--job", "77"}, kExitNegative, {}, 0, 0, 0, {1, 2, 3, 256}},
      {"chunk info every chunk of which is named",
       {"--chunk-info"},
       kExitNegative,
       {},
       0,
       0,
       0,
       {1, 2, 3, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCatalogue(c.name);
    std::vector<std::string> args = {"prune", base_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    const auto before = Snapshot();
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    const RunResult d = Drcat(dry);
    ASSERT_EQ(d.code, c.code) << d.err;
    EXPECT_TRUE(Snapshot() == before) << "a dry run changes nothing";
    const RunResult r = Drcat(args);
    ASSERT_EQ(r.code, c.code) << r.err;
    const auto dj = nlohmann::json::parse(d.out), rj = nlohmann::json::parse(r.out);
    EXPECT_TRUE(dj["dry_run"].get<bool>());
    EXPECT_FALSE(rj["dry_run"].get<bool>());
    for (const char* field : {"afiles", "metadata_records", "chunk_map_records",
                              "chunk_info_records", "reclaimable_bytes"})
      EXPECT_EQ(dj[field], rj[field]) << field << ": the dry run says what the run does";
    EXPECT_EQ(rj["afiles"].get<std::vector<uint32_t>>(), c.afiles);
    EXPECT_EQ(rj["metadata_records"].get<uint64_t>(), c.metadata);
    EXPECT_EQ(rj["chunk_map_records"].get<uint64_t>(), c.chunk_map);
    EXPECT_EQ(rj["chunk_info_records"].get<uint64_t>(), c.chunk_info);
    EXPECT_EQ(AFiles(), c.left);
    if (c.code == kExitNegative) {
      EXPECT_TRUE(Snapshot() == before) << "nothing matched, nothing changed";
    }
  }
}

// An afile deleted, then the sweep of the chunk info it leaves, then the
// compaction: the bytes the prune announced are the bytes it gives back.
TEST_F(PruneCommandTest, AnnouncedBytesAreWhatCompactionGivesBack) {
  const uint64_t start = DataBytes();
  RunResult r = Drcat({"prune", base_, "--afile", "1", "--json"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  uint64_t announced = nlohmann::json::parse(r.out)["reclaimable_bytes"].get<uint64_t>();
  EXPECT_GT(announced, 0u);
  // Afile 1 named chunk (1,3); afile 2 does not, so its info record is
  // swept.  The bytes announced are against the files before the sweep.
  const uint64_t before_sweep = DataBytes();
  r = Drcat({"prune", base_, "--chunk-info", "--json"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["chunk_info_records"].get<uint64_t>(), 1u);
  const uint64_t announced_now = nlohmann::json::parse(r.out)["reclaimable_bytes"].get<uint64_t>();
  EXPECT_GT(announced_now, announced) << "the first prune's dead slots are still there";
  const std::string info = Drcat({"info", base_}).out;
  EXPECT_NE(info.find("(1 deleted since the last compaction)"), std::string::npos) << info;
  r = Drcat({"compact", base_});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("3 deleted record(s) reclaimed"), std::string::npos) << r.out;
  const uint64_t after = DataBytes();
  EXPECT_EQ(before_sweep - after, announced_now);
  EXPECT_LT(after, start);
  EXPECT_EQ(Drcat({"verify", base_}).code, kExitOk);
}

TEST_F(PruneCommandTest, NeedsExactlyOneSelector) {
  const std::vector<std::vector<std::string>> bad = {
      {"prune", "BASE"},
      {"prune", "BASE", "--afile", "1", "--job", "5"},
      {"prune", "BASE", "--job", "5", "--chunk-info"},
      {"prune", "BASE", "--afile", "x"},
      {"prune", "BASE", "--job", "-1"},
      {"prune", "BASE", "--afile", "4294967296"},
  };
  const auto before = Snapshot();
  for (const auto& args : bad) {
    const RunResult r = Drcat(WithBase(args, base_));
    EXPECT_EQ(r.code, kExitUsage) << Joined(args);
  }
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(Drcat({"prune", dir_.File("missing"), "--afile", "1"}).code, kExitOpenFailed);
}

}  // namespace
}  // namespace drcat::testing
