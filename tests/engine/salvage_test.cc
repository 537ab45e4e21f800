// Salvage, and what happens around a rebuild that cannot complete: a bad
// slot costs the records it concerns, never the table; a failed rebuild
// never leaves a clean index over partial trees; a data file shorter than
// its index's clean mark is damage; a repair open creates a missing index.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "data/data_format.h"
#include "io/env.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::StartEngine;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 56;
constexpr long kSlotLength = 80;  // 24 + 56, rounded to 8
constexpr long kSlots = 8192;
constexpr uint32_t kRecords = 20;

long SlotOffset(long slot) { return kSlots + slot * kSlotLength; }

// Record `id` (also its key 1 value, big-endian) in `version`.
std::vector<uint8_t> Image(uint32_t id, uint32_t version) {
  std::vector<uint8_t> rec(kRecordLength, 0);
  rec[0] = static_cast<uint8_t>(id >> 24);
  rec[1] = static_cast<uint8_t>(id >> 16);
  rec[2] = static_cast<uint8_t>(id >> 8);
  rec[3] = static_cast<uint8_t>(id);
  const uint32_t group = id % 3;
  std::memcpy(rec.data() + 4, &group, 4);
  std::memcpy(rec.data() + 8, &version, 4);
  for (size_t i = 12; i < kRecordLength; ++i) rec[i] = static_cast<uint8_t>(id * 31 + i + version);
  return rec;
}

std::string Contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Finding {
  std::string file;
  uint64_t location;
  std::string message;
};

void Collect(const isam_finding* f, void* context) {
  static_cast<std::vector<Finding>*>(context)->push_back({f->file, f->location, f->message});
}

// The log the fixture writes: records 1..20 in slots 0..19, then record 5
// rewritten (slot 20), record 9 rewritten (slot 21), record 5 again
// (slot 22).  newest[id] is the version each record reads back as.
class SalvageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(table_.Create(), ISAM_OK);
    const int16_t t = table_.def.table_number;
    for (uint32_t id = 1; id <= kRecords; ++id) {
      ASSERT_EQ(ADDREC(t, Image(id, 0).data()), ISAM_OK);
      newest_[id] = 0;
    }
    for (auto [id, version] : {std::pair<uint32_t, uint32_t>{5, 1}, {9, 1}, {5, 2}}) {
      std::vector<uint8_t> rec(kRecordLength);
      ASSERT_EQ(EQLREC(t + 1, Image(id, 0).data(), rec.data()), ISAM_OK);
      ASSERT_EQ(RWTREC(t, Image(id, version).data()), ISAM_OK);
      newest_[id] = version;
    }
    ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  }
  void TearDown() override {
    if (verify_at_end_ && !isam::testing::ExpectOpenTableVerifies(table_.def)) dir_.Keep();
    CLISAM();
  }

  std::string Data() const { return table_.base + ".dat"; }
  std::string Index() const { return table_.base + ".idx"; }
  int16_t Open(int16_t extra_mode = 0) {
    const int16_t saved = table_.def.data_mode;
    table_.def.data_mode = static_cast<int16_t>(saved | extra_mode);
    const int16_t st = table_.Open();
    table_.def.data_mode = saved;
    return st;
  }

  // Every record reads back by key 1 as expected: its newest version, or
  // not at all for the numbers in `gone`.
  void ExpectRecords(const std::vector<uint32_t>& gone) {
    const int16_t t = table_.def.table_number;
    for (uint32_t id = 1; id <= kRecords; ++id) {
      SCOPED_TRACE("record " + std::to_string(id));
      std::vector<uint8_t> rec(kRecordLength);
      const int16_t st = EQLREC(static_cast<int16_t>(t + 1), Image(id, 0).data(), rec.data());
      if (std::find(gone.begin(), gone.end(), id) != gone.end()) {
        EXPECT_EQ(st, ISAM_NO_RECORD);
      } else {
        ASSERT_EQ(st, ISAM_OK);
        EXPECT_TRUE(rec == Image(id, newest_[id]));
      }
    }
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(t, &info), ISAM_OK);
    EXPECT_EQ(info.records, kRecords - gone.size());
  }

  isam::testing::TempDir dir_;
  TwoKeyTable table_{dir_.File("t"), kRecordLength};
  std::map<uint32_t, uint32_t> newest_;
  // Cleared by a test that damages the table's files on purpose.
  bool verify_at_end_ = true;
};

