// Index rebuild: after a writer dies without closing, the rebuilt trees
// must walk every key in exactly the order of its values.  The keys are
// chosen so that each way the rebuild's sort tells values apart is needed:
// a short unique key, a unique key longer than 16 bytes whose values agree
// on their first 16 bytes in large groups (only the bytes after them order
// those), and a duplicate key whose few values share their high bytes (the
// record-number suffix orders equal values).  Some records are rewritten,
// so older images of them sit in the log and must lose to the newest.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "api/engine.h"
#include "isam.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

constexpr uint16_t kRecordLength = 40;

struct KeyLayout {
  uint16_t offset, length;
  bool duplicates;
};
// Key 1: bytes 0-3 unique; key 2: bytes 4-23 unique (20 bytes); key 3:
// bytes 24-31 with duplicates (8 bytes plus the 4-byte suffix).
constexpr KeyLayout kKeys[] = {{0, 4, false}, {4, 20, false}, {24, 8, true}};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// The record of number `id` (1-based) at `version`: the key 2 value's
// first 16 bytes take one of three patterns, its last 4 bytes and key 1
// are unique per record, key 3 takes one of five values.
std::vector<uint8_t> Record(uint32_t id, uint32_t version) {
  std::vector<uint8_t> r(kRecordLength, 0);
  const uint32_t unique = id * 2654435761u;  // distinct for distinct ids
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(unique >> (24 - 8 * i));
  std::memset(r.data() + 4, 0x40 + static_cast<int>((id + version) % 3), 16);
  for (int i = 0; i < 4; ++i) r[20 + i] = static_cast<uint8_t>(~unique >> (8 * i));
  r[31] = static_cast<uint8_t>((id + version) % 5);
  r[32] = static_cast<uint8_t>(version);
  return r;
}

// The value `rec` has in key k, as the engine orders it (suffix included).
std::vector<uint8_t> KeyValue(const std::vector<uint8_t>& rec, size_t k, uint32_t id) {
  std::vector<uint8_t> v(rec.begin() + kKeys[k].offset,
                         rec.begin() + kKeys[k].offset + kKeys[k].length);
  if (kKeys[k].duplicates) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(id >> (24 - 8 * i)));
  }
  return v;
}

class RebuildOrderTest : public ::testing::Test {
 protected:
  RebuildOrderTest() : path_(tmp_.File("t")) {
    for (size_t k = 0; k < kKeyCount; ++k) {
      segs_[k] = {kKeys[k].offset, kKeys[k].length, 0};
      keys_[k] = {};
      keys_[k].key_length = static_cast<int16_t>(kKeys[k].length + (kKeys[k].duplicates ? 4 : 0));
      keys_[k].duplicates = kKeys[k].duplicates ? 1 : 0;
      keys_[k].segment_count = 1;
      keys_[k].segments = &segs_[k];
    }
    def_.file_name = path_.data();
    def_.file_number = -1;
    def_.record_length = kRecordLength;
    def_.data_extent = 4096;
    def_.data_mode = ISAM_MODE_SHARED;
    def_.key_count = kKeyCount;
    def_.index_extent = 4096;
    def_.index_mode = ISAM_MODE_SHARED;
    def_.keys = keys_;
  }
  void TearDown() override {
    if (verify_at_end_ && !isam::testing::ExpectOpenTableVerifies(def_)) tmp_.Keep();
    CLISAM();
  }

  isam::testing::TempDir tmp_;
  std::string path_;
  isam_segdef segs_[kKeyCount];
  isam_keydef keys_[kKeyCount];
  ifil def_{};
  // Cleared by a test that damages the table's files on purpose.
  bool verify_at_end_ = true;
};

TEST_F(RebuildOrderTest, RebuiltKeysWalkInValueOrderWithNewestImages) {
  constexpr uint32_t kRecords = 3000;
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(CREIFILX(&def_, ".dat", ".idx", 0, nullptr, nullptr), ISAM_OK);
  ASSERT_EQ(CLISAM(), ISAM_OK);

  // The model: each record's newest version, decided before the child runs.
  std::mt19937 rng(7);
  std::vector<uint32_t> version(kRecords + 1, 0);
  std::vector<uint32_t> rewrites;
  for (uint32_t i = 0; i < kRecords / 3; ++i) {
    const uint32_t id = 1 + rng() % kRecords;
    rewrites.push_back(id);
    ++version[id];
  }

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Adds every record, rewrites some (several times for a few), and dies
    // without closing, so the next open must rebuild the index.  No sync
    // point by the clock, whose checkpoint would leave an index the open
    // replays instead: a slow run (a sanitizer's) takes more than a second.
    isam::Engine::Get().TEST_options().data.sync_every_micros = 0;
    if (isam::testing::StartEngine() != ISAM_OK) _exit(2);
    if (OPNIFILX(&def_, ".dat", ".idx", nullptr) != ISAM_OK) _exit(3);
    const int16_t t = def_.table_number;
    std::vector<uint32_t> at(kRecords + 1, 0);
    for (uint32_t id = 1; id <= kRecords; ++id) {
      if (ADDREC(t, Record(id, 0).data()) != ISAM_OK) _exit(4);
    }
    uint8_t rec[kRecordLength];
    for (uint32_t id : rewrites) {
      const std::vector<uint8_t> now = Record(id, at[id]);
      if (EQLREC(static_cast<int16_t>(t + 1), now.data(), rec) != ISAM_OK) _exit(5);
      if (RWTREC(t, Record(id, ++at[id]).data()) != ISAM_OK) _exit(6);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  ASSERT_EQ(OPNIFILX(&def_, ".dat", ".idx", nullptr), ISAM_OK);
  const int16_t t = def_.table_number;
  isam_table_info info;
  ASSERT_EQ(isam_get_table_info(t, &info), ISAM_OK);
  ASSERT_EQ(info.index_rebuilt, 1);
  ASSERT_EQ(info.records, kRecords);
  ASSERT_EQ(isam_verify(t, nullptr, nullptr), ISAM_OK);

  for (size_t k = 0; k < kKeyCount; ++k) {
    SCOPED_TRACE("key " + std::to_string(k + 1));
    std::vector<std::vector<uint8_t>> want;  // each record's newest image, in key order
    for (uint32_t id = 1; id <= kRecords; ++id) want.push_back(Record(id, version[id]));
    std::vector<uint32_t> ids(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) ids[i] = i + 1;
    std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
      return KeyValue(want[a - 1], k, a) < KeyValue(want[b - 1], k, b);
    });
    const int16_t key = static_cast<int16_t>(t + 1 + k);
    uint8_t rec[kRecordLength];
    size_t i = 0;
    for (int rc = FRSREC(key, rec); rc != ISAM_NO_RECORD; rc = NXTREC(key, rec), ++i) {
      ASSERT_EQ(rc, ISAM_OK);
      ASSERT_LT(i, ids.size());
      ASSERT_EQ(std::memcmp(rec, want[ids[i] - 1].data(), kRecordLength), 0)
          << "entry " << i << " should be record " << ids[i];
    }
    EXPECT_EQ(i, ids.size());
  }
}

}  // namespace
