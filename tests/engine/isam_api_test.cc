// The engine's C interface at its edges: call order, numbers, null
// pointers, definitions, existing and missing files, locks, unique keys
// and read-only opens.  (Statuses of damaged files, full disks and failed
// syncs are reached in the data file, index and reliability tests.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "isam.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so
// comparing two reads proves nothing unless the file is known to be there.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A table of 64-byte records: key 1 unique over bytes 0-3, key 2 with
// duplicates over bytes 4-7.
class IsamApiTest : public ::testing::Test {
 protected:
  // Stops an engine that may still run in this process, so that each test makes its own start; a
  // stop without a start returns ISAM_OK.
  void SetUp() override { CLISAM(); }
  // The check comes before the stop, because a table's numbers are stale once CLISAM has run. The
  // directory is a member of the fixture and so outlives this method.
  void TearDown() override {
    if (verify_at_end_ && !isam::testing::ExpectOpenTableVerifies(def_)) tmp_.Keep();
    CLISAM();
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and its
  // next calls report ISAM_NOT_STARTED.
  void Start() { ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK); }
  int16_t Create() { return table_.Create(); }
  int16_t Open() { return table_.Open(); }
  // Both key values are copied in the host's byte order, as the tests do when they build a key to
  // search for. The other 56 bytes hold `fill`, so two records can have equal keys and still
  // differ.
  static std::vector<uint8_t> Rec(uint32_t k1, uint32_t k2, uint8_t fill = 0) {
    std::vector<uint8_t> r(64, fill);
    std::memcpy(r.data(), &k1, 4);
    std::memcpy(r.data() + 4, &k2, 4);
    return r;
  }

  // The order of these members matters: dir_ and table_ are built from tmp_, and the references
  // below bind into table_. They are initialised in the order of declaration, so tmp_ has to stay
  // first.
  isam::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  isam::testing::TwoKeyTable table_{tmp_.File("t"), 64};
  const std::string& base_ = table_.base;
  // An alias, not a copy: the number that a create stores in the table's definition is what the
  // tests read as def_.table_number.
  ifil& def_ = table_.def;
  isam_keydef (&keys_)[2] = table_.keys;
  isam_segdef (&segs_)[2] = table_.segs;
  // Cleared by a test that damages the table's files on purpose.
  bool verify_at_end_ = true;
};

// Expands the status list into two sets. Sets drop repeats, so two codes that shared one message
// would leave fewer texts than numbers.
TEST_F(IsamApiTest, StatusTableIsWholeAndAvoidsReservedNumbers) {
  std::set<int> seen;
  std::set<std::string> texts;
// Each entry of the .def file becomes two inserts. The entry's own message is not used; the text
// is asked of isam_status_text, so the function is tested and not the list.
#define ISAM_STATUS(name, number, message) \
  seen.insert(number);                     \
  texts.insert(isam_status_text(number));
#include "isam_status.def"
#undef ISAM_STATUS
  EXPECT_EQ(seen.size(), texts.size()) << "every code has a message of its own";
  for (int reserved : {125, 518, 10001}) EXPECT_EQ(seen.count(reserved), 0u) << reserved;
  // A number outside the list still gets a text, never a null pointer.
  EXPECT_STREQ(isam_status_text(12345), "unknown status");
}

