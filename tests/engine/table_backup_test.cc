// isam_backup over tables that stay open: the copies hold exactly the
// records acknowledged before the call (rewrites and deletes included) and
// none written after it, each as its newest image only (what a compaction
// keeps), verify, and are tables of their own; anything at
// a target name is refused with nothing touched; and a failure of any
// file-system call during the backup leaves no file at any target name and
// no temporary, with the source tables as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "io/env.h"
#include "isam.h"
#include "support/fault_env.h"
#include "support/two_key_table.h"
#include "support/verify_tables.h"

namespace {

using isam::testing::FaultEnv;
using isam::testing::Op;
using isam::testing::StartEngine;
using isam::testing::TwoKeyTable;

constexpr uint16_t kRecordLength = 100;

std::vector<uint8_t> Image(uint32_t id, uint32_t version) {
  std::vector<uint8_t> rec(kRecordLength, 0);
  std::memcpy(rec.data(), &id, 4);
  const uint32_t group = id % 7;
  std::memcpy(rec.data() + 4, &group, 4);
  std::memcpy(rec.data() + 8, &version, 4);
  for (size_t i = 12; i < kRecordLength; ++i) rec[i] = static_cast<uint8_t>(id * 13 + i + version);
  return rec;
}

std::string LastError() { return isam_last_error(); }

// The model of one table: record id -> newest version.
using Model = std::map<uint32_t, uint32_t>;

class BackupTest : public ::testing::Test {
 public:
  void SetUp() override {
    isam::TEST_SetEnv(&env_);
    ASSERT_EQ(StartEngine(), ISAM_OK);
    ASSERT_EQ(a_.Create(), ISAM_OK) << LastError();
    ASSERT_EQ(b_.Create(), ISAM_OK) << LastError();
    // Interleaved writes to both tables, with rewrites and deletes, so the
    // logs hold dead images and tombstones.
    for (uint32_t id = 1; id <= 400; ++id) {
      Add(a_, &model_a_, id);
      if (id % 2 == 0) Add(b_, &model_b_, id);
      if (id % 5 == 0) Rewrite(a_, &model_a_, id - 2, id);
      if (id % 9 == 0) Delete(a_, &model_a_, id - 4);
    }
  }
  void TearDown() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }

  void Add(TwoKeyTable& t, Model* m, uint32_t id) {
    ASSERT_EQ(ADDREC(t.def.table_number, Image(id, 0).data()), ISAM_OK) << LastError();
    (*m)[id] = 0;
  }
  void Rewrite(TwoKeyTable& t, Model* m, uint32_t id, uint32_t version) {
    std::vector<uint8_t> rec(kRecordLength);
    ASSERT_EQ(EQLREC(t.def.table_number + 1, Image(id, 0).data(), rec.data()), ISAM_OK);
    ASSERT_EQ(RWTREC(t.def.table_number, Image(id, version).data()), ISAM_OK) << LastError();
    (*m)[id] = version;
  }
  void Delete(TwoKeyTable& t, Model* m, uint32_t id) {
    std::vector<uint8_t> rec(kRecordLength);
    ASSERT_EQ(EQLREC(t.def.table_number + 1, Image(id, 0).data(), rec.data()), ISAM_OK);
    ASSERT_EQ(DELREC(t.def.table_number), ISAM_OK) << LastError();
    m->erase(id);
  }

  int16_t Backup(const std::string& to_a, const std::string& to_b) {
    const std::string da = to_a + ".dat", ia = to_a + ".idx", db = to_b + ".dat",
                      ib = to_b + ".idx";
    const isam_backup_table pieces[2] = {{a_.def.table_number, da.c_str(), ia.c_str()},
                                         {b_.def.table_number, db.c_str(), ib.c_str()}};
    return isam_backup(pieces, 2, nullptr, nullptr);
  }

  // Exactly the model's records, each with its newest image, by key 1 and
  // in a walk of key 2; the table verifies.
  static void ExpectHolds(TwoKeyTable& t, const Model& m) {
    const int16_t n = t.def.table_number;
    std::vector<uint8_t> rec(kRecordLength);
    for (const auto& [id, version] : m) {
      ASSERT_EQ(EQLREC(n + 1, Image(id, 0).data(), rec.data()), ISAM_OK) << "record " << id;
      ASSERT_EQ(rec, Image(id, version)) << "record " << id;
    }
    size_t walked = 0;
    for (int16_t st = FRSREC(static_cast<int16_t>(n + 2), rec.data()); st == ISAM_OK;
         st = NXTREC(static_cast<int16_t>(n + 2), rec.data()))
      ++walked;
    EXPECT_EQ(walked, m.size());
    EXPECT_TRUE(isam::testing::ExpectOpenTableVerifies(t.def));
  }

