// kill -9 during a salvaging repair: a table with one planted bad slot (the
// newest image of one record), and a child that repairs it over and over
// (a repair open, isam_salvage, now and then a compaction, a close), killed
// at random moments.  After each kill:
//  - a normal open either refuses the table (its index is not clean and a
//    strict rebuild stops at the bad slot) or finds exactly the records a
//    salvage keeps: an index is never clean and incomplete;
//  - a repair then completes and every record except the bad slot's one is
//    there with its newest bytes.
// Every few rounds the damaged files are put back, so compactions (which
// drop the bad slot) and salvages both keep being killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "isam.h"
#include "reliability/harness_report.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace reliability {
namespace {

using isam::testing::StartEngine;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 64;
constexpr uint32_t kRecords = 3000;
constexpr uint32_t kLost = 1233;  // rewritten once; its newest image is damaged

std::vector<uint8_t> Image(uint32_t id, uint32_t version) {
  std::vector<uint8_t> rec(kRecordLength, 0);
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
  const uint32_t group = id % 11;
  std::memcpy(rec.data() + 4, &group, 4);
  std::memcpy(rec.data() + 8, &version, 4);
  std::mt19937 g(id * 7919u + version);
  for (size_t i = 12; i < kRecordLength; ++i) rec[i] = static_cast<uint8_t>(g());
  return rec;
}

// Newest version of record id: every third record was rewritten once.
uint32_t Version(uint32_t id) { return id % 3 == 0 ? 1 : 0; }

std::string Contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int16_t Open(TwoKeyTable& t, int16_t mode) {
  t.def.data_mode = static_cast<int16_t>(ISAM_MODE_SHARED | mode);
  const int16_t st = t.Open();
  t.def.data_mode = ISAM_MODE_SHARED;
  return st;
}

// "" when the open table holds exactly the records a salvage keeps, each
// with its newest bytes.
std::string CheckRecords(int16_t t) {
  isam_table_info info{};
  if (isam_get_table_info(t, &info) != ISAM_OK) return "no table info";
  if (info.records != kRecords - 1)
    return std::to_string(info.records) + " records instead of " + std::to_string(kRecords - 1);
  std::vector<uint8_t> rec(kRecordLength);
  for (uint32_t id = 1; id <= kRecords; ++id) {
    const int16_t st = EQLREC(static_cast<int16_t>(t + 1), Image(id, 0).data(), rec.data());
    if (id == kLost) {
      if (st != ISAM_NO_RECORD) return "record " + std::to_string(id) + " shown with a stale image";
      continue;
    }
    if (st != ISAM_OK) return "record " + std::to_string(id) + ": status " + std::to_string(st);
    if (rec != Image(id, Version(id))) return "record " + std::to_string(id) + ": wrong bytes";
  }
  return "";
}

[[noreturn]] void Child(TwoKeyTable& table, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (;;) {
    if (StartEngine() != ISAM_OK) _exit(2);
    if (Open(table, ISAM_MODE_REPAIR) != ISAM_OK) _exit(3);
    const int16_t t = table.def.table_number;
    const int16_t st = isam_salvage(t, nullptr, nullptr);
    if (st != ISAM_OK && st != ISAM_CORRUPT) _exit(4);
    if (rng() % 3 == 0 && isam_compact(t) != ISAM_OK) _exit(5);
    if (CLIFIL(&table.def) != ISAM_OK) _exit(6);
    CLISAM();
  }
}

TEST(SalvageKillTest, ARepairKilledAnywhereLosesOnlyTheBadSlotsRecord) {
  isam::testing::TempDir dir;
  TwoKeyTable table(dir.File("t"), kRecordLength);
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(table.Create(), ISAM_OK);
  const int16_t t = table.def.table_number;
  for (uint32_t id = 1; id <= kRecords; ++id) ASSERT_EQ(ADDREC(t, Image(id, 0).data()), ISAM_OK);
  std::vector<uint8_t> rec(kRecordLength);
  uint64_t lost_slot = 0, slot = kRecords;
  for (uint32_t id = 3; id <= kRecords; id += 3, ++slot) {
    ASSERT_EQ(EQLREC(t + 1, Image(id, 0).data(), rec.data()), ISAM_OK);
    ASSERT_EQ(RWTREC(t, Image(id, 1).data()), ISAM_OK);
    if (id == kLost) lost_slot = slot;
  }
  ASSERT_NE(lost_slot, 0u);
  ASSERT_EQ(CLISAM(), ISAM_OK);
  {
    // One byte of the image in record kLost's newest slot (slots of 88 bytes).
    std::fstream f(table.base + ".dat", std::ios::in | std::ios::out | std::ios::binary);
    const long at = 8192 + static_cast<long>(lost_slot) * 88 + 24 + 30;
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x10);
    f.seekp(at);
    f.write(&c, 1);
  }
  const std::string damaged_data = Contents(table.base + ".dat");
  const std::string damaged_index = Contents(table.base + ".idx");

