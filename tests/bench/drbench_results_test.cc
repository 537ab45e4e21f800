// The results files: what a drbench process writes through the Sink is what
// the report reads back, free text included, and a file that does not read
// as the Sink writes it stops the report with the file and line named.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/sink.h"
#include "report/results.h"
#include "support/temp_dir.h"

namespace drbench::report {
namespace {

using isam::testing::TempDir;

void WriteRun(const std::string& path, double seconds, uint64_t peak_kib, const std::string& note) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  Sink sink(f, "isam");
  sink.Meta("chunk_map_records", uint64_t{1000000});
  sink.Meta("settings", "fsync\tat close; \"default\" cache\n(1 GiB) \\ caf\xc3\xa9");
  sink.Result("add_chunkmap", 1000000, seconds);
  sink.Result("recover", 1, seconds / 10, note);
  sink.Meta("peak_rss_kib", peak_kib);
  std::fclose(f);
}

TEST(DrbenchResults, WhatTheSinkWritesReadsBack) {
  TempDir dir;
  const std::string note = "10000/10000 records\tfound;\nindex \"rebuilt\"";
  WriteRun(dir.File("run1/isam.jsonl"), 0.789029900123, 960144, note);
  WriteRun(dir.File("run2/isam.jsonl"), 0.5, 1000, note);
  WriteRun(dir.File("run3/isam.jsonl"), 2.25, 2000, note);

  const ResultSet set = LoadResults(dir.path());
  ASSERT_EQ(set.size(), 1u);
  const BackendResults& r = set.at("isam");
  EXPECT_EQ(r.runs(), 3u);
  const Phase& add = r.phases.at("add_chunkmap");
  EXPECT_EQ(add.ops, 1000000u);
  EXPECT_EQ(add.seconds, (std::vector<double>{0.789029900123, 0.5, 2.25}));
  EXPECT_EQ(add.MedianSeconds(), 0.789029900123);
  EXPECT_EQ(r.phases.at("recover").note, note);
  EXPECT_EQ(r.Meta("settings"), "fsync\tat close; \"default\" cache\n(1 GiB) \\ caf\xc3\xa9");
  EXPECT_EQ(r.Meta("chunk_map_records"), "1000000");
  EXPECT_EQ(r.MedianMeta("peak_rss_kib"), 2000);
  EXPECT_EQ(r.Meta("no_such_key"), "");
  EXPECT_THROW(r.MedianMeta("settings"), ResultsError);
}

TEST(DrbenchResults, ALineThatDoesNotReadNamesFileAndLine) {
  const std::string good =
      R"({"kind":"result","backend":"b","phase":"p","ops":5,"seconds":0.5,"note":""})";
  for (const std::string bad : {
           R"(result	b	p	5	0.5	)",
           R"({"kind":"result","backend":"b","phase":"p","ops":"abc","seconds":0.5,"note":""})",
           R"({"kind":"result","backend":"b","phase":"p","ops":-1,"seconds":0.5,"note":""})",
           R"({"kind":"result","backend":"b","phase":"p","ops":1.5,"seconds":0.5,"note":""})",
           R"({"kind":"result","backend":"b","phase":"p","ops":5,"seconds":"0.5","note":""})",
           R"({"kind":"result","backend":"b","phase":"p","ops":5,"seconds":0.5})",
           R"({"kind":"meta","backend":"b","key":"k","value":[1]})",
           R"({"kind":"meta","backend":"b","key":"k"})",
           R"({"kind":"meta","backend":7,"key":"k","value":1})",
           R"({"kind":"other","backend":"b"})",
           R"(["result","b"])",
           R"({"kind":"meta","backend":"b","key":"k","val)",
       }) {
    TempDir dir;
    std::ofstream(dir.File("b.jsonl")) << good << "\n" << bad << "\n";
    try {
      LoadResults(dir.path());
      ADD_FAILURE() << "read: " << bad;
    } catch (const ResultsError& e) {
      EXPECT_NE(std::string(e.what()).find("b.jsonl:2: "), std::string::npos) << bad << "\n"
                                                                              << e.what();
    }
  }
}

}  // namespace
}  // namespace drbench::report