  // Files whose name starts with one of the prefixes.
  std::vector<std::string> FilesUnder(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> found;
    for (const std::string& f : env_.ListFiles())
      for (const std::string& p : prefixes)
        if (f.compare(0, p.size(), p) == 0) found.push_back(f);
    return found;
  }

  FaultEnv env_;
  TwoKeyTable a_{"/a", kRecordLength};
  TwoKeyTable b_{"/b", kRecordLength};
  Model model_a_, model_b_;
};

TEST_F(BackupTest, CopiesHoldTheTablesAtTheCallAndNothingWrittenAfter) {
  ASSERT_EQ(Backup("/ca", "/cb"), ISAM_OK) << LastError();
  const Model at_a = model_a_, at_b = model_b_;
  // The sources go on: writes after the backup are theirs only.
  Add(a_, &model_a_, 1000);
  Rewrite(b_, &model_b_, 10, 7);
  ExpectHolds(a_, model_a_);
  ExpectHolds(b_, model_b_);
  EXPECT_EQ(FilesUnder({"/ca.dat.", "/ca.idx.", "/cb.dat.", "/cb.idx."}),
            std::vector<std::string>{});

  TwoKeyTable ca("/ca", kRecordLength), cb("/cb", kRecordLength);
  ASSERT_EQ(ca.Open(), ISAM_OK) << LastError();
  ASSERT_EQ(cb.Open(), ISAM_OK) << LastError();
  isam_table_info info{};
  ASSERT_EQ(isam_get_table_info(ca.def.table_number, &info), ISAM_OK);
  EXPECT_EQ(info.recovered, 0) << "the copy was not closed clean";
  EXPECT_EQ(info.index_rebuilt, 0) << "the copy's index was not left matching its data";
  ExpectHolds(ca, at_a);
  ExpectHolds(cb, at_b);
  // A deleted record's number stays used in the copy, as in the source.
  std::vector<uint8_t> rec(kRecordLength);
  EXPECT_EQ(EQLREC(ca.def.table_number + 1, Image(5, 0).data(), rec.data()), ISAM_NO_RECORD);
  EXPECT_EQ(ADDREC(ca.def.table_number, Image(2000, 0).data()), ISAM_OK) << LastError();
  EXPECT_EQ(CLIFIL(&ca.def), ISAM_OK);
  EXPECT_EQ(CLIFIL(&cb.def), ISAM_OK);

  // A table of its own: its index does not pair with the source's data.
  std::string copy_index;
  ASSERT_TRUE(env_.GetContents("/ca.idx", &copy_index));
  env_.SetContents("/mixed.idx", copy_index);
  std::string source_data;
  ASSERT_TRUE(env_.GetContents("/a.dat", &source_data));
  ASSERT_EQ(CLIFIL(&a_.def), ISAM_OK);
  ASSERT_TRUE(env_.GetContents("/a.dat", &source_data));
  env_.SetContents("/mixed.dat", source_data);
  TwoKeyTable mixed("/mixed", kRecordLength);
  EXPECT_EQ(mixed.Open(), ISAM_NOT_PAIRED);
}

// The slots of a data file's bytes, each checked to be the first image of
// its record in the log (no tombstone, no back distance, each record
// number once): record number -> image.
std::map<uint32_t, std::vector<uint8_t>> FirstImages(const std::string& bytes,
                                                     uint32_t slot_length) {
  std::map<uint32_t, std::vector<uint8_t>> images;
  EXPECT_EQ((bytes.size() - 8192) % slot_length, 0u) << "the file ends inside a slot";
  for (size_t at = 8192; at + slot_length <= bytes.size(); at += slot_length) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    uint32_t state, record_id, back;
    std::memcpy(&state, p, 4);
    std::memcpy(&record_id, p + 8, 4);
    std::memcpy(&back, p + 12, 4);
    const uint64_t slot = (at - 8192) / slot_length;
    EXPECT_EQ(state, 0x31544c53u) << "slot " << slot << " is not a record image";
    EXPECT_EQ(back, 0u) << "slot " << slot << " points back at an image the copy lacks";
    const bool fresh =
        images.emplace(record_id, std::vector<uint8_t>(p + 24, p + 24 + kRecordLength)).second;
    EXPECT_TRUE(fresh) << "record " << record_id << " has a second slot";
  }
  return images;
}

