// The afile listings of an application type, of a job and of a name
// prefix, and the job lists.
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

// These two are neighbours as whole values, 4294967296 and 4294967295, but an order that looked at
// the low half first would put kHigh1 before kLowAll.
constexpr uint64_t kHigh1 = uint64_t{1} << 32;  // high half 1, low half 0
constexpr uint64_t kLowAll = 0xffffffffu;       // high half 0, low half all set

class ListingsTest : public CatalogTest {
 protected:
  // afile id, application type, job.
  void SetUp() override {
    CatalogTest::SetUp();
    // Types and jobs cross on purpose: job kHigh1 has afiles of types 3 and 7, and type 3 has
    // three jobs, with job 5 held by two afiles. Id 256 would sort before 1 if ids were compared
    // as little-endian bytes.
    const struct {
      uint32_t id, type;
      uint64_t job;
    } kAFiles[] = {
        {1, 3, kHigh1}, {2, 3, kLowAll}, {3, 0, 0},     {4, 7, kHigh1},
        {5, 3, 5},      {256, 3, 5},     {6, 9, ~0ull}, {7, 0, 12},
    };
    for (const auto& a : kAFiles) {
      AFileMetaDataRec r = Meta(a.id, "f", a.type, a.job);
      ASSERT_EQ(db_.AddAFileMetaData(&r), 0);
    }
  }
};

TEST_F(ListingsTest, AFilesOfATypeAppendInKeyOrder) {
  // The 99 already in the list must survive, which shows that the call appends and does not clear.
  std::vector<uint32_t> ids = {99};
  ASSERT_EQ(db_.GetAFilesForAppType(ids, 3), 0);
  // The order is by id within the type. By job the same afiles would come as 5, 256, 2, 1.
  EXPECT_EQ(ids, (std::vector<uint32_t>{99, 1, 2, 5, 256}));
  ASSERT_EQ(db_.GetAFilesForAppType(ids, 3), 0);
  EXPECT_EQ(ids.size(), 9u) << "a second call appends every id again";
  std::vector<uint32_t> zero;
  ASSERT_EQ(db_.GetAFilesForAppType(zero, 0), 0);
  EXPECT_EQ(zero, (std::vector<uint32_t>{3, 7})) << "type 0 is a type like any other";
  std::vector<uint32_t> none = {1};
  // A type without afiles is a success that leaves the list alone, not an error.
  EXPECT_EQ(db_.GetAFilesForAppType(none, 4), 0);
  EXPECT_EQ(none, (std::vector<uint32_t>{1}));
}

TEST_F(ListingsTest, AFilesOfAJobAppend) {
  std::list<uint32_t> ids;
  EXPECT_TRUE(db_.GetAFilesForJob(ids, kHigh1));
  EXPECT_EQ(ids, (std::list<uint32_t>{1, 4}));
  EXPECT_TRUE(db_.GetAFilesForJob(ids, kHigh1));
  EXPECT_EQ(ids, (std::list<uint32_t>{1, 4, 1, 4}));
  std::list<uint32_t> other;
  // Job 1 is kHigh1 with its halves exchanged, and no afile has it. The call still returns true:
  // an empty result is no failure.
  EXPECT_TRUE(db_.GetAFilesForJob(other, 1)) << "the low half alone is another job";
  EXPECT_TRUE(other.empty());
  // Job 0 has the same low half as kHigh1, so a match on that half alone would also bring in
  // afiles 1 and 4.
  EXPECT_TRUE(db_.GetAFilesForJob(other, 0));
  EXPECT_EQ(other, (std::list<uint32_t>{3}));
}

