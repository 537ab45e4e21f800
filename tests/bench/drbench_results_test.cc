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
#include "report/report.h"
#include "report/results.h"
#include "support/temp_dir.h"

namespace drbench::report {
namespace {

using isam::testing::TempDir;

// Writes results files through the Sink, loads them with LoadResults and checks the values, the
// errors and the rendered Markdown. WriteRun makes one ordinary run and WriteSeason one season for
// a backend; both close the file before returning, so that the loader finds all the lines on disk.
// The figures are chosen so that medians and ratios can be worked out by hand. Damaged lines are
// written directly instead, since the tests need text the Sink would not produce.
void WriteRun(const std::string& path, double seconds, uint64_t peak_kib, const std::string& note) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  // A fatal assertion returns from this helper alone; the calling test goes on and then fails on
  // the missing results.
  ASSERT_NE(f, nullptr) << path;
  Sink sink(f, "isam");
  sink.Meta("chunk_map_records", uint64_t{1000000});
  // Tab, quotes, newline, backslash and a two-byte UTF-8 character: a raw newline would split the
  // record over two lines, and the others test the escaping in both directions.
  sink.Meta("settings", "fsync\tat close; \"default\" cache\n(1 GiB) \\ caf\xc3\xa9");
  sink.Result("add_chunkmap", 1000000, seconds);
  sink.Result("recover", 1, seconds / 10, note);
  sink.Meta("peak_rss_kib", peak_kib);
  std::fclose(f);
}

TEST(DrbenchResults, WhatTheSinkWritesReadsBack) {
  TempDir dir;
  const std::string note = "10000/10000 records\tfound;\nindex \"rebuilt\"";
  // The three runs lie in separate subdirectories under one root, so the loader has to descend
  // into them and join them by backend name.
  WriteRun(dir.File("run1/isam.jsonl"), 0.789029900123, 960144, note);
  WriteRun(dir.File("run2/isam.jsonl"), 0.5, 1000, note);
  WriteRun(dir.File("run3/isam.jsonl"), 2.25, 2000, note);

  const ResultSet set = LoadResults(dir.path());
  ASSERT_EQ(set.size(), 1u);
  const BackendResults& r = set.at("isam");
  EXPECT_EQ(r.runs(), 3u);
  const Phase& add = r.phases.at("add_chunkmap");
  EXPECT_EQ(add.ops, 1000000u);
  // The times stand in run order, not sorted, and are compared exactly: a Sink that rounded
  // 0.789029900123 would fail here.
  EXPECT_EQ(add.seconds, (std::vector<double>{0.789029900123, 0.5, 2.25}));
  // Sorted, the times are 0.5, 0.789029900123 and 2.25, so the middle one happens to be the first
  // run's.
  EXPECT_EQ(add.MedianSeconds(), 0.789029900123);
  EXPECT_EQ(r.phases.at("recover").note, note);
  EXPECT_EQ(r.Meta("settings"), "fsync\tat close; \"default\" cache\n(1 GiB) \\ caf\xc3\xa9");
  EXPECT_EQ(r.Meta("chunk_map_records"), "1000000");
  // The median of 960144, 1000 and 2000, which is neither the first nor the last run's value.
  EXPECT_EQ(r.MedianMeta("peak_rss_kib"), 2000);
  EXPECT_EQ(r.Meta("no_such_key"), "");
  // A key that is absent reads as empty text, but asking for the median of a value that is not a
  // number is an error.
  EXPECT_THROW(r.MedianMeta("settings"), ResultsError);
}

TEST(DrbenchResults, ALineThatDoesNotReadNamesFileAndLine) {
  const std::string good =
      R"({"kind":"result","backend":"b","phase":"p","ops":5,"seconds":0.5,"note":""})";
  // Wrong forms of each kind of record: not JSON, not an object, cut off in the middle, an unknown
  // kind, a field absent, or a field of the wrong type, sign or fraction.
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
           R"({"kind":"day","backend":"b","day":-1,"figures":{}})",
           R"({"kind":"day","backend":"b","day":1.5,"figures":{}})",
           R"({"kind":"day","backend":"b","figures":{}})",
           R"({"kind":"day","backend":"b","day":1})",
           R"({"kind":"day","backend":"b","day":1,"figures":[1]})",
           R"({"kind":"day","backend":"b","day":1,"figures":{"anon_kib":"5"}})",
       }) {
    TempDir dir;
    std::ofstream(dir.File("b.jsonl")) << good << "\n" << bad << "\n";
    // Caught by hand rather than with EXPECT_THROW because the message itself is checked.
    try {
      LoadResults(dir.path());
      ADD_FAILURE() << "read: " << bad;
    } catch (const ResultsError& e) {
      EXPECT_NE(std::string(e.what()).find("b.jsonl:2: "), std::string::npos) << bad << "\n"
                                                                              << e.what();
    }
  }
}

