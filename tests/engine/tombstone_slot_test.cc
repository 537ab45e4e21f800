// Tombstone slots in the data file: which ones check out, that reads never
// take one for an image, that the scans tell them apart, and what verify
// says about a log that writes a deleted number again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/data_file.h"
#include "data/data_format.h"
#include "support/temp_dir.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace isam {
namespace {

const uint8_t kPairing[kPairingIdLength] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr uint32_t kRecordLength = 40;

// Recomputes a slot's checksum after surgery (docs/file-format.md).
void ResealSlot(uint8_t* p, uint32_t slot_length) {
  // The pairing id is hashed ahead of the slot's own bytes, so the same bytes under another id get
  // another checksum. EncodeSlot, this function and CheckSlot must therefore be given the same id.
  uint32_t crc = crc32c::Extend(0, kPairing, kPairingIdLength);
  crc = crc32c::Extend(crc, p, 4);
  // Bytes 4 to 7 are skipped because they hold the checksum itself; everything from the record id
  // to the slot's last byte is covered.
  crc = crc32c::Extend(crc, p + 8, slot_length - 8);
  PutU32(p + 4, crc32c::Mask(crc));
}

TEST(TombstoneSlotTest, WhichTombstonesCheckOut) {
  const uint32_t slot_length = SlotLengthFor(kRecordLength);
  struct Case {
    const char* name;
    // Without the reseal a damaged slot would already fail on its checksum, and the specific
    // reason in why would not be reached.
    std::function<void(uint8_t*)> damage;  // resealed afterwards
    const char* why;                       // nullptr: checks out
  };
  const Case cases[] = {
      {"as written", [](uint8_t*) {}, nullptr},
      {"a byte where the image would be", [](uint8_t* p) { p[kSlotHeaderLength + 5] = 1; },
       "tombstone bytes not zero"},
      {"a byte of the padding", [&](uint8_t* p) { p[slot_length - 1] = 0x80; },
       "tombstone bytes not zero"},
      {"record id 0", [](uint8_t* p) { PutU32(p + 8, 0); }, "slot record id 0"},
      // Offset 12 holds the distance back to the record's last image.
      {"a back distance", [](uint8_t* p) { p[13] = 1; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xAA fill shows up any byte EncodeSlot leaves unwritten: the "as written" case would
    // then fail with "tombstone bytes not zero".
    std::vector<uint8_t> slot(slot_length, 0xAA);
    // The null image makes this a tombstone, here for record 7 with sequence 42.
    EncodeSlot(kPairing, slot_length, kRecordLength, 7, 42, nullptr, slot.data());
    EXPECT_TRUE(SlotIsTombstone(slot.data()));
    EXPECT_EQ(SlotRecordId(slot.data()), 7u);
    EXPECT_EQ(SlotSequence(slot.data()), 42u);
    c.damage(slot.data());
    ResealSlot(slot.data(), slot_length);
    // CheckSlot is given one slot and not the log around it, so a nonzero back distance passes
    // here.
    const char* got = CheckSlot(kPairing, slot_length, slot.data());
    if (c.why == nullptr) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.why);
    }
  }
}

class TombstoneLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_.record_length = kRecordLength;
    schema_.keys.push_back(KeySchema{4, false, {SegmentSchema{0, 4}}});
    DataFileOptions o;
    o.sync_every_micros = 0;
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null df_.
    ASSERT_TRUE(
        DataFile::Create(Env::Posix(), dir_.File("t.dat"), schema_, kPairing, o, &df_).ok());
  }
  // The caller picks the record number, which lets a test write a number again after its
  // tombstone. EXPECT is used since ASSERT needs a function returning void.
  uint64_t AddImage(uint32_t id) {
    std::string image(kRecordLength, static_cast<char>(id));
    uint32_t rid = id;
    uint64_t slot = 0;
    EXPECT_TRUE(df_->Append(reinterpret_cast<const uint8_t*>(image.data()), &rid, &slot).ok());
    return slot;
  }

  testing::TempDir dir_;
  TableSchema schema_;
  // Declared after dir_, so it is destroyed first, while the directory object still exists.
  std::unique_ptr<DataFile> df_;
};

TEST_F(TombstoneLogTest, ReadsRefuseATombstoneAndScansTellItApart) {
  AddImage(1);
  AddImage(2);
  uint64_t tomb = 0;
  ASSERT_TRUE(df_->AppendTombstone(1, &tomb).ok());
  // The refused calls share tomb with the good one, and the Read below relies on it still holding
  // the tombstone's slot.
  EXPECT_TRUE(df_->AppendTombstone(0, &tomb).is(ISAM_BAD_ARGUMENT));
  EXPECT_TRUE(df_->AppendTombstone(3, &tomb).is(ISAM_BAD_ARGUMENT)) << "no record 3 yet";
  const uint8_t* image;
  uint32_t id;
  EXPECT_TRUE(df_->Read(tomb, &image, &id).is(ISAM_CORRUPT));
  std::vector<std::pair<uint32_t, bool>> seen;  // record, is an image
  ASSERT_TRUE(df_->Scan([&](uint64_t, uint32_t rid, const uint8_t* img) {
                   // A null image is how the scan marks a tombstone.
                   seen.emplace_back(rid, img != nullptr);
                   return Status::OK();
                 })
                  .ok());
  // Log order, with record 1 seen twice, as image and then as tombstone; the two refused appends
  // added no slot.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, true}, {1, false}}));
  EXPECT_EQ(df_->TombstoneCount(), 1u);
  uint64_t findings = 0;
  EXPECT_TRUE(df_->Verify([&](uint64_t, const std::string&) { ++findings; }).ok());
  EXPECT_EQ(findings, 0u);
}

TEST_F(TombstoneLogTest, VerifyReportsANumberWrittenAfterItsTombstone) {
  AddImage(1);
  uint64_t tomb = 0;
  ASSERT_TRUE(df_->AppendTombstone(1, &tomb).ok());
  // The append itself goes through, so only Verify can report the reuse.
  const uint64_t again = AddImage(1);  // what no table ever writes
  ASSERT_TRUE(df_->AppendTombstone(1, &tomb).ok());
  std::vector<std::pair<uint64_t, std::string>> found;
  EXPECT_TRUE(
      df_->Verify([&](uint64_t where, const std::string& what) { found.emplace_back(where, what); })
          .is(ISAM_CORRUPT));
  // The log is image, tombstone, image, tombstone, all of record 1: the third and fourth slots
  // give one finding each, so Verify goes on past the first.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, again);
  EXPECT_NE(found[0].second.find("image of record 1 after its tombstone"), std::string::npos);
  EXPECT_NE(found[1].second.find("record 1 deleted twice"), std::string::npos);
}

}  // namespace
}  // namespace isam
