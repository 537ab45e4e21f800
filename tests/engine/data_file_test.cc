// The data file: a log of checksummed slots.  Run against the real disk
// and against the fault-injecting Env; byte surgery on the files shows
// what a writable open cuts off, what it refuses, and that no file content
// makes it crash.
#include "data/data_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "data/data_format.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace isam {
namespace {

using testing::FaultEnv;
using testing::Op;
using testing::TempDir;

TableSchema MakeSchema(uint32_t record_length) {
  TableSchema s;
  s.record_length = record_length;
  s.keys.push_back(KeySchema{8, false, {SegmentSchema{0, 8}}});
  return s;
}

const uint8_t kPairing[kPairingIdLength] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string Image(uint32_t length, uint64_t seed) {
  std::mt19937_64 rng(seed * 1000003 + length);
  std::string s(length, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// What the log should hold: per slot, the record id and the image.
struct Written {
  uint32_t id;
  std::string image;
};

DataFileOptions NoAutoSync() {
  DataFileOptions o;
  o.sync_every_writes = 0;
  o.sync_every_micros = 0;
  return o;
}

// Recomputes the checksum of a header copy after surgery on its fields.
void ResealHeader(std::string& b, size_t copy) {
  auto* p = reinterpret_cast<uint8_t*>(&b[copy * kHeaderLength]);
  const uint32_t at = SchemaLengthOffset(std::min<uint32_t>(GetU32(p + 8), kDataFormatVersion));
  const size_t end = at + 4 + std::min<uint32_t>(GetU32(p + at), 3900);
  PutU32(p + end, crc32c::Mask(crc32c::Value(p, end)));
}

enum class Disk { kReal, kFault };

class DataFileTest : public ::testing::TestWithParam<Disk> {
 protected:
  DataFileTest() {
    if (GetParam() == Disk::kReal) {
      dir_ = std::make_unique<TempDir>();
      env_ = Env::Posix();
      path_ = dir_->File("t.dat");
    } else {
      env_ = &fault_;
      path_ = "/disk/t.dat";
    }
  }

  std::string Bytes() {
    std::string b;
    if (GetParam() == Disk::kFault) {
      EXPECT_TRUE(fault_.GetContents(path_, &b));
    } else {
      std::ifstream in(path_, std::ios::binary);
      b.assign(std::istreambuf_iterator<char>(in), {});
    }
    return b;
  }
  void SetBytes(const std::string& b) {
    if (GetParam() == Disk::kFault) {
      fault_.SetContents(path_, b);
    } else {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
  }

  Status Create(const DataFileOptions& o = {}) {
    return DataFile::Create(env_, path_, schema_, kPairing, o, &df_);
  }
  Status Open(const DataFileOptions& o = {}) {
    df_.reset();
    return DataFile::Open(env_, path_, schema_, o, &df_);
  }
  // Appends a new record (id 0) or a new image of `id`, remembering it.
  void Append(uint32_t id = 0) {
    std::string img = Image(schema_.record_length, written_.size() + 7 * id);
    uint64_t slot = 0;
    Status st = df_->Append(U8(img), &id, &slot);
    ASSERT_TRUE(st.ok()) << st.ToString();
    ASSERT_EQ(slot, written_.size());
    written_.push_back({id, img});
  }
  // Every slot of the open file matches written_[0, count).
  void ExpectLog(uint64_t count) {
    ASSERT_EQ(df_->slot_count(), count);
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* image;
      uint32_t id;
      Status st = df_->Read(i, &image, &id);
      ASSERT_TRUE(st.ok()) << "slot " << i << ": " << st.ToString();
      ASSERT_EQ(id, written_[i].id) << "slot " << i;
      ASSERT_EQ(0, std::memcmp(image, written_[i].image.data(), written_[i].image.size()))
          << "slot " << i;
    }
  }
  uint64_t SlotOffset(uint64_t i) const {
    return kSlotsOffset + i * SlotLengthFor(schema_.record_length);
  }

  FaultEnv fault_;
  std::unique_ptr<TempDir> dir_;
  Env* env_ = nullptr;
  std::string path_;
  TableSchema schema_ = MakeSchema(61);  // 3 bytes of slot padding
  std::unique_ptr<DataFile> df_;
  std::vector<Written> written_;
};

INSTANTIATE_TEST_SUITE_P(Disks, DataFileTest, ::testing::Values(Disk::kReal, Disk::kFault),
                         [](const auto& param_info) {
                           return std::string(param_info.param == Disk::kReal ? "Real" : "Fault");
                         });

TEST_P(DataFileTest, AppendsReadBackAndSurviveCloseAndReopen) {
  ASSERT_TRUE(Create().ok());
  std::unique_ptr<DataFile> again;
  EXPECT_TRUE(DataFile::Create(env_, path_, schema_, kPairing, {}, &again).is(ISAM_FILE_EXISTS));
  for (int i = 0; i < 300; ++i) Append();
  Append(5);    // a rewrite: new image of record 5
  Append(500);  // an id past the next one, as compaction gives: advances it
  EXPECT_EQ(df_->next_record_id(), 501u);
  ExpectLog(written_.size());
  const uint8_t* image;
  uint32_t id;
  EXPECT_TRUE(df_->Read(written_.size(), &image, &id).is(ISAM_BAD_ARGUMENT));
  const uint64_t seq = df_->last_sequence();
  ASSERT_TRUE(df_->Close().ok());
  EXPECT_EQ(Bytes().size(), SlotOffset(written_.size())) << "close gives reserved space back";

  ASSERT_TRUE(Open().ok());
  EXPECT_FALSE(df_->recovered());
  EXPECT_EQ(df_->next_record_id(), 501u);
  EXPECT_EQ(df_->last_sequence(), seq);
  EXPECT_EQ(0, std::memcmp(df_->pairing_id(), kPairing, kPairingIdLength));
  ExpectLog(written_.size());
  // The newest slot of record 5 is the last one that names it.
  uint64_t newest = 0;
  ASSERT_TRUE(df_->Scan([&](uint64_t slot, uint32_t rid, const uint8_t*) {
                   if (rid == 5) newest = slot;
                   return Status::OK();
                 })
                  .ok());
  EXPECT_EQ(newest, 300u);
  EXPECT_TRUE(df_->Verify([](uint64_t, const std::string& m) { ADD_FAILURE() << m; }).ok());
  Append();
  ASSERT_TRUE(df_->Close().ok());
  ASSERT_TRUE(Open().ok());
  ExpectLog(written_.size());
}

TEST_P(DataFileTest, ReopenWithoutCloseFindsEveryAppendedSlot) {
  ASSERT_TRUE(Create(NoAutoSync()).ok());
  for (int i = 0; i < 50; ++i) Append();
  ASSERT_TRUE(df_->Sync().ok());
  for (int i = 0; i < 70; ++i) Append(i % 3 == 0 ? 1 + i : 0);
  df_.reset();  // as if the process died: the bytes are in the page cache
  ASSERT_TRUE(Open().ok());
  EXPECT_TRUE(df_->recovered());
  ExpectLog(written_.size());
  EXPECT_EQ(Bytes().size(), SlotOffset(written_.size()));
}

// A crash while the last slot was being written, in its different forms.
// Slot `last` is past the durable point.
TEST_P(DataFileTest, TornTailIsCutOffByAWritableOpenAndLeftByAReadOnlyOne) {
  struct Case {
    const char* name;
    int keep;  // slots expected to survive, relative to all written
    void (*damage)(std::string& bytes, uint64_t last_offset, uint32_t slot_length);
  };
  const Case cases[] = {
      {"truncated mid-slot", -1,
       [](std::string& b, uint64_t at, uint32_t len) { b.resize(at + len / 2); }},
      {"truncated at the slot's start", -1,
       [](std::string& b, uint64_t at, uint32_t) { b.resize(at); }},
      {"garbage after the last slot", 0,
       [](std::string& b, uint64_t at, uint32_t len) {
         b.resize(std::max<size_t>(b.size(), at + 3 * len));
         for (uint64_t i = at + len; i < at + 3 * len; ++i) b[i] = static_cast<char>(i * 131);
       }},
      {"random bytes in the last slot", -1,
       [](std::string& b, uint64_t at, uint32_t len) {
         std::mt19937 rng(42);
         for (uint64_t i = at + 8; i < at + len; ++i) b[i] = static_cast<char>(rng());
       }},
      {"one flipped bit in the last slot", -1,
       [](std::string& b, uint64_t at, uint32_t len) { b[at + len - 9] ^= 0x10; }},
      {"last slot zeroed", -1,
       [](std::string& b, uint64_t at, uint32_t len) { std::fill_n(&b[at], len, '\0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (GetParam() == Disk::kReal) std::remove(path_.c_str());
    fault_.Remove(path_).IgnoreError();
    written_.clear();
    ASSERT_TRUE(Create(NoAutoSync()).ok());
    for (int i = 0; i < 20; ++i) Append();
    ASSERT_TRUE(df_->Sync().ok());
    for (int i = 0; i < 5; ++i) Append();
    df_.reset();
    std::string bytes = Bytes();
    const uint32_t len = SlotLengthFor(schema_.record_length);
    c.damage(bytes, SlotOffset(written_.size() - 1), len);
    SetBytes(bytes);
    const uint64_t expect = written_.size() + c.keep;

    DataFileOptions ro;
    ro.read_only = true;
    ASSERT_TRUE(Open(ro).ok());
    ExpectLog(expect);
    df_.reset();
    EXPECT_TRUE(Bytes() == bytes) << "a read-only open changes nothing";

    ASSERT_TRUE(Open(NoAutoSync()).ok());
    EXPECT_TRUE(df_->recovered());
    ExpectLog(expect);
    EXPECT_EQ(Bytes().size(), SlotOffset(expect)) << "the invalid tail is cut off";
    written_.resize(expect);
    // New slots take the place of the cut ones; nothing stale comes back.
    Append();
    df_.reset();
    ASSERT_TRUE(Open().ok());
    ExpectLog(expect + 1);
    ASSERT_TRUE(df_->Close().ok());
  }
}

// Damage to slots the header says are durable is corruption, found at open
// or on Read, reported by Verify, and never a crash.
TEST_P(DataFileTest, DamageBeforeTheDurablePointIsCorrupt) {
  struct Case {
    const char* name;
    uint64_t slot;
    size_t byte;  // within the slot
    bool zero_slot;
  };
  const Case cases[] = {
      {"zeroed slot", 3, 0, true},
      {"flipped image byte", 7, 40, false},
      {"flipped state", 0, 1, false},
      {"flipped record id", 9, 9, false},
      {"flipped sequence", 5, 17, false},
      {"flipped checksum", 11, 5, false},
      {"flipped padding", 2, 24 + 61 + 1, false},
  };
  ASSERT_TRUE(Create().ok());
  for (int i = 0; i < 12; ++i) Append();
  ASSERT_TRUE(df_->Close().ok());
  const std::string good = Bytes();
  const uint32_t len = SlotLengthFor(schema_.record_length);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    const uint64_t at = SlotOffset(c.slot);
    if (c.zero_slot) {
      std::fill_n(&bad[at], len, '\0');
    } else {
      bad[at + c.byte] ^= 0x04;
    }
    SetBytes(bad);
    ASSERT_TRUE(Open().ok());
    const uint8_t* image;
    uint32_t id;
    Status st = df_->Read(c.slot, &image, &id);
    EXPECT_TRUE(st.is(ISAM_CORRUPT)) << st.ToString();
    EXPECT_NE(st.context().find("slot " + std::to_string(c.slot)), std::string::npos)
        << st.context();
    EXPECT_TRUE(df_->Read(c.slot == 0 ? 1 : 0, &image, &id).ok()) << "other slots still read";
    std::vector<uint64_t> found;
    EXPECT_TRUE(df_->Verify([&](uint64_t where, const std::string&) { found.push_back(where); })
                    .is(ISAM_CORRUPT));
    EXPECT_EQ(found, std::vector<uint64_t>{c.slot});
    ASSERT_TRUE(df_->Close().ok());
  }
  // A file cut inside the durable slots cannot be opened.
  SetBytes(good.substr(0, SlotOffset(6) + 10));
  EXPECT_TRUE(Open().is(ISAM_CORRUPT));
}

TEST_P(DataFileTest, HeaderCopiesStandInForEachOther) {
  ASSERT_TRUE(Create().ok());
  for (int i = 0; i < 30; ++i) Append();
  ASSERT_TRUE(df_->Close().ok());
  const std::string good = Bytes();
  struct Case {
    const char* name;
    void (*damage)(std::string& b);
    int16_t code;
    int64_t slots = -1;  // -1: every slot written
  };
  const Case cases[] = {
      {"copy A zeroed", [](std::string& b) { std::fill_n(&b[0], kHeaderLength, '\0'); }, ISAM_OK},
      {"copy B flipped", [](std::string& b) { b[kHeaderLength + 50] ^= 1; }, ISAM_OK},
      {"both flipped",
       [](std::string& b) {
         b[30] ^= 1;
         b[kHeaderLength + 30] ^= 1;
       },
       ISAM_CORRUPT},
      {"both with a wrong slot length",
       [](std::string& b) {
         for (size_t c = 0; c < 2; ++c) {
           PutU32(reinterpret_cast<uint8_t*>(&b[c * kHeaderLength + 20]), 8);
           ResealHeader(b, c);
         }
       },
       ISAM_CORRUPT},
      {"both with an absurd schema length",
       [](std::string& b) {
         for (size_t c = 0; c < 2; ++c) {
           PutU32(reinterpret_cast<uint8_t*>(
                      &b[c * kHeaderLength + SchemaLengthOffset(kDataFormatVersion)]),
                  0xfffffff0u);
           ResealHeader(b, c);
         }
       },
       ISAM_CORRUPT},
      {"both claiming absurdly many durable slots",
       [](std::string& b) {
         for (size_t c = 0; c < 2; ++c) {
           PutU64(reinterpret_cast<uint8_t*>(&b[c * kHeaderLength + 48]), ~uint64_t{0} / 3);
           ResealHeader(b, c);
         }
       },
       ISAM_CORRUPT},
      {"newer format version",
       [](std::string& b) {
         for (size_t c = 0; c < 2; ++c) {
           PutU32(reinterpret_cast<uint8_t*>(&b[c * kHeaderLength + 8]), kDataFormatVersion + 1);
           ResealHeader(b, c);
         }
       },
       ISAM_BAD_VERSION},
      // A later format may lay its checksum out otherwise: the version is
      // judged before it, so the file is not called corrupt.
      {"newer format version, checksum not resealed",
       [](std::string& b) {
         for (size_t c = 0; c < 2; ++c)
           PutU32(reinterpret_cast<uint8_t*>(&b[c * kHeaderLength + 8]), kDataFormatVersion + 1);
       },
       ISAM_BAD_VERSION},
      {"newer format version with another schema length, checksum not resealed",
       [](std::string& b) {
         for (size_t c = 0; c < 2; ++c) {
           PutU32(reinterpret_cast<uint8_t*>(&b[c * kHeaderLength + 8]), 1000);
           PutU32(reinterpret_cast<uint8_t*>(
                      &b[c * kHeaderLength + SchemaLengthOffset(kDataFormatVersion)]),
                  0xfffffff0u);
         }
       },
       ISAM_BAD_VERSION},
      {"empty file", [](std::string& b) { b.clear(); }, ISAM_CORRUPT},
      {"cut inside copy A", [](std::string& b) { b.resize(100); }, ISAM_CORRUPT},
      // Copy A is the older one and claims no slots: all it can say is
      // that the log is empty.
      {"cut inside copy B", [](std::string& b) { b.resize(kHeaderLength + 100); }, ISAM_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(bad);
    SetBytes(bad);
    Status st = Open();
    ASSERT_EQ(st.code(), c.code) << st.ToString();
    if (st.ok()) {
      ExpectLog(c.slots < 0 ? written_.size() : static_cast<uint64_t>(c.slots));
      ASSERT_TRUE(df_->Close().ok());
    } else {
      EXPECT_TRUE(Bytes() == bad) << "a refused open changes nothing";
    }
  }
}

// Random damage anywhere in the file, resealed header copies included, so
// the checks behind the checksums are reached too: every outcome is a
// status, never a crash or a read outside the file (ASan watches).
TEST_P(DataFileTest, RandomDamageGivesStatusesOnly) {
  ASSERT_TRUE(Create().ok());
  for (int i = 0; i < 40; ++i) Append(i % 4 == 3 ? 2 : 0);
  ASSERT_TRUE(df_->Close().ok());
  const std::string good = Bytes();
  std::mt19937_64 rng(7);
  const int rounds = GetParam() == Disk::kReal ? 60 : 400;
  for (int r = 0; r < rounds; ++r) {
    std::string bad = good;
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      const size_t at = rng() % (rng() % 2 == 0 ? kSlotsOffset : bad.size());
      bad[at] = static_cast<char>(rng());
    }
    if (rng() % 2 == 0) {
      ResealHeader(bad, 0);
      ResealHeader(bad, 1);
    }
    if (rng() % 4 == 0) bad.resize(rng() % bad.size());
    SetBytes(bad);
    DataFileOptions o;
    o.read_only = rng() % 2 == 0;
    if (!Open(o).ok()) continue;
    Status st = df_->Scan([](uint64_t, uint32_t, const uint8_t*) { return Status::OK(); });
    EXPECT_TRUE(st.ok() || st.is(ISAM_CORRUPT)) << st.ToString();
    st = df_->Verify([](uint64_t, const std::string&) {});
    EXPECT_TRUE(st.ok() || st.is(ISAM_CORRUPT)) << st.ToString();
    df_.reset();
  }
}

TEST_P(DataFileTest, RefusesAnotherDefinitionAndASecondOpener) {
  ASSERT_TRUE(Create().ok());
  Append();
  ASSERT_TRUE(df_->Close().ok());
  const std::string before = Bytes();

  TableSchema other_length = MakeSchema(57);
  TableSchema other_key = schema_;
  other_key.keys[0].duplicates = true;
  other_key.keys[0].length = 12;
  for (const TableSchema& s : {other_length, other_key}) {
    std::unique_ptr<DataFile> f;
    EXPECT_TRUE(DataFile::Open(env_, path_, s, {}, &f).is(ISAM_DEFINITION_MISMATCH));
  }
  EXPECT_TRUE(Bytes() == before) << "a refused open changes nothing";

  // Two writers exclude each other; a reader opens beside a writer, and a
  // writer beside readers.
  struct Case {
    bool first_read_only, second_read_only, locked;
  };
  const Case cases[] = {
      {false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}};
  for (const Case& c : cases) {
    DataFileOptions a, b;
    a.read_only = c.first_read_only;
    b.read_only = c.second_read_only;
    ASSERT_TRUE(Open(a).ok());
    const std::string opened = Bytes();
    std::unique_ptr<DataFile> second;
    EXPECT_EQ(DataFile::Open(env_, path_, schema_, b, &second).is(ISAM_LOCKED), c.locked);
    if (c.locked) {
      EXPECT_TRUE(Bytes() == opened) << "a locked-out open changes nothing";
    }
    second.reset();
    ASSERT_TRUE(df_->Close().ok());
  }
}

TEST(DataFileFaultTest, SyncPointsFollowThePolicy) {
  struct Case {
    uint32_t every_writes;
    uint64_t every_micros;
    uint64_t quiet_micros;  // passes after the create, before the first append
    uint64_t micros_per_append;
    int appends;
    uint64_t syncs;
    DataFileOptions::SyncPoints by = DataFileOptions::SyncPoints::kAppend;
  };
  const DataFileOptions defaults;
  constexpr auto kOwner = DataFileOptions::SyncPoints::kOwner;
  const Case cases[] = {
      // The default policy: a second of writing, however many writes, takes
      // one sync point; no time passing takes none.
      {defaults.sync_every_writes, defaults.sync_every_micros, 0, 0, 100'000, 0},
      {defaults.sync_every_writes, defaults.sync_every_micros, 0, 1000, 2500, 2},
      // The second runs from the first write not yet durable, not from the
      // last sync point: a burst after a quiet spell is not synced at once.
      {defaults.sync_every_writes, defaults.sync_every_micros, 5'000'000, 0, 4000, 0},
      {defaults.sync_every_writes, defaults.sync_every_micros, 5'000'000, 1000, 1001, 1},
      {1000, 1'000'000, 0, 0, 2500, 2},  // a count of writes
      {1000, 1'000'000, 0, 100, 2500, 2 + 0},
      {0, 1000, 0, 100, 95, 8},  // time alone: the 11th append after a sync point
      {1, 0, 0, 0, 5, 5},
      {0, 0, 0, 1000, 50, 0},
      // Sync points left to the owner: none at any append, whatever the
      // policy says (a compaction's new file, synced once at its end).
      {1, 0, 0, 0, 5, 0, kOwner},
      {defaults.sync_every_writes, defaults.sync_every_micros, 0, 1000, 2500, 0, kOwner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.every_writes << " writes, " << c.every_micros << " us");
    FaultEnv env;
    DataFileOptions o;
    o.sync_every_writes = c.every_writes;
    o.sync_every_micros = c.every_micros;
    o.sync_points = c.by;
    std::unique_ptr<DataFile> df;
    ASSERT_TRUE(DataFile::Create(&env, "f", MakeSchema(56), kPairing, o, &df).ok());
    const uint64_t start = env.Count(Op::kSync);
    const std::string img = Image(56, 1);
    env.AdvanceMicros(c.quiet_micros);
    for (int i = 0; i < c.appends; ++i) {
      env.AdvanceMicros(c.micros_per_append);
      uint32_t id = 0;
      uint64_t slot;
      ASSERT_TRUE(df->Append(U8(img), &id, &slot).ok());
    }
    EXPECT_EQ(env.Count(Op::kSync) - start, c.syncs);
  }
}

TEST(DataFileFaultTest, FailedSyncDisablesWritesUntilReopen) {
  FaultEnv env;
  const TableSchema schema = MakeSchema(56);
  DataFileOptions o;
  o.sync_every_writes = 10;
  std::unique_ptr<DataFile> df;
  ASSERT_TRUE(DataFile::Create(&env, "f", schema, kPairing, o, &df).ok());
  const std::string img = Image(56, 3);
  uint32_t id;
  uint64_t slot;
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(df->Append(U8(img), &(id = 0), &slot).ok());
  env.FailNth(Op::kSync, 1, ISAM_IO_ERROR);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(df->Append(U8(img), &(id = 0), &slot).ok());
  EXPECT_TRUE(df->Append(U8(img), &(id = 0), &slot).is(ISAM_IO_ERROR));
  EXPECT_TRUE(df->write_disabled());
  EXPECT_EQ(df->slot_count(), 19u) << "the append whose sync failed is not in the log";
  const uint64_t syncs = env.Count(Op::kSync);
  EXPECT_TRUE(df->Append(U8(img), &(id = 0), &slot).is(ISAM_WRITE_DISABLED));
  EXPECT_TRUE(df->Sync().is(ISAM_WRITE_DISABLED));
  EXPECT_EQ(env.Count(Op::kSync), syncs) << "a failed sync is never retried as if it had worked";
  const uint8_t* image;
  EXPECT_TRUE(df->Read(18, &image, &id).ok());
  EXPECT_FALSE(df->Close().ok());
  df.reset();

  env.ClearFaults();
  ASSERT_TRUE(DataFile::Open(&env, "f", schema, o, &df).ok());
  EXPECT_FALSE(df->write_disabled());
  EXPECT_EQ(df->slot_count(), 19u);
  ASSERT_TRUE(df->Append(U8(img), &(id = 0), &slot).ok());
  EXPECT_EQ(slot, 19u);
  EXPECT_EQ(id, 20u);
  ASSERT_TRUE(df->Close().ok());
}

TEST(DataFileFaultTest, DiskFullLeavesTheLogWholeAndReadable) {
  for (uint32_t record_length : {56u, 19280u}) {
    SCOPED_TRACE(record_length);
    FaultEnv env;
    const TableSchema schema = MakeSchema(record_length);
    const uint32_t len = SlotLengthFor(record_length);
    // Room for the headers and a little over 40 slots, far below one extent.
    env.SetQuota(kSlotsOffset + 40 * len + len / 2);
    std::unique_ptr<DataFile> df;
    ASSERT_TRUE(DataFile::Create(&env, "f", schema, kPairing, {}, &df).ok());
    std::vector<std::string> images;
    Status st;
    for (int i = 0; i < 1000 && st.ok(); ++i) {
      images.push_back(Image(record_length, i));
      uint32_t id = 0;
      uint64_t slot;
      st = df->Append(U8(images.back()), &id, &slot);
    }
    ASSERT_TRUE(st.is(ISAM_DISK_FULL)) << st.ToString();
    images.pop_back();
    EXPECT_EQ(images.size(), 40u) << "the last free space still takes slots";
    EXPECT_EQ(df->slot_count(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      const uint8_t* image;
      uint32_t id;
      ASSERT_TRUE(df->Read(i, &image, &id).ok());
      ASSERT_EQ(0, std::memcmp(image, images[i].data(), record_length));
    }
    ASSERT_TRUE(df->Close().ok());
    ASSERT_TRUE(DataFile::Open(&env, "f", schema, {}, &df).ok());
    EXPECT_EQ(df->slot_count(), images.size());
    EXPECT_TRUE(df->Verify([](uint64_t, const std::string& m) { ADD_FAILURE() << m; }).ok());
  }
}

// Slots of 1 KiB and more go to the file as header, image and padding
// rather than as one encoded slot: the bytes on the disk must be exactly
// what EncodeSlot gives, with and without padding, on the real file system
// (which gathers the pieces) and on the fault Env (which joins them), and a
// reopened file must check them out.
TEST(DataFileFaultTest, LargeSlotsWrittenInPiecesAreWholeSlots) {
  for (const bool real : {true, false}) {
    for (const uint32_t record_length : {1000u, 1381u, 19280u}) {
      SCOPED_TRACE(std::string(real ? "real" : "fault") + ", record length " +
                   std::to_string(record_length));
      FaultEnv fault;
      TempDir dir;
      Env* env = real ? Env::Posix() : &fault;
      const std::string path = real ? dir.File("t.dat") : "/disk/t.dat";
      const TableSchema schema = MakeSchema(record_length);
      const uint32_t len = SlotLengthFor(record_length);
      ASSERT_GE(len, 1024u);
      std::unique_ptr<DataFile> df;
      ASSERT_TRUE(DataFile::Create(env, path, schema, kPairing, NoAutoSync(), &df).ok());
      std::vector<std::string> images;
      for (uint32_t i = 0; i < 12; ++i) {
        uint64_t slot;
        if (i == 9) {
          // A tombstone of record 2: no image, every byte after the header zero.
          images.emplace_back();
          ASSERT_TRUE(df->AppendTombstone(2, &slot).ok());
          continue;
        }
        images.push_back(Image(record_length, i));
        uint32_t id = i % 4 == 3 ? 1 : 0;  // some rewrites of record 1
        ASSERT_TRUE(df->Append(U8(images.back()), &id, &slot).ok());
      }
      const uint64_t last = df->last_sequence();
      ASSERT_TRUE(df->Close().ok());
      std::string bytes;
      if (real) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      } else {
        ASSERT_TRUE(fault.GetContents(path, &bytes));
      }
      ASSERT_EQ(bytes.size(), kSlotsOffset + images.size() * len);
      std::vector<uint8_t> want(len);
      for (size_t i = 0; i < images.size(); ++i) {
        const uint8_t* p = U8(bytes) + kSlotsOffset + i * len;
        EncodeSlot(kPairing, len, record_length, SlotRecordId(p), last - images.size() + 1 + i,
                   images[i].empty() ? nullptr : U8(images[i]), want.data());
        ASSERT_EQ(0, std::memcmp(p, want.data(), len)) << "slot " << i;
      }
      ASSERT_TRUE(DataFile::Open(env, path, schema, {}, &df).ok());
      for (size_t i = 0; i < images.size(); ++i) {
        const uint8_t* image;
        uint32_t id;
        if (images[i].empty()) {
          EXPECT_TRUE(df->Read(i, &image, &id).is(ISAM_CORRUPT)) << "a tombstone is no image";
          continue;
        }
        ASSERT_TRUE(df->Read(i, &image, &id).ok()) << "slot " << i;
        ASSERT_EQ(0, std::memcmp(image, images[i].data(), record_length));
      }
      EXPECT_TRUE(df->Verify([](uint64_t, const std::string& m) { ADD_FAILURE() << m; }).ok());
    }
  }
}

TEST(DataFileFaultTest, RecordIdsRunOutAtTheTopOfTheRange) {
  FaultEnv env;
  std::unique_ptr<DataFile> df;
  ASSERT_TRUE(DataFile::Create(&env, "f", MakeSchema(56), kPairing, {}, &df).ok());
  const std::string img = Image(56, 9);
  EXPECT_EQ(df->last_record_id(), 0u) << "none given out";
  uint32_t id = 0xfffffffe;
  uint64_t slot;
  ASSERT_TRUE(df->Append(U8(img), &id, &slot).ok());
  EXPECT_EQ(df->last_record_id(), 0xfffffffeu);
  ASSERT_TRUE(df->Append(U8(img), &(id = 0), &slot).ok());
  EXPECT_EQ(id, 0xffffffffu);
  EXPECT_EQ(df->next_record_id(), 0u) << "0: no numbers left";
  EXPECT_EQ(df->last_record_id(), 0xffffffffu) << "every number given out";
  EXPECT_TRUE(df->Append(U8(img), &(id = 0), &slot).is(ISAM_RECORD_LIMIT));
  ASSERT_TRUE(df->Append(U8(img), &(id = 7), &slot).ok()) << "rewrites still work";
  df.reset();  // reopen after a crash: the scan finds the limit again
  ASSERT_TRUE(DataFile::Open(&env, "f", MakeSchema(56), {}, &df).ok());
  EXPECT_EQ(df->next_record_id(), 0u);
  ASSERT_TRUE(df->Close().ok());
  ASSERT_TRUE(DataFile::Open(&env, "f", MakeSchema(56), {}, &df).ok());
  EXPECT_EQ(df->next_record_id(), 0u) << "and so does the header";
  EXPECT_EQ(df->last_record_id(), 0xffffffffu);
}

// Random appends and sync points, then a power cut (between calls, or in
// the middle of a sync) that tears unsynced sectors.  After reopening, the
// log is a prefix of what was written holding at least everything up to the
// last completed sync, byte for byte.  An append whose sync the power cut
// interrupted was reported as failed, yet may have reached the disk: it may
// only ever show up as the last slot.
TEST(DataFileFaultTest, PowerCutsKeepASyncedPrefix) {
  for (uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    FaultEnv env;
    const uint32_t record_length = seed % 3 == 0 ? 1000 : 56;
    const TableSchema schema = MakeSchema(record_length);
    DataFileOptions o;
    o.sync_every_writes = 1 + static_cast<uint32_t>(rng() % 50);
    std::unique_ptr<DataFile> df;
    ASSERT_TRUE(DataFile::Create(&env, "f", schema, kPairing, o, &df).ok());
    std::vector<Written> log;
    uint64_t synced = 0;
    for (int round = 0; round < 4; ++round) {
      const bool cut_in_sync = rng() % 2 == 0;
      if (cut_in_sync) env.PowerCutAtSync(1 + rng() % 4, rng());
      std::optional<Written> maybe;  // the append that failed with the power
      const int ops = static_cast<int>(rng() % 300);
      for (int i = 0; i < ops; ++i) {
        if (rng() % 40 == 0) {
          Status st = df->Sync();
          if (!st.ok()) {
            ASSERT_TRUE(cut_in_sync) << st.ToString();
            break;
          }
          synced = log.size();
          continue;
        }
        uint32_t id = log.empty() || rng() % 3 != 0 ? 0 : log[rng() % log.size()].id;
        const uint32_t asked = id;
        std::string img = Image(record_length, rng());
        uint64_t slot;
        const uint64_t syncs = env.Count(Op::kSync);
        Status st = df->Append(U8(img), &id, &slot);
        if (!st.ok()) {
          ASSERT_TRUE(cut_in_sync) << st.ToString();
          maybe = Written{asked != 0 ? asked : df->next_record_id(), img};
          break;
        }
        log.push_back({id, img});
        if (env.Count(Op::kSync) != syncs) synced = log.size();  // the policy's sync point
      }
      env.ClearFaults();
      env.SimulatePowerCut(rng());
      df.reset();
      Status st = DataFile::Open(&env, "f", schema, o, &df);
      ASSERT_TRUE(st.ok()) << st.ToString();
      ASSERT_GE(df->slot_count(), synced);
      if (maybe && df->slot_count() == log.size() + 1) log.push_back(*maybe);
      ASSERT_LE(df->slot_count(), log.size());
      log.resize(df->slot_count());
      for (uint64_t i = 0; i < log.size(); ++i) {
        const uint8_t* image;
        uint32_t id;
        ASSERT_TRUE(df->Read(i, &image, &id).ok()) << "slot " << i;
        ASSERT_EQ(id, log[i].id) << "slot " << i;
        ASSERT_EQ(0, std::memcmp(image, log[i].image.data(), record_length)) << "slot " << i;
      }
      ASSERT_TRUE(df->Verify([](uint64_t, const std::string& m) { ADD_FAILURE() << m; }).ok());
      // The writable open made what it found durable.
      synced = log.size();
    }
  }
}

}  // namespace
}  // namespace isam