// A season of six days, retention 2, compaction every 3 days: two
// backends, one missing every target and one meeting them, written
// through the Sink and rendered from what is read back.
void WriteSeason(const std::string& path, const std::string& backend, bool good) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  Sink sink(f, backend);
  sink.Meta("settings", "s");
  for (const auto& [key, value] :
       std::vector<std::pair<const char*, uint64_t>>{{"season_days", 6},
                                                     {"season_afiles_per_day", 10},
                                                     {"season_retention", 2},
                                                     {"season_compact_every", 3},
                                                     {"season_kill_day", 3},
                                                     {"season_backup_day", 3},
                                                     {"anon_before_open_kib", 500}}) {
    sink.Meta(key, value);
  }
  for (uint32_t day = 1; day <= 6; ++day) {
    // The failing backend's memory climbs by 100 KiB a day to 1600 on day 6, and its disk use
    // peaks on day 4 at 2000 / 1000 = 2.0. From day 5 its walks take twice as long (0.5x) and its
    // adds 1.25 s instead of 1 (0.8x). The other backend stays flat at 1100 KiB and 1.2x. Lookups
    // are equal for both.
    std::map<std::string, double> d = {
        {"anon_kib", day == 2 ? 1000
                     : good   ? 1100
                              : 1000 + 100 * day},
        {"raw_live_bytes", 1000},
        {"disk_bytes", good       ? 1200
                       : day == 4 ? 2000
                                  : 1500},
        {"walks", 1000},
        {"walk_seconds", day >= 5 && !good ? 2 : 1},
        {"lookups", 100},
        {"lookup_seconds", 1},
        {"add_afiles", 10},
        {"add_seconds", day >= 5 && !good ? 1.25 : 1},
    };
    // With a retention of 2, day 3 is the first with anything to delete. From day 5 the failing
    // backend deletes faster, 10 / 0.8 = 12.5 a second against 10, so it meets this one target.
    if (day > 2) {
      d["delete_afiles"] = 10;
      d["delete_seconds"] = day >= 5 && !good ? 0.8 : 1;
    }
    // The kill, the compaction and the backup all fall on this day, matching the metadata written
    // above.
    if (day == 3) {
      d["reopen_seconds"] = 0.0125;
      d["kill_lost_afiles"] = good ? 0 : 10;
      d["compact_seconds"] = 4.5;
      d["disk_after_compact"] = 200;
      // Only the failing backend reports a backup: 300 bytes over the 200 left by compaction is
      // 1.5x, and 3 s over a 1 s copy is 3x. The other one's cells must then show a dash.
      if (!good) {
        d["backup_bytes"] = 300;
        d["backup_seconds"] = 3;
        d["copy_seconds"] = 1;
      }
    }
    sink.Day(day, d);
  }
  // Less the 500 KiB held before the open, this leaves 100 KiB, shown as 0.1 MiB, or 19500 KiB,
  // shown as 19.0 MiB against a limit of 5.
  sink.Meta("season_anon_closed_kib", good ? 600 : 20000);
  std::fclose(f);
}