// One case of damage to the data file's slots and what a salvage makes of it.
struct SlotDamage {
  const char* name;
  std::vector<long> slots;         // slots whose image gets a flipped byte
  long smashed_id_slot;            // slot whose record number field is overwritten, or -1
  std::vector<uint32_t> gone;      // records no longer there afterwards
  std::vector<std::string> named;  // per bad slot (in slot order), text its report holds
};

const SlotDamage kSlotDamages[] = {
    {"newest image bad, older one stale", {22}, -1, {5}, {"claims record 5", "slot 20 not used"}},
    {"superseded image bad", {20}, -1, {}, {"claims record 5", "superseded by slot 22"}},
    {"only image bad", {2}, -1, {3}, {"claims record 3", "no image that checks out"}},
    {"record number field smashed", {}, 2, {3}, {"names no record"}},
    {"two bad slots", {2, 22}, -1, {3, 5}, {"claims record 3", "claims record 5"}},
};

TEST_F(SalvageTest, ABadSlotCostsItsRecordNotTheTable) {
  const std::string pristine_data = Contents(Data());
  const std::string pristine_index = Contents(Index());
  for (const SlotDamage& c : kSlotDamages) {
    SCOPED_TRACE(c.name);
    { std::ofstream(Data(), std::ios::binary | std::ios::trunc) << pristine_data; }
    { std::ofstream(Index(), std::ios::binary | std::ios::trunc) << pristine_index; }
    std::vector<long> bad = c.slots;
    for (long s : c.slots) isam::testing::FlipBytes(Data(), SlotOffset(s) + 24 + 20);
    if (c.smashed_id_slot >= 0) {
      isam::testing::PatchBytes(Data(), SlotOffset(c.smashed_id_slot) + 8,
                                {0xff, 0xff, 0xff, 0x7f});
      bad.push_back(c.smashed_id_slot);
    }

    ASSERT_EQ(Open(), ISAM_OK);  // the index was closed clean: no rebuild at open
    const int16_t t = table_.def.table_number;
    std::vector<Finding> findings;
    EXPECT_EQ(isam_salvage(t, &Collect, &findings), ISAM_CORRUPT);
    ASSERT_EQ(findings.size(), bad.size());
    for (size_t i = 0; i < bad.size(); ++i) {
      EXPECT_EQ(findings[i].file, Data());
      EXPECT_EQ(findings[i].location, static_cast<uint64_t>(bad[i]));
      EXPECT_NE(findings[i].message.find("slot " + std::to_string(bad[i])), std::string::npos)
          << findings[i].message;
    }
    for (const std::string& text : c.named) {
      bool found = false;
      for (const Finding& f : findings) found = found || f.message.find(text) != std::string::npos;
      EXPECT_TRUE(found) << text;
    }
    ExpectRecords(c.gone);

    // The salvaged index is closed clean and trusted by a normal open; the
    // bad slots stay in the data file, where verify still shows them.
    ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
    ASSERT_EQ(Open(), ISAM_OK);
    ExpectRecords(c.gone);
    findings.clear();
    EXPECT_EQ(isam_verify(table_.def.table_number, &Collect, &findings), ISAM_CORRUPT);
    EXPECT_FALSE(findings.empty());
    for (const Finding& f : findings) EXPECT_EQ(f.file, Data()) << f.message;

    // Compaction keeps exactly the salvaged records and drops the bad slots.
    ASSERT_EQ(isam_compact(table_.def.table_number), ISAM_OK) << isam_last_error();
    findings.clear();
    EXPECT_EQ(isam_verify(table_.def.table_number, &Collect, &findings), ISAM_OK)
        << (findings.empty() ? "" : findings[0].message);
    ExpectRecords(c.gone);
    ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
    ASSERT_EQ(Open(), ISAM_OK);
    EXPECT_EQ(isam_verify(table_.def.table_number, nullptr, nullptr), ISAM_OK);
    ExpectRecords(c.gone);
    ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  }
}

TEST_F(SalvageTest, SalvageOfASoundTableKeepsEverything) {
  ASSERT_EQ(Open(), ISAM_OK);
  std::vector<Finding> findings;
  EXPECT_EQ(isam_salvage(table_.def.table_number, &Collect, &findings), ISAM_OK);
  EXPECT_TRUE(findings.empty());
  ExpectRecords({});
  EXPECT_EQ(isam_verify(table_.def.table_number, nullptr, nullptr), ISAM_OK);
}

