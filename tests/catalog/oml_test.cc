// OML data: exact lookup of all 32 name bytes.
#include <cstring>
#include <string>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

using OMLTest = CatalogTest;

// Stores OML records and looks them up again to show that the whole 32-byte name field is the key:
// case counts, bytes behind a NUL count, and a second record of the same name is refused. Each
// record carries a small tag in its caller bytes, which tells the lookups which record came back.
const char k32[] = "abcdefghijklmnopqrstuvwxyz012345";  // 32 characters
// 32 characters and the literal's NUL: k32 has to fill the name field exactly for the full-length
// cases to mean anything.
static_assert(sizeof k32 == 33);

TEST_F(OMLTest, LookupsMatchAllThirtyTwoNameBytes) {
  OMLDataRec tail = Oml("tail", 4);
  // The text takes bytes 0 to 3 and the NUL byte 4, so as C strings this name and a plain "tail"
  // are equal; the lookup of "tail" below must still miss.
  tail.omlName[6] = 'x';  // a byte behind the name's NUL
  const OMLDataRec records[] = {Oml("abc", 1), Oml("ABC", 2),    Oml(k32, 3),   tail,
                                Oml("", 5),    Oml("blank ", 6), Oml("blan", 7)};
  for (const OMLDataRec& r : records) {
    OMLDataRec copy = r;
    ASSERT_EQ(db_.AddOMLData(&copy), 0);
  }
  struct Case {
    std::string name;
    int status;
    uint8_t tag;
  };
  // The misses sit close to stored names: "blank" lies between "blan" and "blank ", and the
  // 31-character name lacks only the last byte of k32.
  const Case kCases[] = {
      {"abc", 0, 1},
      {"ABC", 0, 2},
      {"Abc", ISAM_NO_RECORD, 0},
      {k32, 0, 3},
      {"tail", ISAM_NO_RECORD, 0},
      {"", 0, 5},
      {"blank ", 0, 6},
      {"blank", ISAM_NO_RECORD, 0},
      {"blan", 0, 7},
      {std::string(k32, 31), ISAM_NO_RECORD, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("name '" + c.name + "'");
    std::string name = c.name;
    OMLDataRec out;
    std::memset(&out, 0xee, sizeof out);
    ASSERT_EQ(db_.GetOMLDataInfo(name.data(), &out), c.status);
    if (c.status == 0) {
      EXPECT_EQ(out.callerBytes32[0], c.tag);
      // A second tag far into the caller bytes shows that more than the start of the record was
      // copied.
      EXPECT_EQ(out.callerBytes32[279], c.tag);
      EXPECT_EQ(std::memcmp(out.omlName, c.name.data(), c.name.size()), 0);
    }
  }
}

TEST_F(OMLTest, ASecondRecordOfOneNameIsRefusedAndTheFirstStays) {
  OMLDataRec first = Oml("job", 1), second = Oml("job", 2);
  ASSERT_EQ(db_.AddOMLData(&first), 0);
  EXPECT_EQ(db_.AddOMLData(&second), ISAM_DUPLICATE_KEY);
  char name[] = "job";
  OMLDataRec out;
  // Tag 1 shows that the refused add did not overwrite the stored record.
  ASSERT_EQ(db_.GetOMLDataInfo(name, &out), 0);
  EXPECT_EQ(out.callerBytes32[0], 1);
}

TEST_F(OMLTest, BadArgumentsMakeNoLookup) {
  OMLDataRec r = Oml("x");
  ASSERT_EQ(db_.AddOMLData(&r), 0);
  char name[] = "x";
  std::string too_long = std::string(k32) + "6";
  OMLDataRec out;
  // A known fill, so that the check after the two refused calls can tell an untouched output from
  // a written one.
  std::memset(&out, 0x11, sizeof out);
  EXPECT_EQ(db_.GetOMLDataInfo(nullptr, &out), DR_BAD_ARGUMENT);
  EXPECT_EQ(db_.GetOMLDataInfo(name, nullptr), DR_BAD_ARGUMENT);
  EXPECT_EQ(out.omlName[0], 0x11) << "nothing written";
  // Nothing after the field is read: a longer text is its first 32 bytes.
  OMLDataRec full = Oml(k32, 9);
  ASSERT_EQ(db_.AddOMLData(&full), 0);
  EXPECT_EQ(db_.GetOMLDataInfo(too_long.data(), &out), 0);
  EXPECT_EQ(out.callerBytes32[0], 9);
  EXPECT_EQ(db_.AddOMLData(nullptr), 0);
}

}  // namespace
}  // namespace drcatalog::testing
