// Index rebuild on worker threads: however many threads the scan, the key
// values and the sorts are spread over, the rebuilt index must be the one
// a single thread builds, byte for byte, and a damaged log must be
// reported at the same slot.  The table has a short unique key, a unique
// key longer than 16 bytes whose values agree on their first 16 bytes in
// large groups, a key with duplicates whose few values the record-number
// suffix orders, and a unique key of two segments; some records are
// rewritten, several times for a few, so images of one record sit in the
// ranges of different threads and the newest must win.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data/data_format.h"
#include "io/env.h"
#include "support/temp_dir.h"
#include "table/table.h"

namespace isam {
namespace {

constexpr uint32_t kRecordLength = 48;
constexpr uint32_t kRecords = 40000;

TableSchema Schema() {
  TableSchema s;
  s.record_length = kRecordLength;
  auto key = [&](uint16_t length, bool duplicates, std::vector<SegmentSchema> segments) {
    KeySchema k;
    k.length = length;
    k.duplicates = duplicates;
    k.segments = std::move(segments);
    s.keys.push_back(k);
  };
  key(4, false, {{0, 4}});           // unique per record
  key(24, false, {{4, 24}});         // 3 values of the first 16 bytes
  key(12, true, {{28, 8}});          // 5 values, plus the suffix
  key(8, false, {{40, 4}, {0, 4}});  // version, then key 1
  return s;
}

// The image of record `id` (1-based) at `version`.
std::vector<uint8_t> Record(uint32_t id, uint32_t version) {
  std::vector<uint8_t> r(kRecordLength, 0);
  const uint32_t unique = id * 2654435761u;  // distinct for distinct ids
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(unique >> (24 - 8 * i));
  std::memset(r.data() + 4, 0x40 + static_cast<int>((id + version) % 3), 16);
  for (int i = 0; i < 8; ++i) r[20 + i] = static_cast<uint8_t>((~unique) >> (4 * i));
  r[35] = static_cast<uint8_t>((id + version) % 5);
  r[40] = static_cast<uint8_t>(version);
  std::memcpy(r.data() + 44, &id, 4);  // in no key: lets a test name the record
  return r;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ParallelRebuildTest : public ::testing::Test {
 protected:
  // Adds every record, rewrites some, and drops the table without closing
  // it, as a writer that dies leaves it: the index is marked dirty.
  void SetUp() override {
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Create(env_, Data(base_), Index(base_), Schema(), {}, &t).ok());
    for (uint32_t id = 1; id <= kRecords; ++id) {
      ASSERT_TRUE(t->Add(Record(id, 0).data()).ok());
    }
    std::mt19937 rng(11);
    std::vector<uint32_t> version(kRecords + 1, 0);
    for (uint32_t i = 0; i < kRecords / 4; ++i) {
      const uint32_t id = 1 + (i % 50 == 0 ? 7 : rng() % kRecords);
      std::vector<uint8_t> rec(kRecordLength);
      ASSERT_TRUE(t->Equal(0, Record(id, 0).data(), rec.data()).ok()) << id;  // makes it current
      ASSERT_TRUE(t->Rewrite(Record(id, ++version[id]).data()).ok()) << id;
    }
    newest_ = std::move(version);
  }

  std::string Data(const std::string& base) const { return base + ".dat"; }
  std::string Index(const std::string& base) const { return base + ".idx"; }

  // A copy of the files as the writer left them, for one open.
  std::string Copy(const std::string& name) {
    std::string base = dir_.File(name);
    std::filesystem::copy_file(Data(base_), Data(base));
    std::filesystem::copy_file(Index(base_), Index(base));
    return base;
  }

  Status Open(const std::string& base, unsigned threads, std::unique_ptr<Table>* t) {
    TableOptions o;
    o.rebuild_threads = threads;
    return Table::Open(env_, Data(base), Index(base), Schema(), o, t);
  }

  // Every key walked in order: the records as delivered.
  static std::vector<std::vector<uint8_t>> Walk(Table* t, size_t k) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> rec(kRecordLength);
    Status st = t->First(k, rec.data());
    while (st.ok()) {
      out.push_back(rec);
      st = t->Next(k, rec.data());
    }
    EXPECT_TRUE(st.is(ISAM_NO_RECORD)) << st.ToString();
    return out;
  }