  const uint64_t kills = CountFromEnv("RELIABILITY_SALVAGE_KILLS", 40);
  std::mt19937_64 rng(CountFromEnv("RELIABILITY_SEED", 20261218));
  uint64_t refused = 0, trusted = 0, before_repair = 0, failed = 0;
  std::string first_failure;
  auto fail = [&](const std::string& what) {
    ++failed;
    if (first_failure.empty()) first_failure = what;
  };
  for (uint64_t round = 0; round < kills && failed < 5; ++round) {
    if (round % 5 == 0) {
      Put(table.base + ".dat", damaged_data);
      Put(table.base + ".idx", damaged_index);
    }
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) Child(table, rng());
    // Half the kills within the first few milliseconds: the first repair
    // open and salvage of the damaged files.
    usleep(static_cast<useconds_t>(rng() % (round % 2 == 0 ? 4000 : 40000)));
    kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (!WIFSIGNALED(wstatus)) fail("the child stopped by itself: " + std::to_string(wstatus));
    const std::string after = "after kill " + std::to_string(round + 1) + ": ";

    ASSERT_EQ(StartEngine(), ISAM_OK);
    // Killed before the repair touched the index: it is still the clean
    // one from before the damage, which no repair is answerable for.
    const bool untouched = Contents(table.base + ".idx") == damaged_index;
    const int16_t normal = untouched ? int16_t{ISAM_OK} : Open(table, 0);
    if (untouched) {
      ++before_repair;
    } else if (normal == ISAM_OK) {
      ++trusted;
      const std::string err = CheckRecords(table.def.table_number);
      if (!err.empty()) fail(after + "a normal open served an incomplete index: " + err);
      (void)CLIFIL(&table.def);
    } else if (normal == ISAM_CORRUPT) {
      ++refused;
    } else {
      fail(after + "normal open: status " + std::to_string(normal));
    }
    const int16_t repaired = Open(table, ISAM_MODE_REPAIR);
    if (repaired != ISAM_OK) {
      fail(after + "repair open: " + isam_last_error());
    } else {
      const int16_t st = isam_salvage(table.def.table_number, nullptr, nullptr);
      if (st != ISAM_OK && st != ISAM_CORRUPT) fail(after + "salvage: " + isam_last_error());
      const std::string err = CheckRecords(table.def.table_number);
      if (!err.empty()) fail(after + "after the repair: " + err);
      if (CLIFIL(&table.def) != ISAM_OK) fail(after + "close: " + isam_last_error());
    }
    ASSERT_EQ(CLISAM(), ISAM_OK);
  }
  ReportFigures("kill9-salvage", {{"kills", kills},
                                  {"normal_open_refused", refused},
                                  {"normal_open_complete", trusted},
                                  {"killed_before_the_index_changed", before_repair},
                                  {"failed_checks", failed}});
  EXPECT_EQ(failed, 0u) << first_failure;
}

}  // namespace
}  // namespace reliability