TEST_F(IsamApiTest, CallsBeforeStartAndAfterStopAreHarmless) {
  uint8_t buf[64] = {};
  EXPECT_EQ(CLISAM(), ISAM_OK);
  EXPECT_EQ(CLISAM(), ISAM_OK);
  EXPECT_EQ(CLIFIL(&def_), ISAM_NOT_STARTED);
  // Without an engine the missing start is reported ahead of the null pointer; once started, the
  // same call gives ISAM_BAD_ARGUMENT (see NumbersAndNullPointers).
  EXPECT_EQ(CLIFIL(nullptr), ISAM_NOT_STARTED);
  EXPECT_EQ(ADDREC(1, buf), ISAM_NOT_STARTED);
  EXPECT_EQ(FRSREC(2, buf), ISAM_NOT_STARTED);
  EXPECT_EQ(Open(), ISAM_NOT_STARTED);
  // Arguments are checked even before a start: a string as the sixth or as the last argument is
  // refused, and the plain start below still works afterwards.
  EXPECT_EQ(INTISAMX(9, 7, 32, 5, 0, "server", nullptr, nullptr), ISAM_BAD_ARGUMENT);
  EXPECT_EQ(INTISAMX(9, 7, 32, 5, 0, nullptr, nullptr, "secret"), ISAM_BAD_ARGUMENT);
  Start();
  Start();  // a second start is harmless
  ASSERT_EQ(Create(), ISAM_OK);
  const int16_t t = def_.table_number;
  ASSERT_EQ(ADDREC(t, Rec(1, 1).data()), ISAM_OK);
  // Stops with the table still open. def_ keeps its old number, which the calls after the next
  // start must not take for an open table.
  EXPECT_EQ(CLISAM(), ISAM_OK);
  Start();
  // Numbers are stale after the stop.
  EXPECT_EQ(FRSREC(static_cast<int16_t>(t + 1), buf), ISAM_NOT_OPEN);
  EXPECT_EQ(CLIFIL(&def_), ISAM_NOT_OPEN);
  EXPECT_EQ(CLIFIL(&def_), ISAM_NOT_OPEN);
}