// The copy holds exactly the records live at the call, one slot each: the
// records, record numbers and images a compaction of the source keeps, and
// nothing of the dead images and tombstones the source's log holds.
TEST_F(BackupTest, ACopyHoldsOnlyTheNewestImageOfEachLiveRecord) {
  // A record rewritten twice, and one rewritten and then deleted.
  Rewrite(a_, &model_a_, 7, 50);
  Rewrite(a_, &model_a_, 7, 51);
  Rewrite(a_, &model_a_, 11, 52);
  Delete(a_, &model_a_, 11);
  isam_table_info source{};
  ASSERT_EQ(isam_get_table_info(a_.def.table_number, &source), ISAM_OK);
  ASSERT_GT(source.slots, model_a_.size() + 50) << "too few dead slots to tell";
  struct Seen {
    uint64_t last = 0, total = 0;
    bool backwards = false;
  } seen;
  const std::string da = "/ca.dat", ia = "/ca.idx", db = "/cb.dat", ib = "/cb.idx";
  const isam_backup_table pieces[2] = {{a_.def.table_number, da.c_str(), ia.c_str()},
                                       {b_.def.table_number, db.c_str(), ib.c_str()}};
  ASSERT_EQ(isam_backup(
                pieces, 2,
                [](uint64_t done, uint64_t total, void* context) {
                  auto* s = static_cast<Seen*>(context);
                  s->backwards = s->backwards || done < s->last || done > total;
                  s->last = done;
                  s->total = total;
                },
                &seen),
            ISAM_OK)
      << LastError();
  EXPECT_FALSE(seen.backwards);
  EXPECT_EQ(seen.last, seen.total) << "the progress did not come to its end";

  // What a compaction of each source keeps, nothing having been written
  // since the backup.
  ASSERT_EQ(isam_compact(a_.def.table_number), ISAM_OK) << LastError();
  ASSERT_EQ(isam_compact(b_.def.table_number), ISAM_OK) << LastError();
  const uint32_t slot_length = source.slot_length;
  struct Pair {
    const char* source;
    const char* copy;
    TwoKeyTable* table;
    const Model* model;
  } pairs[] = {{"/a.dat", "/ca.dat", &a_, &model_a_}, {"/b.dat", "/cb.dat", &b_, &model_b_}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.copy);
    std::string compacted, copied;
    ASSERT_TRUE(env_.GetContents(p.source, &compacted));
    ASSERT_TRUE(env_.GetContents(p.copy, &copied));
    const auto kept = FirstImages(compacted, slot_length);
    const auto images = FirstImages(copied, slot_length);
    EXPECT_EQ(images.size(), p.model->size());
    EXPECT_TRUE(images == kept) << "the copy's records differ from the compacted source's";
    EXPECT_EQ(copied.size(), 8192 + p.model->size() * slot_length);
    for (const auto& [record_id, image] : images) {
      uint32_t id;
      std::memcpy(&id, image.data(), 4);
      ASSERT_EQ(p.model->count(id), 1u) << "record " << record_id << " holds a deleted id";
      EXPECT_EQ(image, Image(id, p.model->at(id))) << "record " << record_id;
    }
  }

  TwoKeyTable ca("/ca", kRecordLength), cb("/cb", kRecordLength);
  ASSERT_EQ(ca.Open(), ISAM_OK) << LastError();
  ASSERT_EQ(cb.Open(), ISAM_OK) << LastError();
  isam_table_info info{};
  ASSERT_EQ(isam_get_table_info(ca.def.table_number, &info), ISAM_OK);
  EXPECT_EQ(info.records, model_a_.size());
  EXPECT_EQ(info.slots, model_a_.size());
  EXPECT_EQ(info.deleted, 0u);
  EXPECT_EQ(info.index_rebuilt, 0) << "the copy's index was not left matching its data";
  ExpectHolds(ca, model_a_);
  ExpectHolds(cb, model_b_);
  // The numbers of deleted records stay used: a new record gets the next
  // number after the source's last, as it would in the source.
  std::vector<uint8_t> rec(kRecordLength);
  EXPECT_EQ(EQLREC(ca.def.table_number + 1, Image(11, 0).data(), rec.data()), ISAM_NO_RECORD);
  ASSERT_EQ(ADDREC(ca.def.table_number, Image(3000, 0).data()), ISAM_OK) << LastError();
  ASSERT_EQ(ADDREC(a_.def.table_number, Image(3000, 0).data()), ISAM_OK) << LastError();
  ASSERT_EQ(CLIFIL(&ca.def), ISAM_OK);
  ASSERT_EQ(CLIFIL(&a_.def), ISAM_OK);
  std::string copied, compacted;
  ASSERT_TRUE(env_.GetContents("/ca.dat", &copied));
  ASSERT_TRUE(env_.GetContents("/a.dat", &compacted));
  EXPECT_TRUE(FirstImages(copied, slot_length) == FirstImages(compacted, slot_length));
}

