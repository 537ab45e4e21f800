// The three metadata lookups: by id, by name (the newest of a name without
// regard to case), by job and name (exact).
#include <strings.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

using MetadataLookupTest = CatalogTest;

const std::string k256(256, 'n');

// Adds afiles (id, name); the caller bytes carry the id, so a copied record
// can be told from its neighbours.
void AddAll(CDRDatabase& db, const std::vector<std::pair<uint32_t, std::string>>& afiles) {
  for (const auto& [id, name] : afiles) {
    AFileMetaDataRec r = Meta(id);
    std::memcpy(r.afileName, name.data(), name.size());
    ASSERT_EQ(db.AddAFileMetaData(&r), 0) << id;
  }
}

// The id found by name, 0 for 101 (with the output checked untouched), or
// the negated status of any other answer.
int64_t FindByName(CDRDatabase& db, std::string name) {
  AFileMetaDataRec out;
  std::memset(&out, 0xab, sizeof out);
  const int st = db.GetAFileMetaDataInfo(name.data(), &out);
  if (st == ISAM_NO_RECORD) return out.afileId == 0xabababab ? 0 : -1;
  if (st != 0) return -st;
  EXPECT_EQ(out.callerBytes0[0], static_cast<uint8_t>(out.afileId)) << "a whole record copied";
  return out.afileId;
}

TEST_F(MetadataLookupTest, ByIdIsExact) {
  AddAll(db_, {{1, "a"}, {256, "b"}});
  AFileMetaDataRec out;
  ASSERT_EQ(db_.GetAFileMetaDataInfo(256u, &out), 0);
  EXPECT_STREQ(out.afileName, "b");
  EXPECT_EQ(out.callerBytes332[100], static_cast<uint8_t>(257));
  EXPECT_EQ(db_.GetAFileMetaDataInfo(2u, &out), ISAM_NO_RECORD);
  EXPECT_EQ(db_.GetAFileMetaDataInfo(2u, nullptr), DR_BAD_ARGUMENT);
}

// Names around "abc" on both sides in key order ("ABC" < "Abc" < "abc" <
// "abd"), a prefix and an extension of it, and a name of 256 bytes.
TEST_F(MetadataLookupTest, ByNameFindsTheNewestOfTheNameInAnyCase) {
  AddAll(db_, {{5, "same"},
               {9, "same"},
               {7, "same"},
               {3, "ABC"},
               {11, "Abc"},
               {4, "abc"},
               {20, "abd"},
               {21, "ab"},
               {22, "abcd"},
               {30, k256},
               {31, "zz"},
               {40, ""},
               {41, ""},
               {50, "abc "},
               {2, "m\xe9"}});
  struct Case {
    std::string name;
    int64_t id;  // 0: 101
  };
  const Case kCases[] = {
      {"same", 9},
      {"SAME", 9},
      {"abc", 11},  // ABC 3, Abc 11, abc 4: the highest id of any case
      {"ABC", 11},
      {"aBc", 11},
      {"ab", 21},
      {"abcd", 22},
      {"abc ", 50},  // a trailing blank is another name
      {"abb", 0},    // missing, while names sort after it
      {"a", 0},      // a prefix of names is no match
      {"abce", 0},
      {"zzz", 0},  // after every name
      {"", 41},    // only the empty names
      {k256, 30},  // fills the whole field
      {std::string(256, 'N'), 30},
      {std::string(255, 'n'), 0},
      {"M\xe9", 2},  // bytes beyond ASCII compare as they stand in the C locale
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("name '" + c.name.substr(0, 20) + "' of " + std::to_string(c.name.size()));
    EXPECT_EQ(FindByName(db_, c.name), c.id);
  }
  // Nothing after the field is read: a longer text is its first 256 bytes.
  EXPECT_EQ(FindByName(db_, std::string(257, 'n')), 30);
  AFileMetaDataRec out;
  char name[] = "same";
  EXPECT_EQ(db_.GetAFileMetaDataInfo(nullptr, &out), DR_BAD_ARGUMENT);
  EXPECT_EQ(db_.GetAFileMetaDataInfo(name, nullptr), DR_BAD_ARGUMENT);
}

// Records ABC and abc: both names find the one with the higher id,
// whichever of the two sorts first.
TEST(MetadataNameCaseTest, EitherCaseVariantFindsTheSameRecord) {
  const std::tuple<uint32_t, uint32_t, uint32_t> kCases[] = {{3, 9, 9}, {9, 3, 9}};
  for (const auto& [upper_id, lower_id, expected] : kCases) {
    isam::testing::TempDir dir;
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(dir.File("cat")));
    AddAll(db, {{upper_id, "ABC"}, {lower_id, "abc"}});
    EXPECT_EQ(FindByName(db, "ABC"), expected);
    EXPECT_EQ(FindByName(db, "abc"), expected);
    db.Done();
  }
}