// With the table at number t, its keys are t + 1 and t + 2, so t + 3 is the first number that
// belongs to nothing. The table stays empty throughout, which the cases for a missing current
// record need.
TEST_F(IsamApiTest, NumbersAndNullPointers) {
  Start();
  // Key 2 takes 8 bytes: 4 from its segment and a 4-byte suffix that keeps duplicates apart. That
  // is why 9 significant bytes are one too many below.
  uint8_t buf[64] = {}, key[8] = {};
  ASSERT_EQ(Create(), ISAM_OK);
  const int16_t t = def_.table_number;
  ASSERT_GE(t, 1);
  // The calls run while the array is being initialised, in the order written, and the loop
  // afterwards only compares. A new case that finds a record could give a later "without current"
  // case a current record.
  struct Case {
    const char* what;
    int16_t got, want;
  } cases[] = {
      {"table number as key", FRSREC(t, buf), ISAM_WRONG_NUMBER},
      {"key number as table", ADDREC(static_cast<int16_t>(t + 1), buf), ISAM_WRONG_NUMBER},
      {"past the last key", FRSREC(static_cast<int16_t>(t + 3), buf), ISAM_NOT_OPEN},
      {"negative number", FRSREC(-5, buf), ISAM_NOT_OPEN},
      {"zero", ADDREC(0, buf), ISAM_NOT_OPEN},
      {"largest number", NXTREC(32767, buf), ISAM_NOT_OPEN},
      {"null record add", ADDREC(t, nullptr), ISAM_BAD_ARGUMENT},
      {"null record rewrite", RWTREC(t, nullptr), ISAM_BAD_ARGUMENT},
      {"null key", EQLREC(static_cast<int16_t>(t + 1), nullptr, buf), ISAM_BAD_ARGUMENT},
      {"null output", GTEREC(static_cast<int16_t>(t + 1), key, nullptr), ISAM_BAD_ARGUMENT},
      {"null set key", FRSSET(static_cast<int16_t>(t + 2), nullptr, buf, 4), ISAM_BAD_ARGUMENT},
      {"zero significant", FRSSET(static_cast<int16_t>(t + 2), key, buf, 0), ISAM_BAD_ARGUMENT},
      {"significant too long", FRSSET(static_cast<int16_t>(t + 2), key, buf, 9), ISAM_BAD_ARGUMENT},
      {"null definition open", OPNIFILX(nullptr, ".dat", ".idx", nullptr), ISAM_BAD_ARGUMENT},
      {"null definition close", CLIFIL(nullptr), ISAM_BAD_ARGUMENT},
      {"null info", isam_get_table_info(t, nullptr), ISAM_BAD_ARGUMENT},
      {"empty first", FRSREC(static_cast<int16_t>(t + 1), buf), ISAM_NO_RECORD},
      {"next without current", NXTREC(static_cast<int16_t>(t + 1), buf), ISAM_NO_CURRENT},
      {"set walk without set", NXTSET(static_cast<int16_t>(t + 2), buf), ISAM_NO_CURRENT},
      {"rewrite without current", RWTREC(t, buf), ISAM_NO_CURRENT},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST_F(IsamApiTest, AskedForNumbersAndRunningOutOfThem) {
  Start();
  // A table takes one number for itself and one for each key, so asking for 40 uses up 40, 41 and
  // 42.
  def_.file_number = 40;
  ASSERT_EQ(Create(), ISAM_OK);
  EXPECT_EQ(def_.table_number, 40);
  // A shallow copy: it shares the key definitions with def_ and gets only a file name of its own.
  // other_base must outlive it, as file_name points into that string.
  ifil other = def_;
  std::string other_base = dir_ + "/u";
  other.file_name = other_base.data();
  other.file_number = 41;  // 41 is key 1 of the first table
  EXPECT_EQ(CREIFILX(&other, ".dat", ".idx", 0, nullptr, nullptr), ISAM_NO_NUMBERS);
  other.file_number = 32766;  // the table and its two keys do not fit below 32768
  EXPECT_EQ(CREIFILX(&other, ".dat", ".idx", 0, nullptr, nullptr), ISAM_NO_NUMBERS);
  // Both refusals came before any file was made.
  EXPECT_FALSE(std::filesystem::exists(other_base + ".dat"));
  // -1 leaves the choice to the engine. Three numbers in a row are needed, and 1 to 3 are free
  // because the first table holds 40 to 42.
  other.file_number = -1;
  ASSERT_EQ(CREIFILX(&other, ".dat", ".idx", 0, nullptr, nullptr), ISAM_OK);
  EXPECT_EQ(other.table_number, 1);  // the lowest free run
  // Zero is neither a number nor a request for one. The table is still open here, yet the answer
  // is about the definition and not ISAM_LOCKED.
  other.file_number = 0;
  EXPECT_EQ(OPNIFILX(&other, ".dat", ".idx", nullptr), ISAM_BAD_DEFINITION);
}

TEST_F(IsamApiTest, FilesOfDifferentTablesDoNotPair) {
  Start();
  ASSERT_EQ(Create(), ISAM_OK);
  ASSERT_EQ(ADDREC(def_.table_number, Rec(1, 1).data()), ISAM_OK);
  ASSERT_EQ(CLIFIL(&def_), ISAM_OK);
  ifil other = def_;
  std::string other_base = dir_ + "/u";
  other.file_name = other_base.data();
  ASSERT_EQ(CREIFILX(&other, ".dat", ".idx", 0, nullptr, nullptr), ISAM_OK);
  ASSERT_EQ(CLIFIL(&other), ISAM_OK);
  // Kept so that the right index can be put back. Both tables have the same definition, so the
  // swapped index can be refused only for belonging to another data file.
  const std::string idx = ReadFile(base_ + ".idx");
  std::filesystem::copy_file(other_base + ".idx", base_ + ".idx",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(Open(), ISAM_NOT_PAIRED);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the open below reads it.
  std::ofstream(base_ + ".idx", std::ios::binary | std::ios::trunc) << idx;
  ASSERT_EQ(Open(), ISAM_OK);
}

TEST_F(IsamApiTest, CreateNeverOverwritesAndOpenNeedsBothFiles) {
  Start();
  ASSERT_EQ(Create(), ISAM_OK);
  ASSERT_EQ(ADDREC(def_.table_number, Rec(7, 1).data()), ISAM_OK);
  ASSERT_EQ(CLIFIL(&def_), ISAM_OK);
  // Taken after the close, when the engine no longer writes to the files, so any later difference
  // comes from the refused create.
  const std::string dat = ReadFile(base_ + ".dat"), idx = ReadFile(base_ + ".idx");
  EXPECT_EQ(Create(), ISAM_FILE_EXISTS);
  EXPECT_EQ(ReadFile(base_ + ".dat"), dat);
  EXPECT_EQ(ReadFile(base_ + ".idx"), idx);
  // Only one of the two files there: still refused, and still untouched.
  std::filesystem::rename(base_ + ".idx", base_ + ".idx.away");
  EXPECT_EQ(Create(), ISAM_FILE_EXISTS);
  EXPECT_FALSE(std::filesystem::exists(base_ + ".idx"));
  EXPECT_EQ(Open(), ISAM_FILE_NOT_FOUND);
  // The failure names the file that is missing, not just the table.
  EXPECT_NE(std::string(isam_last_error()).find(base_ + ".idx"), std::string::npos)
      << isam_last_error();
  uint8_t none[64];
  uint32_t absent = 99;
  // Nothing is open, so number 1 is unknown. This failure has to replace the text about the
  // missing file; the rfind from position 0 below tests that the new text starts with the status
  // message.
  EXPECT_EQ(EQLREC(1, &absent, none), ISAM_NOT_OPEN);
  EXPECT_EQ(std::string(isam_last_error()).rfind(isam_status_text(ISAM_NOT_OPEN), 0), 0u);
  std::filesystem::rename(base_ + ".idx.away", base_ + ".idx");
  std::filesystem::rename(base_ + ".dat", base_ + ".dat.away");
  EXPECT_EQ(Create(), ISAM_FILE_EXISTS);
  EXPECT_FALSE(std::filesystem::exists(base_ + ".dat"));
  EXPECT_EQ(Open(), ISAM_FILE_NOT_FOUND);
  std::filesystem::rename(base_ + ".dat.away", base_ + ".dat");
  ASSERT_EQ(Open(), ISAM_OK);
  uint8_t buf[64];
  uint32_t k = 7;
  EXPECT_EQ(EQLREC(static_cast<int16_t>(def_.table_number + 1), &k, buf), ISAM_OK);
  // Neither success nor the end of a key replaces the last failure's text.
  const std::string last = isam_last_error();
  k = 8;
  EXPECT_EQ(EQLREC(static_cast<int16_t>(def_.table_number + 1), &k, buf), ISAM_NO_RECORD);
  EXPECT_EQ(isam_last_error(), last);
}

TEST_F(IsamApiTest, TheLastFailureNamesAPathOfPathMaxLengthWhole) {
  Start();
  // A base in directories that do not exist, 4000 bytes long.
  std::string base = dir_;
  while (base.size() < 4000) base += "/" + std::string(200, 'd');
  // The loop adds 201 bytes at a time and may overshoot, so the cut makes the length exact. With
  // ".dat" the path has 4004 bytes, under Linux's limit of 4096, and each directory name stays
  // under 255, so the open fails for a missing file and not for a name too long.
  base.resize(4000);
  isam::testing::TwoKeyTable far(base, 64);
  EXPECT_EQ(far.Open(), ISAM_FILE_NOT_FOUND);
  const std::string text = isam_last_error();
  EXPECT_EQ(text.rfind(isam_status_text(ISAM_FILE_NOT_FOUND), 0), 0u) << text;
  EXPECT_NE(text.find(base + ".dat"), std::string::npos) << text.size() << " bytes";
}

TEST_F(IsamApiTest, DefinitionsAreCheckedAtCreateAndAgainstTheFiles) {
  Start();
  ASSERT_EQ(Create(), ISAM_OK);
  ASSERT_EQ(CLIFIL(&def_), ISAM_OK);
  // Two kinds of refusal. A definition that contradicts itself is ISAM_BAD_DEFINITION, such as a
  // 4-byte segment at offset 62 of a 64-byte record, which would end at 66. One that is sound but
  // differs from the files is ISAM_DEFINITION_MISMATCH, such as the segment moved to offset 8.
  struct Case {
    const char* what;
    void (*change)(ifil&, isam_keydef*, isam_segdef*);
    int16_t open_status;
  } cases[] = {
      {"record length", [](ifil& d, isam_keydef*, isam_segdef*) { d.record_length = 65; },
       ISAM_DEFINITION_MISMATCH},
      {"key count", [](ifil& d, isam_keydef*, isam_segdef*) { d.key_count = 1; },
       ISAM_DEFINITION_MISMATCH},
      {"segment offset", [](ifil&, isam_keydef*, isam_segdef* s) { s[1].offset = 8; },
       ISAM_DEFINITION_MISMATCH},
      {"duplicates flag",
       [](ifil&, isam_keydef* k, isam_segdef*) {
         // Without duplicates the key has no suffix, so its length must drop from 8 to 4 as well.
         // Otherwise the definition would contradict itself and never be compared with the files.
         k[1].duplicates = 0;
         k[1].key_length = 4;
       },
       ISAM_DEFINITION_MISMATCH},
      {"key length not the segments'",
       [](ifil&, isam_keydef* k, isam_segdef*) { k[0].key_length = 5; }, ISAM_BAD_DEFINITION},
      {"segment past the record", [](ifil&, isam_keydef*, isam_segdef* s) { s[0].offset = 62; },
       ISAM_BAD_DEFINITION},
      {"no segments", [](ifil&, isam_keydef* k, isam_segdef*) { k[0].segment_count = 0; },
       ISAM_BAD_DEFINITION},
      {"unknown key type", [](ifil&, isam_keydef* k, isam_segdef*) { k[0].key_type = 3; },
       ISAM_BAD_DEFINITION},
      {"zero record length", [](ifil& d, isam_keydef*, isam_segdef*) { d.record_length = 0; },
       ISAM_BAD_DEFINITION},
      {"unknown mode bit", [](ifil& d, isam_keydef*, isam_segdef*) { d.data_mode = 0x40; },
       ISAM_BAD_DEFINITION},
      {"no file name", [](ifil& d, isam_keydef*, isam_segdef*) { d.file_name = nullptr; },
       ISAM_BAD_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes copies. Copying the ifil alone would leave its pointers on the fixture's
    // keys and segments, so these are copied and linked anew; otherwise one case's change would
    // leak into the next.
    ifil d = def_;
    isam_keydef k[2] = {keys_[0], keys_[1]};
    isam_segdef s[2] = {segs_[0], segs_[1]};
    k[0].segments = &s[0];
    k[1].segments = &s[1];
    d.keys = k;
    c.change(d, k, s);
    EXPECT_EQ(OPNIFILX(&d, ".dat", ".idx", nullptr), c.open_status);
  }
  // The right definition still opens: the refused opens changed nothing.
  ASSERT_EQ(Open(), ISAM_OK);
  EXPECT_EQ(isam_verify(def_.table_number, nullptr, nullptr), ISAM_OK);
}

TEST_F(IsamApiTest, UniqueKeyRefusalChangesNothing) {
  Start();
  ASSERT_EQ(Create(), ISAM_OK);
  const int16_t t = def_.table_number;
  ASSERT_EQ(ADDREC(t, Rec(1, 10).data()), ISAM_OK);
  ASSERT_EQ(ADDREC(t, Rec(2, 10).data()), ISAM_OK);  // duplicates allowed on key 2
  EXPECT_EQ(ADDREC(t, Rec(1, 99).data()), ISAM_DUPLICATE_KEY);
  // Key 2 did not receive an entry for the refused record.
  uint8_t buf[64];
  uint8_t k2[8] = {};
  uint32_t v = 99;
  std::memcpy(k2, &v, 4);
  // Only the first 4 bytes count, so the suffix in k2 plays no part: any entry with value 99 would
  // be found.
  EXPECT_EQ(FRSSET(static_cast<int16_t>(t + 2), k2, buf, 4), ISAM_NO_RECORD);
  // A rewrite onto another record's unique value is refused too.
  uint32_t one = 1;
  // Positions on record 1 and steps to record 2, because RWTREC rewrites the current record.
  ASSERT_EQ(EQLREC(static_cast<int16_t>(t + 1), &one, buf), ISAM_OK);
  ASSERT_EQ(NXTREC(static_cast<int16_t>(t + 1), buf), ISAM_OK);  // record 2
  EXPECT_EQ(RWTREC(t, Rec(1, 55).data()), ISAM_DUPLICATE_KEY);
  // The record is as it was and still current: a rewrite of other bytes works.
  EXPECT_EQ(std::memcmp(buf, Rec(2, 10).data(), 64), 0);
  // Same keys, other filler: the record must not count as a duplicate of itself.
  EXPECT_EQ(RWTREC(t, Rec(2, 10, 0xaa).data()), ISAM_OK);
  isam_table_info info;
  ASSERT_EQ(isam_get_table_info(t, &info), ISAM_OK);
  EXPECT_EQ(info.records, 2u);
  EXPECT_EQ(isam_verify(t, nullptr, nullptr), ISAM_OK);
}

TEST_F(IsamApiTest, DuplicatesComeBackInTheOrderTheyWereAdded) {
  Start();
  ASSERT_EQ(Create(), ISAM_OK);
  const int16_t t = def_.table_number;
  // Key 1 is i * 7919, so dividing by 7919 gives back the order of adding. Key 2 has the values 0,
  // 1 and 2, each held by 100 records; value 2 belongs to i = 2, 5, ..., 299.
  for (uint32_t i = 1; i <= 300; ++i) ASSERT_EQ(ADDREC(t, Rec(i * 7919u, i % 3).data()), ISAM_OK);
  uint8_t buf[64], key[8] = {};
  uint32_t g = 2, last = 0, n = 0;
  std::memcpy(key, &g, 4);
  // GTEREC with a zero suffix lands on the first of the equal values.
  ASSERT_EQ(GTEREC(static_cast<int16_t>(t + 2), key, buf), ISAM_OK);
  uint32_t first;
  std::memcpy(&first, buf, 4);
  EXPECT_EQ(first, 2 * 7919u);
  for (int16_t st = FRSSET(static_cast<int16_t>(t + 2), key, buf, 4); st == ISAM_OK;
       st = NXTSET(static_cast<int16_t>(t + 2), buf)) {
    uint32_t k1;
    std::memcpy(&k1, buf, 4);
    // Strictly greater, so a record met twice fails as well as one out of order.
    EXPECT_GT(k1 / 7919u, last);
    last = k1 / 7919u;
    ++n;
  }
  EXPECT_EQ(n, 100u);
}

TEST_F(IsamApiTest, SecondOpenerIsLockedOutInThisAndAnotherProcess) {
  Start();
  ASSERT_EQ(Create(), ISAM_OK);
  ASSERT_EQ(ADDREC(def_.table_number, Rec(1, 1).data()), ISAM_OK);
  // Names the same files as def_, which holds them open.
  ifil other = def_;
  EXPECT_EQ(OPNIFILX(&other, ".dat", ".idx", nullptr), ISAM_LOCKED);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child shares the parent's open files; a new open of its own
    // must still be refused.  (_exit: the parent's tables are not closed.)
    _exit(OPNIFILX(&other, ".dat", ".idx", nullptr) == ISAM_LOCKED ? 0 : 2);
  }
  int ws;
  waitpid(pid, &ws, 0);
  // The child exits with 0 only when its open was refused as locked; a crash or another status
  // fails here.
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  // The holder is undisturbed; after its close the other opener gets in.
  uint8_t buf[64];
  EXPECT_EQ(FRSREC(static_cast<int16_t>(def_.table_number + 1), buf), ISAM_OK);
  ASSERT_EQ(CLIFIL(&def_), ISAM_OK);
  EXPECT_EQ(OPNIFILX(&other, ".dat", ".idx", nullptr), ISAM_OK);
  EXPECT_EQ(CLIFIL(&other), ISAM_OK);
}

TEST_F(IsamApiTest, ReadOnlyOpenWritesNothingEvenAfterACrash) {
  Start();
  ASSERT_EQ(Create(), ISAM_OK);
  for (uint32_t i = 1; i <= 50; ++i)
    ASSERT_EQ(ADDREC(def_.table_number, Rec(i, i % 4).data()), ISAM_OK);
  // A child that adds and dies without closing leaves an unclean table.
  ASSERT_EQ(CLIFIL(&def_), ISAM_OK);
  // The parent closed the table first, so the child opens it under a lock of its own. The child's
  // exit codes 1, 2 and 3 tell which step failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (isam::testing::StartEngine() != ISAM_OK) _exit(1);
    if (OPNIFILX(&def_, ".dat", ".idx", nullptr) != ISAM_OK) _exit(2);
    for (uint32_t i = 51; i <= 80; ++i)
      if (ADDREC(def_.table_number, Rec(i, i % 4).data()) != ISAM_OK) _exit(3);
    // _exit also skips destructors, so the child does not remove the directory that the parent
    // still uses.
    _exit(0);  // no close
  }
  int ws;
  waitpid(pid, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  // Taken after the child's death and before the read-only open, so this is the unclean state that
  // must survive byte for byte.
  const std::string dat = ReadFile(base_ + ".dat"), idx = ReadFile(base_ + ".idx");
  ifil ro = def_;
  ro.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  ASSERT_EQ(OPNIFILX(&ro, ".dat", ".idx", nullptr), ISAM_OK);
  const int16_t t = ro.table_number;
  uint8_t buf[64];
  // The last record the child added; finding it shows that the open serves what was written before
  // the unclean end.
  uint32_t k = 80;
  EXPECT_EQ(EQLREC(static_cast<int16_t>(t + 1), &k, buf), ISAM_OK);
  EXPECT_EQ(ADDREC(t, Rec(500, 1).data()), ISAM_ACCESS_DENIED);
  EXPECT_EQ(RWTREC(t, buf), ISAM_ACCESS_DENIED);
  EXPECT_EQ(isam_verify(t, nullptr, nullptr), ISAM_OK);
  // Closed before the files are compared, so that a write made by the close would show too.
  ASSERT_EQ(CLIFIL(&ro), ISAM_OK);
  EXPECT_EQ(ReadFile(base_ + ".dat"), dat);
  EXPECT_EQ(ReadFile(base_ + ".idx"), idx);
  // Creating read-only is refused.
  ifil ro2 = ro;
  std::string other = dir_ + "/u";
  ro2.file_name = other.data();
  EXPECT_EQ(CREIFILX(&ro2, ".dat", ".idx", 0, nullptr, nullptr), ISAM_BAD_DEFINITION);
}

}  // namespace

// The engine's lock serialises calls from many threads: adds and exact
// reads racing on one table leave every record in place, each read finds
// either nothing or the whole record, and the table verifies.
TEST_F(IsamApiTest, CallsFromManyThreadsAreSerialised) {
  Start();
  ASSERT_EQ(Create(), ISAM_OK);
  const int16_t t = def_.table_number;
  constexpr uint32_t kThreads = 6;
  constexpr uint32_t kEach = 400;
  std::vector<std::thread> threads;
  std::atomic<uint32_t> failures{0};
  for (uint32_t w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      uint8_t buf[64];
      for (uint32_t i = 0; i < kEach; ++i) {
        // The threads' ids do not overlap: thread 0 adds 1 to 400, thread 5 adds 2001 to 2400. An
        // add therefore has no reason to be refused as a duplicate.
        const uint32_t id = w * kEach + i + 1;
        if (ADDREC(t, Rec(id, w, static_cast<uint8_t>(id)).data()) != ISAM_OK) ++failures;
        // The record that the next thread adds at the same step, with thread 5 wrapping round to
        // thread 0. It may or may not be there yet, so both answers are allowed, but a found
        // record must match in all 64 bytes.
        const uint32_t other = ((w + 1) % kThreads) * kEach + i + 1;
        const int16_t st = EQLREC(static_cast<int16_t>(t + 1), &other, buf);
        if (st == ISAM_OK
                ? std::memcmp(buf,
                              Rec(other, (w + 1) % kThreads, static_cast<uint8_t>(other)).data(),
                              64) != 0
                : st != ISAM_NO_RECORD)
          ++failures;
      }
    });
  }
  // The threads use failures and t by reference, so they must end before the count is read and
  // before the test returns.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0u);
  isam_table_info info;
  ASSERT_EQ(isam_get_table_info(t, &info), ISAM_OK);
  // 6 threads with 400 adds each: 2400 records.
  EXPECT_EQ(info.records, uint64_t{kThreads} * kEach);
  EXPECT_EQ(isam_verify(t, nullptr, nullptr), ISAM_OK);
}