// The progress callback runs on the backup's thread while it copies: the
// engine's lock is free then (a call from the callback would otherwise
// never return), and what the host does meanwhile (adds, deletes, a
// compaction that puts a new data file in the old one's place) is in the
// sources and not in the copies.
TEST_F(BackupTest, TheHostWritesAndCompactsWhileTheCopyIsMade) {
  struct During {
    BackupTest* test;
    int calls = 0;
  } during{this};
  const Model at_a = model_a_, at_b = model_b_;
  const std::string da = "/ca.dat", ia = "/ca.idx", db = "/cb.dat", ib = "/cb.idx";
  const isam_backup_table pieces[2] = {{a_.def.table_number, da.c_str(), ia.c_str()},
                                       {b_.def.table_number, db.c_str(), ib.c_str()}};
  ASSERT_EQ(isam_backup(
                pieces, 2,
                [](uint64_t, uint64_t, void* context) {
                  auto* d = static_cast<During*>(context);
                  if (d->calls++ > 0) return;
                  BackupTest& t = *d->test;
                  for (uint32_t id = 5000; id < 5100; ++id) t.Add(t.a_, &t.model_a_, id);
                  t.Delete(t.b_, &t.model_b_, 20);
                  ASSERT_EQ(isam_compact(t.a_.def.table_number), ISAM_OK) << LastError();
                  ASSERT_EQ(isam_compact(t.b_.def.table_number), ISAM_OK) << LastError();
                  t.Add(t.b_, &t.model_b_, 5000);
                },
                &during),
            ISAM_OK)
      << LastError();
  ASSERT_GT(during.calls, 0);
  ExpectHolds(a_, model_a_);
  ExpectHolds(b_, model_b_);
  TwoKeyTable ca("/ca", kRecordLength), cb("/cb", kRecordLength);
  ASSERT_EQ(ca.Open(), ISAM_OK) << LastError();
  ASSERT_EQ(cb.Open(), ISAM_OK) << LastError();
  ExpectHolds(ca, at_a);
  ExpectHolds(cb, at_b);
}

// A table whose every record was deleted, then compacted, has no slot and
// a last sequence number past zero (the copy numbers after the group's
// counter): its backup is an empty table, not a log that ends elsewhere.
TEST_F(BackupTest, ATableCompactedToNoRecordIsCopiedEmpty) {
  const Model all_b = model_b_;
  for (const auto& [id, version] : all_b) Delete(b_, &model_b_, id);
  ASSERT_EQ(isam_compact(b_.def.table_number), ISAM_OK) << LastError();
  isam_table_info info{};
  ASSERT_EQ(isam_get_table_info(b_.def.table_number, &info), ISAM_OK);
  ASSERT_EQ(info.slots, 0u);
  ASSERT_EQ(Backup("/ca", "/cb"), ISAM_OK) << LastError();
  TwoKeyTable ca("/ca", kRecordLength), cb("/cb", kRecordLength);
  ASSERT_EQ(ca.Open(), ISAM_OK) << LastError();
  ASSERT_EQ(cb.Open(), ISAM_OK) << LastError();
  ExpectHolds(ca, model_a_);
  ExpectHolds(cb, Model{});
  ExpectHolds(b_, Model{});
}