TEST(DrbenchResults, TheSeasonSectionPutsEachFigureBesideItsTarget) {
  TempDir dir;
  WriteSeason(dir.File("season/drcatalog.jsonl"), "drcatalog", false);
  WriteSeason(dir.File("season/lmdb.jsonl"), "lmdb", true);
  ReportInput in;
  in.season = LoadResults(dir.File("season"));
  ASSERT_EQ(in.season.at("drcatalog").days.size(), 6u);
  EXPECT_EQ(in.season.at("drcatalog").days.at(3).at("backup_bytes"), 300);
  // These two lists name the backends that become the columns, ours before the peers.
  in.ours = {"drcatalog"};
  in.peers = {"lmdb"};
  in.command = "bench/run --season";

  const SeasonFigures bad = SeasonFiguresOf(in.season.at("drcatalog"));
  EXPECT_EQ(bad.first_delete_day, 3u);
  // Rates are compared over two days at each end of the deleting period: days 3-4 against days
  // 5-6.
  EXPECT_EQ(bad.window, 2u);
  EXPECT_DOUBLE_EQ(bad.memory_growth, 1.6);  // day 6's 1600 over day 2's 1000
  EXPECT_DOUBLE_EQ(bad.disk_over_raw, 2.0);
  // The good backend has the same ratio on all six days, and its row below expects day 1, so a tie
  // goes to the earliest day.
  EXPECT_EQ(bad.disk_over_raw_day, 4u);
  EXPECT_DOUBLE_EQ(bad.walks, 0.5);
  EXPECT_DOUBLE_EQ(bad.adds, 0.8);
  EXPECT_DOUBLE_EQ(bad.deletes, 1.25);
  EXPECT_DOUBLE_EQ(bad.anon_kept_after_close_kib, 19500);

  const std::string md = RenderMarkdown(in);
  for (const char* row : {
           "| figure | target | drcatalog | lmdb |",
           "| anonymous memory, day 2 -> largest after it | <= 1.2x | 1.0 MiB -> 1.6 MiB = 1.60x "
           "**missed** | 1.0 MiB -> 1.1 MiB = 1.10x met |",
           "| anonymous memory kept after the close | <= 5 MiB | 19.0 MiB **missed** | 0.1 MiB met "
           "|",
           "| bytes on disk / raw live bytes, largest day | <= 1.3x | 2.00x (day 4) **missed** | "
           "1.20x (day 1) met |",
           "| restore walks/s, days 5-6 / days 3-4 (medians) | >= 0.9x | 0.50x **missed** | 1.00x "
           "met |",
           "| name lookups/s, days 5-6 / days 3-4 (medians) | >= 0.9x | 1.00x met | 1.00x met |",
           "| adds (afiles catalogued/s), days 5-6 / days 3-4 (medians) | >= 0.9x | 0.80x "
           "**missed** | 1.00x "
           "met |",
           "| deletes (afiles/s, with the sweep), days 5-6 / days 3-4 (medians) | >= 0.9x | 1.25x "
           "met | 1.00x "
           "met |",
           "| backup size / the compacted catalogue | <= 1.0x | 1.50x (0.0 MiB / 0.0 MiB) "
           "**missed** "
           "| - |",
           "| backup time / copying and syncing its bytes | <= 1.5x | 3.00x (3.00 s / 1.00 s) "
           "**missed** | - |",
           "| longest compaction (the catalogue's pause) | - | 4.50 s | 4.50 s |",
           "| open after the kill; afiles lost | nothing lost | 12.5 ms; 10 lost **missed** | 12.5 "
           "ms; 0 lost met |",
           "| 3 | 1.3, 1.50, 1000 | 1.1, 1.20, 1000 |",
       }) {
    // The added newline ties the match to the end of the row, so an extra column would not go
    // unnoticed.
    EXPECT_NE(md.find(std::string(row) + "\n"), std::string::npos) << row << "\n" << md;
  }
  // A season alone is the whole report: no empty tables of the other runs.
  EXPECT_EQ(md.find("## Targets"), std::string::npos) << md;
  EXPECT_EQ(md.find("| phase |"), std::string::npos) << md;
}

}  // namespace
}  // namespace drbench::report