// Uses the base fixture, not ListingsTest, because the empty prefix lists every afile and the
// eight from that SetUp would be among them.
TEST_F(CatalogTest, AFilesWhoseNameBeginsWithAPrefixInNameOrder) {
  CDRDatabase& db = db_;
  const std::string longest(256, 'z');
  const struct {
    uint32_t id;
    std::string name;
  } kAFiles[] = {
      {10, "/srv/data/b.txt"}, {11, "/srv/data/a.txt"},     {12, "/srv/database"},
      {13, "/srv/data/a.txt"},  // the same name again: after 11, in the order added
      {14, "/srv/dat"},        {15, "/SRV/data/c"},         {16, "/srv/\xff/x"},
      {17, longest},           {18, "/srv/data/\xe9t\xe9"},
  };
  for (const auto& a : kAFiles) {
    AFileMetaDataRec r = Meta(a.id, "");
    // Copied by length, without a terminating NUL, so that the 256-byte name can fill the whole
    // field.
    std::memcpy(r.afileName, a.name.data(), a.name.size());
    ASSERT_EQ(db.AddAFileMetaData(&r), 0);
  }
  // Afile 12, "/srv/database", begins with "/srv/data" too, but comes after the names under
  // "/srv/data/" because '/' sorts before 'b'. For "/t" the next name in order is the one of z's,
  // which must not be returned just for being next.
  const struct {
    std::string prefix;
    int status;
    std::vector<uint32_t> ids;
  } kCases[] = {
      {"/srv/data/", 0, {11, 13, 10, 18}},  // bytes compared unsigned: 0xe9 after 'b'
      {"/srv/data", 0, {11, 13, 10, 18, 12}},
      {"/srv/dat", 0, {14, 11, 13, 10, 18, 12}},
      {"/srv/", 0, {14, 11, 13, 10, 18, 12, 16}},
      {"/SRV", 0, {15}},  // exactly these bytes: letter case counts
      {"/srv/\xff", 0, {16}},
      {"/srv/data/a.txt", 0, {11, 13}},
      {"/srv/data/a.txtx", 0, {}},
      {"/t", 0, {}},
      {longest, 0, {17}},  // as long as the name field
      {longest + "z", DR_BAD_ARGUMENT, {}},
      {"", 0, {15, 14, 11, 13, 10, 18, 12, 16, 17}},  // every afile
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix.substr(0, 20));
    std::vector<uint32_t> ids = {99};
    EXPECT_EQ(db.GetAFilesByNamePrefix(c.prefix.c_str(), ids), c.status);
    // For the refused prefix of 257 bytes the expected ids are empty, so the list must come back
    // holding 99 alone.
    std::vector<uint32_t> expected = {99};
    expected.insert(expected.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(ids, expected) << "ids are appended";
  }
  std::vector<uint32_t> ids;
  // A null prefix is an error, unlike the empty one, which matches every name.
  EXPECT_EQ(db.GetAFilesByNamePrefix(nullptr, ids), DR_BAD_ARGUMENT);
}

TEST_F(ListingsTest, JobListsAreDistinctAndAscendingByTheWholeValue) {
  using Jobs = std::list<uint64_t>;
  // Eight afiles but six jobs: kHigh1 and 5 are each held by two afiles and must be listed once.
  const Jobs kAll = {0, 5, 12, kLowAll, kHigh1, ~0ull};
  struct Case {
    const char* what;
    Jobs got;
    Jobs expected;
  };
  // A plain 0 stands for all types, while a 0 inside a list is the type 0 itself, so the two
  // overloads differ for the same number.
  const Case kCases[] = {
      {"type 0: the whole catalogue", db_.GetJobList(0u), kAll},
      {"empty list: the whole catalogue", db_.GetJobList(std::list<uint32_t>{}), kAll},
      {"list {0}: the records of type 0", db_.GetJobList(std::list<uint32_t>{0}), {0, 12}},
      {"one type", db_.GetJobList(3u), {5, kLowAll, kHigh1}},
      {"list of that type", db_.GetJobList(std::list<uint32_t>{3}), {5, kLowAll, kHigh1}},
      {"several types, repeated, unknown",
       db_.GetJobList(std::list<uint32_t>{9, 7, 9, 42}),
       {kHigh1, ~0ull}},
      {"the order of the types does not matter",
       db_.GetJobList(std::list<uint32_t>{7, 42, 9}),
       {kHigh1, ~0ull}},
      {"type without records", db_.GetJobList(42u), {}},
  };
  for (const Case& c : kCases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(JobListTest, ManyRecordsOfFewJobs) {
  isam::testing::TempDir dir;
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(dir.File("cat")));
  EXPECT_TRUE(db.GetJobList(0u).empty());
  for (uint32_t id = 1; id <= 12; ++id) {
    // Ids 1 to 10 get job 100, and 11 and 12 get job 50, so the later records hold the smaller job
    // and a list in record order would come out wrong.
    AFileMetaDataRec r = Meta(id, "f", 1, id <= 10 ? 100 : 50);
    ASSERT_EQ(db.AddAFileMetaData(&r), 0);
  }
  EXPECT_EQ(db.GetJobList(1u), (std::list<uint64_t>{50, 100}));
  // Runs of several records, and jobs whose key bytes end in 0xff, so that
  // stepping past a run carries into the bytes before.
  const uint64_t kCarry = 0xff000000u, kCarryHigh = (uint64_t{0xff} << 56) | 0xffffffffu;
  // Two jobs have runs of two records. kCarry + 1 directly follows kCarry, so a step past the
  // first run that went even one value too far would lose it.
  const uint64_t kJobs[] = {kCarry, kCarry, kCarry + 1, kCarryHigh, kCarryHigh, 7};
  uint32_t id = 100;
  for (uint64_t job : kJobs) {
    AFileMetaDataRec r = Meta(++id, "g", 2, job);
    ASSERT_EQ(db.AddAFileMetaData(&r), 0);
  }
  // The catalogue holds types 1 and 2 only, so the number 0 and the list {2, 1} must give the same
  // merged jobs.
  EXPECT_EQ(db.GetJobList(0u), (std::list<uint64_t>{7, 50, 100, kCarry, kCarry + 1, kCarryHigh}));
  EXPECT_EQ(db.GetJobList(std::list<uint32_t>{2, 1}),
            (std::list<uint64_t>{7, 50, 100, kCarry, kCarry + 1, kCarryHigh}));
  db.Done();
}

}  // namespace
}  // namespace drcatalog::testing