// Before a salvage the index still serves the record of a bad slot, so a
// compaction, which would drop it, refuses and changes nothing.
TEST_F(SalvageTest, CompactionWaitsForTheSalvage) {
  isam::testing::FlipBytes(Data(), SlotOffset(22) + 40);
  ASSERT_EQ(Open(), ISAM_OK);
  const int16_t t = table_.def.table_number;
  EXPECT_EQ(isam_compact(t), ISAM_CORRUPT);
  EXPECT_NE(std::string(isam_last_error()).find("repair first"), std::string::npos)
      << isam_last_error();
  isam_table_info info{};
  ASSERT_EQ(isam_get_table_info(t, &info), ISAM_OK);
  EXPECT_EQ(info.slots, 23u);
  EXPECT_EQ(info.records, kRecords);
  EXPECT_EQ(isam_salvage(t, nullptr, nullptr), ISAM_CORRUPT);
  EXPECT_EQ(isam_compact(t), ISAM_OK) << isam_last_error();
  ExpectRecords({5});
}

// A strict rebuild that stops at a bad slot leaves the index as it was,
// under its name and clean: the table goes on as before the rebuild was
// asked for (the damaged record's read is the damage), and a repair open
// salvages it.
TEST_F(SalvageTest, AFailedRebuildLeavesTheIndexAsItWas) {
  isam::testing::FlipBytes(Data(), SlotOffset(22) + 40);
  verify_at_end_ = false;  // the salvage leaves the damaged slot in the data file
  const std::string index = Contents(Index());
  ASSERT_EQ(Open(), ISAM_OK);
  EXPECT_EQ(isam_rebuild_index(table_.def.table_number), ISAM_CORRUPT);
  EXPECT_TRUE(Contents(Index()) == index) << "the index file changed";
  std::vector<uint8_t> rec(kRecordLength);
  EXPECT_EQ(EQLREC(table_.def.table_number + 1, Image(4, 0).data(), rec.data()), ISAM_OK);
  EXPECT_EQ(EQLREC(table_.def.table_number + 1, Image(5, 0).data(), rec.data()), ISAM_CORRUPT);
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  EXPECT_TRUE(Contents(Index()) == index) << "the index file changed";

  ASSERT_EQ(Open(ISAM_MODE_REPAIR), ISAM_OK) << isam_last_error();
  EXPECT_EQ(isam_salvage(table_.def.table_number, nullptr, nullptr), ISAM_CORRUPT);
  ExpectRecords({5});
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  ASSERT_EQ(Open(), ISAM_OK);
  ExpectRecords({5});
}

// A data file that lost slots its index was closed clean over (here cut
// back to its two header copies, both saying it holds no slot) is damage for
// every kind of open, and nothing is written.
TEST_F(SalvageTest, ADataFileShorterThanTheCleanMarkIsDamage) {
  {
    std::string bytes = Contents(Data());
    bytes.resize(isam::kSlotsOffset);
    for (size_t copy = 0; copy < 2; ++copy) {
      uint8_t* at = reinterpret_cast<uint8_t*>(bytes.data()) + copy * isam::kHeaderLength;
      isam::DataHeader h;
      ASSERT_TRUE(isam::DecodeHeader(at, isam::kHeaderLength, &h).ok());
      h.durable_slots = 0;
      h.durable_sequence = 0;
      isam::EncodeHeader(h, at);
    }
    std::ofstream(Data(), std::ios::binary | std::ios::trunc) << bytes;
  }
  const std::string data = Contents(Data());
  const std::string index = Contents(Index());
  for (int16_t mode : {int16_t{0}, int16_t{ISAM_MODE_READONLY}, int16_t{ISAM_MODE_REPAIR}}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Open(mode), ISAM_CORRUPT);
    const std::string why = isam_last_error();
    EXPECT_NE(why.find(Data()), std::string::npos) << why;
    EXPECT_NE(why.find(Index()), std::string::npos) << why;
    EXPECT_NE(why.find("0 slots"), std::string::npos) << why;
    EXPECT_NE(why.find("over 23"), std::string::npos) << why;
    EXPECT_TRUE(Contents(Data()) == data);
    EXPECT_TRUE(Contents(Index()) == index);
  }
}