  Env* env_ = Env::Posix();
  testing::TempDir dir_;
  std::string base_ = dir_.File("orig");
  std::vector<uint32_t> newest_;
};

TEST_F(ParallelRebuildTest, AnyThreadCountBuildsTheSingleThreadIndex) {
  std::string want_index;
  std::vector<std::vector<std::vector<uint8_t>>> want_walks;
  for (unsigned threads : {1u, 2u, 3u, 8u, 16u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string base = Copy("t" + std::to_string(threads));
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(base, threads, &t).ok());
    isam_table_info info;
    EXPECT_TRUE(t->Info(&info).ok());
    EXPECT_EQ(info.index_rebuilt, 1);
    EXPECT_EQ(info.records, kRecords);
    ASSERT_TRUE(t->Verify([](const std::string& file, uint64_t at, const std::string& what) {
                   ADD_FAILURE() << file << " " << at << ": " << what;
                 }).ok());
    std::vector<std::vector<std::vector<uint8_t>>> walks;
    for (size_t k = 0; k < Schema().keys.size(); ++k) walks.push_back(Walk(t.get(), k));
    ASSERT_TRUE(t->Close().ok());
    const std::string index = Slurp(Index(base));
    if (threads == 1) {
      // The single-thread result: every key holds each record's newest
      // image once.
      for (const auto& walk : walks) {
        ASSERT_EQ(walk.size(), kRecords);
        std::vector<bool> seen(kRecords + 1, false);
        for (const auto& rec : walk) {
          uint32_t id;
          std::memcpy(&id, rec.data() + 44, 4);
          ASSERT_TRUE(id >= 1 && id <= kRecords && !seen[id]) << id;
          seen[id] = true;
          EXPECT_EQ(rec, Record(id, newest_[id])) << "record " << id;
        }
      }
      want_index = index;
      want_walks = walks;
    } else {
      EXPECT_EQ(walks, want_walks);
      EXPECT_TRUE(index == want_index) << "index files differ";
    }
  }
}

TEST_F(ParallelRebuildTest, DamageIsReportedAtTheLowestSlotWhateverTheThreads) {
  // A clean close first, so the slots lie before the durable point and the
  // open takes them as they are; the rebuild's scan must find the damage.
  {
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(base_, 1, &t).ok());
    ASSERT_TRUE(t->Close().ok());
  }
  const uint64_t slot_length = SlotLengthFor(kRecordLength);
  {
    std::fstream f(Data(base_), std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t slot : {uint64_t{41000}, uint64_t{9000}, uint64_t{30000}}) {
      f.seekp(static_cast<std::streamoff>(kSlotsOffset + slot * slot_length + 20));
      f.put('\x5a');
    }
  }
  for (unsigned threads : {1u, 4u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string base = Copy("d" + std::to_string(threads));
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(base, threads, &t).ok());
    const Status st = t->RebuildIndex();
    EXPECT_TRUE(st.is(ISAM_CORRUPT)) << st.ToString();
    EXPECT_NE(st.ToString().find("slot 9000:"), std::string::npos) << st.ToString();
  }
}

TEST_F(ParallelRebuildTest, ARepeatedUniqueValueNamesBothRecordsWhateverTheThreads) {
  {
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(base_, 1, &t).ok());
    ASSERT_TRUE(t->Close().ok());
  }
  // Two records never rewritten, so slot id - 1 holds each one's only
  // image; the later one's image gets the earlier one's key 1 value, with
  // a checksum that holds.
  uint32_t a = 9000, b = 31000;
  while (newest_[a] != 0) ++a;
  while (newest_[b] != 0) ++b;
  {
    std::fstream f(Data(base_), std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> header(kHeaderLength);
    f.read(reinterpret_cast<char*>(header.data()), kHeaderLength);
    DataHeader h;
    ASSERT_TRUE(DecodeHeader(header.data(), header.size(), &h).ok());
    const uint64_t slot_length = SlotLengthFor(kRecordLength);
    std::vector<uint8_t> slot(slot_length);
    const auto at = static_cast<std::streamoff>(kSlotsOffset + (b - 1) * slot_length);
    f.seekg(at);
    f.read(reinterpret_cast<char*>(slot.data()), static_cast<std::streamsize>(slot_length));
    ASSERT_EQ(SlotRecordId(slot.data()), b);
    std::vector<uint8_t> image = Record(b, 0);
    std::memcpy(image.data(), Record(a, 0).data(), 4);
    EncodeSlot(h.pairing_id, static_cast<uint32_t>(slot_length), kRecordLength, b,
               SlotSequence(slot.data()), image.data(), slot.data());
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(slot.data()), static_cast<std::streamsize>(slot_length));
  }
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string base = Copy("u" + std::to_string(threads));
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(base, threads, &t).ok());
    const std::string why = t->RebuildIndex().ToString();
    EXPECT_NE(why.find("records " + std::to_string(std::min(a, b))), std::string::npos) << why;
    EXPECT_NE(why.find(" and " + std::to_string(std::max(a, b))), std::string::npos) << why;
    EXPECT_NE(why.find("unique key 1"), std::string::npos) << why;
  }
}

TEST(ParallelRebuildKeyless, ATableWithoutKeysReopensAfterADeath) {
  testing::TempDir dir;
  TableSchema schema;
  schema.record_length = 8;
  const std::string data = dir.File("k.dat"), index = dir.File("k.idx");
  {
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Create(Env::Posix(), data, index, schema, {}, &t).ok());
    const uint8_t rec[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t->Add(rec).ok());
  }  // dropped without a close
  TableOptions o;
  o.rebuild_threads = 4;
  std::unique_ptr<Table> t;
  const Status st = Table::Open(Env::Posix(), data, index, schema, o, &t);
  ASSERT_TRUE(st.ok()) << st.ToString();
  isam_table_info info;
  EXPECT_TRUE(t->Info(&info).ok());
  EXPECT_EQ(info.records, 1000u);
  EXPECT_TRUE(t->Close().ok());
}

}  // namespace
}  // namespace isam