// Bytes behind a stored name's NUL take part in key 4 but not in the
// comparison of names.
TEST_F(MetadataLookupTest, ByNameIgnoresBytesBehindTheStoredNul) {
  AFileMetaDataRec r = Meta(8, "tail");
  r.afileName[10] = 'q';
  ASSERT_EQ(db_.AddAFileMetaData(&r), 0);
  AddAll(db_, {{6, "tail"}, {9, "tailx"}});
  EXPECT_EQ(FindByName(db_, "TAIL"), 8);
}

// A model check against strcasecmp over a table of names built from few
// letters, so that many share prefixes and case variants.
TEST_F(MetadataLookupTest, ByNameAgreesWithAFullScanOverManyNames) {
  std::mt19937 rng(20261218);
  const char kLetters[] = "aAbB_";
  std::vector<std::pair<uint32_t, std::string>> afiles;
  for (uint32_t id = 1; id <= 600; ++id) {
    std::string name(1 + rng() % 4, ' ');
    for (char& ch : name) ch = kLetters[rng() % 5];
    afiles.emplace_back(id * 7919 % 100003, name);
  }
  AddAll(db_, afiles);
  for (int i = 0; i < 200; ++i) {
    std::string name(rng() % 5, ' ');
    for (char& ch : name) ch = kLetters[rng() % 5];
    int64_t expected = 0;
    for (const auto& [id, stored] : afiles) {
      if (::strcasecmp(stored.c_str(), name.c_str()) == 0 && id > expected) expected = id;
    }
    EXPECT_EQ(FindByName(db_, name), expected) << "name '" << name << "'";
  }
}

TEST_F(MetadataLookupTest, ByJobAndNameIsExact) {
  const uint64_t job = (uint64_t{1} << 32) | 5;
  for (const auto& [id, j, name] :
       std::vector<std::tuple<uint32_t, uint64_t, std::string>>{{1, job, "x"},
                                                                {2, job, "x"},
                                                                {3, job, "xy"},
                                                                {4, job + 1, "x"},
                                                                {5, 5, "x"},
                                                                {6, job, k256},
                                                                {7, job, "X"}}) {
    AFileMetaDataRec r = Meta(id, "", 0, j);
    std::memcpy(r.afileName, name.data(), name.size());
    ASSERT_EQ(db_.AddAFileMetaData(&r), 0);
  }
  struct Case {
    uint64_t job;
    std::string name;
    int status;
    uint32_t id;
  };
  const Case kCases[] = {
      {job, "x", 0, 1},  // the first of two in key-5 order
      {job, "xy", 0, 3},
      {job, "X", 0, 7},
      {job + 1, "x", 0, 4},
      {5, "x", 0, 5},  // the halves are not confused
      {job, k256, 0, 6},
      {job, "w", ISAM_NO_RECORD, 0},  // next in key order is no match
      {job, "", ISAM_NO_RECORD, 0},
      {job, "xyz", ISAM_NO_RECORD, 0},
      {job + 2, "x", ISAM_NO_RECORD, 0},
      {job, k256 + "x", 0, 6},  // read no further than the field's 256 bytes
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name.substr(0, 10));
    std::string name = c.name;
    AFileMetaDataRec out;
    const int st = db_.GetAFileMetaDataInfo(name.data(), static_cast<uint32_t>(c.job >> 32),
                                            static_cast<uint32_t>(c.job), &out);
    ASSERT_EQ(st, c.status);
    if (st == 0) {
      EXPECT_EQ(out.afileId, c.id);
    }
  }
  char name[] = "x";
  EXPECT_EQ(db_.GetAFileMetaDataInfo(nullptr, 0, 0, nullptr), DR_BAD_ARGUMENT);
  EXPECT_EQ(db_.GetAFileMetaDataInfo(name, 1, 5, nullptr), DR_BAD_ARGUMENT);
}

TEST_F(MetadataLookupTest, ARecordFoundByJobAndNameCanBeRewritten) {
  AFileMetaDataRec r = Meta(1, "x", 0, 77);
  ASSERT_EQ(db_.AddAFileMetaData(&r), 0);
  AFileMetaDataRec other = Meta(2, "y");
  ASSERT_EQ(db_.AddAFileMetaData(&other), 0);
  char name[] = "x";
  AFileMetaDataRec out;
  ASSERT_EQ(db_.GetAFileMetaDataInfo(name, 0, 77, &out), 0);
  out.catalogFlag = 9;
  ASSERT_EQ(db_.UpdateAFileMetaData(&out), 0);
  ASSERT_EQ(db_.GetAFileMetaDataInfo(1u, &out), 0);
  EXPECT_EQ(out.catalogFlag, 9u);
}

}  // namespace
}  // namespace drcatalog::testing