// The index is derived data: a repair open recreates a missing one, with
// the data file's mode (and owner, where the process may give it).
TEST_F(SalvageTest, ARepairOpenRecreatesAMissingIndex) {
  ASSERT_EQ(::chmod(Data().c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(Data().c_str(), 4321, 4322), 0);
  }
  ASSERT_EQ(::unlink(Index().c_str()), 0);
  EXPECT_EQ(Open(), ISAM_FILE_NOT_FOUND);
  EXPECT_EQ(Open(ISAM_MODE_READONLY), ISAM_FILE_NOT_FOUND);
  ASSERT_EQ(Open(ISAM_MODE_REPAIR), ISAM_OK) << isam_last_error();
  ExpectRecords({});
  ASSERT_EQ(CLIFIL(&table_.def), ISAM_OK);
  struct stat st {};
  ASSERT_EQ(::stat(Index().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  ASSERT_EQ(Open(), ISAM_OK);
  ExpectRecords({});
  EXPECT_EQ(isam_verify(table_.def.table_number, nullptr, nullptr), ISAM_OK);
}

TEST_F(SalvageTest, RepairModeIsForWritableOpensOfExistingTables) {
  EXPECT_EQ(Open(ISAM_MODE_REPAIR | ISAM_MODE_READONLY), ISAM_BAD_DEFINITION);
  TwoKeyTable other(dir_.File("new"), kRecordLength);
  other.def.data_mode = ISAM_MODE_REPAIR;
  EXPECT_EQ(other.Create(), ISAM_BAD_DEFINITION);
  EXPECT_FALSE(std::ifstream(other.base + ".dat").good());
}

// Failures in the middle of a rebuild, from the fault-injecting Env: the
// close never marks partial or stale trees clean, so the next open finds
// every record with its newest bytes.
class RebuildFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { isam::TEST_SetEnv(&env_); }
  void TearDown() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
  isam::testing::FaultEnv env_;
};

TEST_F(RebuildFaultTest, AFailedWriteInARebuildOrACompactionLeavesTheIndexNotClean) {
  struct Case {
    const char* name;
    isam::testing::Op op;
    uint64_t nth;  // counted from the start of the call
    std::function<int16_t(int16_t)> call;
  };
  const Case cases[] = {
      {"rebuild, first page write", isam::testing::Op::kWrite, 2, isam_rebuild_index},
      {"rebuild, a later page write", isam::testing::Op::kWrite, 3, isam_rebuild_index},
      {"salvage, first page write", isam::testing::Op::kWrite, 2,
       [](int16_t t) { return isam_salvage(t, nullptr, nullptr); }},
      // The first directory sync is the new data file's own; the second
      // comes after the rename.
      {"compaction, directory sync after the rename", isam::testing::Op::kSyncDirectory, 2,
       isam_compact},
      // The second open is the new data file's, after the rename: the index
      // is left as the failure finds it, which must not be clean over the
      // old file's slots.
      {"compaction, reopen after the rename", isam::testing::Op::kOpen, 2, isam_compact},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoKeyTable table("/t" + std::to_string(n++), kRecordLength);
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(table.Create(), ISAM_OK);
    // Rewrites, so that a compaction moves every record to another slot.
    for (uint32_t version = 0; version < 2; ++version) {
      for (uint32_t id = 1; id <= 400; ++id) {
        if (version == 0) {
          ASSERT_EQ(ADDREC(table.def.table_number, Image(id, 0).data()), ISAM_OK);
        } else if (id % 2 == 0) {
          std::vector<uint8_t> rec(kRecordLength);
          ASSERT_EQ(EQLREC(table.def.table_number + 1, Image(id, 0).data(), rec.data()), ISAM_OK);
          ASSERT_EQ(RWTREC(table.def.table_number, Image(id, 1).data()), ISAM_OK);
        }
      }
    }
    ASSERT_EQ(CLIFIL(&table.def), ISAM_OK);
    ASSERT_EQ(table.Open(), ISAM_OK);
    env_.FailNth(c.op, c.nth, ISAM_IO_ERROR);
    EXPECT_NE(c.call(table.def.table_number), ISAM_OK);
    env_.ClearFaults();
    (void)CLIFIL(&table.def);

    ASSERT_EQ(table.Open(), ISAM_OK) << isam_last_error();
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(table.def.table_number, &info), ISAM_OK);
    EXPECT_EQ(info.records, 400u);
    for (uint32_t id = 1; id <= 400; id += 7) {
      std::vector<uint8_t> rec(kRecordLength);
      ASSERT_EQ(EQLREC(table.def.table_number + 1, Image(id, 0).data(), rec.data()), ISAM_OK);
      EXPECT_TRUE(rec == Image(id, id % 2 == 0 ? 1 : 0)) << id;
    }
    EXPECT_EQ(isam_verify(table.def.table_number, nullptr, nullptr), ISAM_OK);
    ASSERT_EQ(CLISAM(), ISAM_OK);
  }
}

}  // namespace