// After a power cut, a table opened read-only without the rest of its
// group is still waiting for the group's recovery: the backup resolves it
// in memory, copies a table that verifies, and writes nothing to the
// source.
TEST_F(BackupTest, ARecoveringTableOpenedReadOnlyIsCopiedAndLeftAsItWas) {
  Add(a_, &model_a_, 900);  // not yet durable when the power fails
  env_.SimulatePowerCut(7);
  CLISAM();
  ASSERT_EQ(StartEngine(), ISAM_OK);
  std::string data_before, index_before;
  ASSERT_TRUE(env_.GetContents("/a.dat", &data_before));
  ASSERT_TRUE(env_.GetContents("/a.idx", &index_before));
  a_.def.data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  ASSERT_EQ(a_.Open(), ISAM_OK) << LastError();
  isam_table_info opened{};
  ASSERT_EQ(isam_get_table_info(a_.def.table_number, &opened), ISAM_OK);
  ASSERT_EQ(opened.recovered, 1) << "the cut left nothing to recover";
  const std::string d = "/c.dat", i = "/c.idx";
  const isam_backup_table piece[1] = {{a_.def.table_number, d.c_str(), i.c_str()}};
  ASSERT_EQ(isam_backup(piece, 1, nullptr, nullptr), ISAM_OK) << LastError();
  ASSERT_EQ(CLIFIL(&a_.def), ISAM_OK);
  std::string data_after, index_after;
  ASSERT_TRUE(env_.GetContents("/a.dat", &data_after));
  ASSERT_TRUE(env_.GetContents("/a.idx", &index_after));
  EXPECT_TRUE(data_after == data_before) << "the source's data file changed";
  EXPECT_TRUE(index_after == index_before) << "the source's index file changed";
  a_.def.data_mode = ISAM_MODE_SHARED;
  TwoKeyTable c("/c", kRecordLength);
  ASSERT_EQ(c.Open(), ISAM_OK) << LastError();
  EXPECT_TRUE(isam::testing::ExpectOpenTableVerifies(c.def));
  // Nothing was synced before the cut: the copy holds what the recovery
  // kept, never more than was written.
  isam_table_info info{};
  ASSERT_EQ(isam_get_table_info(c.def.table_number, &info), ISAM_OK);
  EXPECT_LE(info.records, model_a_.size());
}

TEST_F(BackupTest, AnythingAtATargetNameIsRefusedWithNothingTouched) {
  for (const char* planted : {"/cb.idx", "/ca.dat", "/ca.dat.backup", "/cb.idx.backup"}) {
    SCOPED_TRACE(planted);
    env_.SetContents(planted, "keep");
    EXPECT_EQ(Backup("/ca", "/cb"), ISAM_FILE_EXISTS);
    EXPECT_NE(LastError().find(planted), std::string::npos) << LastError();
    EXPECT_EQ(FilesUnder({"/ca", "/cb"}), std::vector<std::string>{planted});
    std::string bytes;
    ASSERT_TRUE(env_.GetContents(planted, &bytes));
    EXPECT_EQ(bytes, "keep");
    ASSERT_EQ(env_.Remove(planted).code(), ISAM_OK);
  }
  // A copy onto the source's own files is the same refusal.
  EXPECT_EQ(Backup("/a", "/cb"), ISAM_FILE_EXISTS);
  ExpectHolds(a_, model_a_);
}

TEST_F(BackupTest, BadArgumentsAreRefused) {
  const std::string d = "/c.dat", i = "/c.idx";
  const isam_backup_table same_twice[2] = {{a_.def.table_number, d.c_str(), i.c_str()},
                                           {a_.def.table_number, "/e.dat", "/e.idx"}};
  const isam_backup_table no_path[1] = {{a_.def.table_number, nullptr, i.c_str()}};
  const isam_backup_table empty_path[1] = {{a_.def.table_number, d.c_str(), ""}};
  const isam_backup_table key_number[1] = {
      {static_cast<int16_t>(a_.def.table_number + 1), d.c_str(), i.c_str()}};
  const isam_backup_table not_open[1] = {{3000, d.c_str(), i.c_str()}};
  struct Case {
    const char* what;
    const isam_backup_table* tables;
    int16_t count;
    int16_t status;
  } cases[] = {
      {"null", nullptr, 1, ISAM_BAD_ARGUMENT},
      {"count 0", same_twice, 0, ISAM_BAD_ARGUMENT},
      {"count -1", same_twice, -1, ISAM_BAD_ARGUMENT},
      {"a table twice", same_twice, 2, ISAM_BAD_ARGUMENT},
      {"null path", no_path, 1, ISAM_BAD_ARGUMENT},
      {"empty path", empty_path, 1, ISAM_BAD_ARGUMENT},
      {"a key number", key_number, 1, ISAM_WRONG_NUMBER},
      {"not open", not_open, 1, ISAM_NOT_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isam_backup(c.tables, c.count, nullptr, nullptr), c.status);
    EXPECT_EQ(FilesUnder({"/c", "/e"}), std::vector<std::string>{});
  }
}

// Every call of each kind fails in turn, from the first on, until the
// backup gets through: each failure is reported, leaves nothing at any
// target name and no temporary, and the sources as they were.
TEST_F(BackupTest, AFailureAnywhereLeavesNoFileBehind) {
  ASSERT_EQ(isam_sync(a_.def.table_number), ISAM_OK);
  struct Case {
    Op op;
    int16_t code;
  } cases[] = {
      {Op::kOpen, ISAM_IO_ERROR},     {Op::kRead, ISAM_IO_ERROR},
      {Op::kWrite, ISAM_IO_ERROR},    {Op::kWrite, ISAM_DISK_FULL},
      {Op::kSync, ISAM_IO_ERROR},     {Op::kAllocate, ISAM_DISK_FULL},
      {Op::kRename, ISAM_IO_ERROR},   {Op::kSyncDirectory, ISAM_IO_ERROR},
      {Op::kTruncate, ISAM_IO_ERROR}, {Op::kMap, ISAM_IO_ERROR},
  };
  int target = 0;
  for (const Case& c : cases) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(c.op)) + " call " + std::to_string(n));
      const std::string ta = "/t" + std::to_string(target) + "a";
      const std::string tb = "/t" + std::to_string(target) + "b";
      ++target;
      env_.ResetCounts();
      env_.FailNth(c.op, n, c.code);
      const int16_t st = Backup(ta, tb);
      env_.ClearFaults();
      if (st == ISAM_OK) break;
      EXPECT_EQ(FilesUnder({ta, tb}), std::vector<std::string>{}) << LastError();
      ASSERT_LT(n, 200u) << "the backup never got through";
    }
  }
  ExpectHolds(a_, model_a_);
  ExpectHolds(b_, model_b_);
}

TEST_F(BackupTest, AFullDiskLeavesNoFileBehind) {
  ASSERT_EQ(isam_sync(a_.def.table_number), ISAM_OK);
  const uint64_t used = env_.UsedBytes();
  int target = 0;
  for (uint64_t room = 0;; room += 9000) {
    SCOPED_TRACE("room " + std::to_string(room));
    const std::string ta = "/q" + std::to_string(target) + "a";
    const std::string tb = "/q" + std::to_string(target) + "b";
    ++target;
    env_.SetQuota(used + room);
    const int16_t st = Backup(ta, tb);
    env_.SetQuota(UINT64_MAX);
    if (st == ISAM_OK) break;
    EXPECT_EQ(st, ISAM_DISK_FULL) << LastError();
    EXPECT_EQ(FilesUnder({ta, tb}), std::vector<std::string>{});
    EXPECT_EQ(env_.UsedBytes(), used);
  }
  ExpectHolds(a_, model_a_);
}

// Every slot of the prefix is checked, the dead ones too, though only the
// live ones are copied.
TEST_F(BackupTest, ADamagedSlotFailsTheBackupAndIsNamed) {
  // a's log begins: records 1 to 5 (slots 0-4), record 3 rewritten (5),
  // records 6 to 9 (6-9), record 5 deleted (10).
  struct Case {
    const char* what;
    TwoKeyTable* table;
    const char* path;
    uint64_t slot;
  } cases[] = {
      {"a live image", &b_, "/b.dat", 3},
      {"a dead image", &a_, "/a.dat", 2},
      {"a tombstone", &a_, "/a.dat", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(CLIFIL(&c.table->def), ISAM_OK);
    std::string bytes;
    ASSERT_TRUE(env_.GetContents(c.path, &bytes));
    const std::string good = bytes;
    bytes[8192 + c.slot * 128 + 40] ^= 0x01;  // the slot's record bytes (slot length 128)
    env_.SetContents(c.path, bytes);
    // Opened without an index rebuild, which would find the slot first.
    ASSERT_EQ(c.table->Open(), ISAM_OK) << LastError();
    const std::string d = "/c.dat", i = "/c.idx";
    const isam_backup_table piece[1] = {{c.table->def.table_number, d.c_str(), i.c_str()}};
    EXPECT_EQ(isam_backup(piece, 1, nullptr, nullptr), ISAM_CORRUPT);
    EXPECT_NE(LastError().find(std::string(c.path) + ": slot " + std::to_string(c.slot)),
              std::string::npos)
        << LastError();
    EXPECT_EQ(FilesUnder({"/c"}), std::vector<std::string>{});
    ASSERT_EQ(CLIFIL(&c.table->def), ISAM_OK);
    env_.SetContents(c.path, good);
    ASSERT_EQ(c.table->Open(), ISAM_OK) << LastError();
  }
}

}  // namespace
