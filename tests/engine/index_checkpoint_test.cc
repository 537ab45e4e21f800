// Index checkpoints and the replay of the data file's tail: after a crash
// the open loads the last checkpoint and applies only the slots after its
// mark, and no crash or cut inside a checkpoint leaves an index that
// differs from its data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "table/table.h"
#include "util/coding.h"

namespace isam {
namespace {

using testing::FaultEnv;
using testing::Op;

constexpr uint32_t kRecordLength = 32;
constexpr uint32_t kBase = 4000;  // records in the checkpoint

// Key 0 unique over bytes 0-3 (the record's name), key 1 with duplicates
// over bytes 4-7, key 2 unique over bytes 8-11 (changes with a version).
TableSchema Schema() {
  TableSchema s;
  s.record_length = kRecordLength;
  auto key = [&](uint16_t offset, bool duplicates) {
    KeySchema k;
    k.length = duplicates ? 8 : 4;
    k.duplicates = duplicates;
    k.segments = {{offset, 4}};
    s.keys.push_back(k);
  };
  key(0, false);
  key(4, true);
  key(8, false);
  return s;
}

std::vector<uint8_t> Record(uint32_t name, uint32_t version) {
  std::vector<uint8_t> r(kRecordLength, 0);
  PutU32(r.data(), __builtin_bswap32(name));
  PutU32(r.data() + 4, name % 7);
  PutU32(r.data() + 8, __builtin_bswap32(name * 1000003u + version * 7919u));
  PutU32(r.data() + 12, version);
  return r;
}

// The records by name: their current version, or none once deleted.
using Model = std::map<uint32_t, uint32_t>;

class IndexCheckpointTest : public ::testing::Test {
 protected:
  Status Open(std::unique_ptr<Table>* t) {
    return Table::Open(&env_, "/t.dat", "/t.idx", Schema(), {}, t);
  }
  Status OpenReadOnly(std::unique_ptr<Table>* t, size_t cache_bytes = 0) {
    TableOptions o;
    o.read_only = true;
    if (cache_bytes != 0) o.index.cache_bytes = cache_bytes;
    return Table::Open(&env_, "/t.dat", "/t.idx", Schema(), o, t);
  }
  // Both files' bytes, to show that an open wrote nothing.
  std::string Files() const {
    std::string data, index;
    EXPECT_TRUE(env_.GetContents("/t.dat", &data));
    EXPECT_TRUE(env_.GetContents("/t.idx", &index));
    return data + '|' + index;
  }

  // A table of kBase records closed clean: its index is a checkpoint.
  void MakeBase(Model* model) {
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Create(&env_, "/t.dat", "/t.idx", Schema(), {}, &t).ok());
    for (uint32_t n = 1; n <= kBase; ++n) {
      ASSERT_TRUE(t->Add(Record(n, 0).data()).ok());
      (*model)[n] = 0;
    }
    ASSERT_TRUE(t->Close().ok());
  }

  static Status Rewrite(Table* t, Model* model, uint32_t name, bool same_keys) {
    std::vector<uint8_t> rec(kRecordLength);
    ISAM_RETURN_IF_ERROR(t->Equal(0, Record(name, 0).data(), rec.data()));
    const uint32_t v = (*model)[name] + 1;
    std::vector<uint8_t> next = Record(name, v);
    if (same_keys) std::memcpy(next.data() + 8, rec.data() + 8, 4);
    ISAM_RETURN_IF_ERROR(t->Rewrite(next.data()));
    (*model)[name] = v;
    return Status::OK();
  }

  static Status Delete(Table* t, Model* model, uint32_t name) {
    std::vector<uint8_t> rec(kRecordLength);
    ISAM_RETURN_IF_ERROR(t->Equal(0, Record(name, 0).data(), rec.data()));
    ISAM_RETURN_IF_ERROR(t->Delete());
    model->erase(name);
    return Status::OK();
  }

  // The table holds exactly the model: every record by key 0 and key 2,
  // nothing else, and Verify finds index and data in step.
  void ExpectHolds(Table* t, const Model& model) {
    ASSERT_TRUE(t->Verify([](const std::string& file, uint64_t at, const std::string& what) {
                   ADD_FAILURE() << file << " " << at << ": " << what;
                 }).ok());
    isam_table_info info;
    EXPECT_TRUE(t->Info(&info).ok());
    EXPECT_EQ(info.records, model.size());
    std::vector<uint8_t> rec(kRecordLength);
    for (const auto& [name, version] : model) {
      ASSERT_TRUE(t->Equal(0, Record(name, 0).data(), rec.data()).ok()) << name;
      EXPECT_EQ(GetU32(rec.data() + 12), version) << name;
      ASSERT_TRUE(t->Equal(2, rec.data() + 8, rec.data()).ok()) << name;
    }
    uint64_t walked = 0;
    Status st = t->First(1, rec.data());
    for (; st.ok(); st = t->Next(1, rec.data())) ++walked;
    EXPECT_TRUE(st.is(ISAM_NO_RECORD)) << st.ToString();
    EXPECT_EQ(walked, model.size());
  }

  FaultEnv env_;
};

// What happens after the checkpoint and before the process dies.
struct TailCase {
  const char* name;
  std::function<Status(Table*, Model*)> ops;
};

TEST_F(IndexCheckpointTest, AKilledWriterIsReplayedOverTheLastCheckpoint) {
  const TailCase cases[] = {
      {"adds",
       [](Table* t, Model* m) {
         for (uint32_t n = kBase + 1; n <= kBase + 300; ++n) {
           ISAM_RETURN_IF_ERROR(t->Add(Record(n, 0).data()));
           (*m)[n] = 0;
         }
         return Status::OK();
       }},
      {"rewrites that change a unique key",
       [](Table* t, Model* m) {
         for (uint32_t n = 1; n <= kBase; n += 17) ISAM_RETURN_IF_ERROR(Rewrite(t, m, n, false));
         return Status::OK();
       }},
      {"rewrites that change no key",
       [](Table* t, Model* m) {
         for (uint32_t n = 5; n <= kBase; n += 13) ISAM_RETURN_IF_ERROR(Rewrite(t, m, n, true));
         return Status::OK();
       }},
      {"deletes",
       [](Table* t, Model* m) {
         for (uint32_t n = 3; n <= kBase; n += 11) ISAM_RETURN_IF_ERROR(Delete(t, m, n));
         return Status::OK();
       }},
      {"a record added, rewritten twice and deleted, all in the tail",
       [](Table* t, Model* m) {
         ISAM_RETURN_IF_ERROR(t->Add(Record(kBase + 1, 0).data()));
         (*m)[kBase + 1] = 0;
         ISAM_RETURN_IF_ERROR(Rewrite(t, m, kBase + 1, false));
         ISAM_RETURN_IF_ERROR(Rewrite(t, m, kBase + 1, false));
         ISAM_RETURN_IF_ERROR(Rewrite(t, m, 9, false));
         ISAM_RETURN_IF_ERROR(Rewrite(t, m, 9, true));
         ISAM_RETURN_IF_ERROR(Delete(t, m, 9));
         return Delete(t, m, kBase + 1);
       }},
      {"a unique value passed from record to record and back",
       [](Table* t, Model* m) {
         // Record 20's key 2 value goes to 21 (20 deleted first), then back
         // to a new record 20: the value leaves and enters three times.
         std::vector<uint8_t> rec(kRecordLength);
         ISAM_RETURN_IF_ERROR(t->Equal(0, Record(20, 0).data(), rec.data()));
         const std::vector<uint8_t> value(rec.begin() + 8, rec.begin() + 12);
         ISAM_RETURN_IF_ERROR(Delete(t, m, 20));
         ISAM_RETURN_IF_ERROR(t->Equal(0, Record(21, 0).data(), rec.data()));
         std::vector<uint8_t> next = Record(21, 1);
         std::copy(value.begin(), value.end(), next.begin() + 8);
         ISAM_RETURN_IF_ERROR(t->Rewrite(next.data()));
         (*m)[21] = 1;
         ISAM_RETURN_IF_ERROR(Rewrite(t, m, 21, false));
         next = Record(20, 5);
         std::copy(value.begin(), value.end(), next.begin() + 8);
         ISAM_RETURN_IF_ERROR(t->Add(next.data()));
         (*m)[20] = 5;
         return Status::OK();
       }},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Remove("/t.dat").IgnoreError();
    env_.Remove("/t.idx").IgnoreError();
    Model model;
    MakeBase(&model);
    if (HasFatalFailure()) return;
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(&t).ok());
    ASSERT_TRUE(c.ops(t.get(), &model).ok());
    // The process dies: nothing of the close happens.
    t->Abandon();
    t.reset();
    // Two read-only opens at once replay the tail each in its own memory
    // and write no byte of either file, not even when closed.
    const std::string files = Files();
    {
      std::unique_ptr<Table> reader, second;
      ASSERT_TRUE(OpenReadOnly(&reader).ok());
      ASSERT_TRUE(OpenReadOnly(&second).ok());
      for (Table* r : {reader.get(), second.get()}) {
        isam_table_info info;
        EXPECT_TRUE(r->Info(&info).ok());
        EXPECT_EQ(info.recovered, 1);
        EXPECT_EQ(info.index_rebuilt, 0) << "the read-only open did not replay";
        ExpectHolds(r, model);
      }
      EXPECT_TRUE(reader->Close().ok());
      EXPECT_TRUE(second->Close().ok());
    }
    EXPECT_EQ(Files(), files) << "a read-only open wrote";
    ASSERT_TRUE(Open(&t).ok());
    isam_table_info info;
    EXPECT_TRUE(t->Info(&info).ok());
    EXPECT_EQ(info.recovered, 1);
    EXPECT_EQ(info.index_rebuilt, 0) << "the tail was not replayed";
    ExpectHolds(t.get(), model);
    // And it goes on: a close, a clean open.
    ASSERT_TRUE(t->Close().ok());
    ASSERT_TRUE(Open(&t).ok());
    EXPECT_TRUE(t->Info(&info).ok());
    EXPECT_EQ(info.recovered, 0);
    ExpectHolds(t.get(), model);
    ASSERT_TRUE(t->Close().ok());
  }
}

// A tail longer than one batch of the replay (16,384 slots), in which
// records rewritten in the first batch are rewritten again in the second:
// each batch is applied before the next, so the second finds the first's
// values to erase.
TEST_F(IndexCheckpointTest, ATailOfSeveralReplayBatchesIsAppliedInLogOrder) {
  constexpr uint32_t kRecords = 120000, kFirst = 9000, kSecond = 8000;
  Model model;
  {
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Create(&env_, "/t.dat", "/t.idx", Schema(), {}, &t).ok());
    for (uint32_t n = 1; n <= kRecords; ++n) {
      ASSERT_TRUE(t->Add(Record(n, 0).data()).ok());
      model[n] = 0;
    }
    ASSERT_TRUE(t->Close().ok());
  }
  std::unique_ptr<Table> t;
  ASSERT_TRUE(Open(&t).ok());
  for (uint32_t n = 1; n <= kFirst; ++n) ASSERT_TRUE(Rewrite(t.get(), &model, n, false).ok());
  for (uint32_t n = 1; n <= kSecond; ++n) ASSERT_TRUE(Rewrite(t.get(), &model, n, false).ok());
  t->Abandon();
  t.reset();
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    ASSERT_TRUE((read_only ? OpenReadOnly(&t) : Open(&t)).ok());
    isam_table_info info;
    EXPECT_TRUE(t->Info(&info).ok());
    EXPECT_EQ(info.index_rebuilt, 0);
    ExpectHolds(t.get(), model);
    ASSERT_TRUE(t->Close().ok());
  }
}

// A read-only open keeps the pages its replay changes in memory, never
// evicted, up to a bound (half its cache's frames here): a tail that needs
// more is rebuilt into a scratch file instead, and either way the files
// stay as they were and every record is found, also by walks that cycle
// the rest of a small cache.
TEST_F(IndexCheckpointTest, AReadOnlyReplayHoldsItsPagesUpToABoundThenRebuilds) {
  const struct {
    const char* name;
    uint32_t rewrite_every;  // the tail rewrites records 1, 1 + this, ...
    size_t cache_pages;      // 0: the default cache
    bool rebuilt;
  } cases[] = {
      {"a long tail, the default cache", 9, 0, false},
      {"a short tail held through walks of a 64-page cache", kBase / 3, 64, false},
      {"a long tail past what 16 pages can hold", 9, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Remove("/t.dat").IgnoreError();
    env_.Remove("/t.idx").IgnoreError();
    Model model;
    MakeBase(&model);
    if (HasFatalFailure()) return;
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Open(&t).ok());
    // Rewrites that change key 0's and key 2's values: each its own leaves.
    for (uint32_t n = 1; n <= kBase; n += c.rewrite_every)
      ASSERT_TRUE(Rewrite(t.get(), &model, n, false).ok());
    t->Abandon();
    t.reset();
    const std::string files = Files();
    std::unique_ptr<Table> reader;
    ASSERT_TRUE(OpenReadOnly(&reader, c.cache_pages * kIndexPageSize).ok());
    isam_table_info info;
    EXPECT_TRUE(reader->Info(&info).ok());
    EXPECT_EQ(info.recovered, 1);
    EXPECT_EQ(info.index_rebuilt, c.rebuilt ? 1 : 0);
    ExpectHolds(reader.get(), model);
    ExpectHolds(reader.get(), model);
    EXPECT_TRUE(reader->Close().ok());
    reader.reset();
    EXPECT_EQ(Files(), files) << "a read-only open wrote";
  }
}

// A close is a checkpoint: a write or sync that fails anywhere in it (the
// process then dies), or a power cut at any of its syncs, leaves either the
// last checkpoint or the new one, and the open that follows brings it to
// what the data file kept.
TEST_F(IndexCheckpointTest, AFailureOrCutInsideACheckpointLeavesIndexAndDataInStep) {
  for (const Op op : {Op::kWrite, Op::kSync}) {
    for (uint64_t n = 1; n <= 12; ++n) {
      for (const bool cut : {false, true}) {
        if (cut && op == Op::kWrite) continue;
        SCOPED_TRACE(std::string(op == Op::kWrite ? "write " : "sync ") + std::to_string(n) +
                     (cut ? ", power cut" : ", then the process dies"));
        env_.Remove("/t.dat").IgnoreError();
        env_.Remove("/t.idx").IgnoreError();
        Model base;
        MakeBase(&base);
        if (HasFatalFailure()) return;
        Model model = base;
        std::unique_ptr<Table> t;
        ASSERT_TRUE(Open(&t).ok());
        for (uint32_t n2 = kBase + 1; n2 <= kBase + 200; ++n2) {
          ASSERT_TRUE(t->Add(Record(n2, 0).data()).ok());
          model[n2] = 0;
        }
        for (uint32_t n2 = 2; n2 <= kBase; n2 += 29)
          ASSERT_TRUE(Rewrite(t.get(), &model, n2, false).ok());
        // Everything acknowledged is durable before the close starts.
        ASSERT_TRUE(t->Sync().ok());
        if (cut) {
          env_.PowerCutAtSync(n, 77 + n);
        } else {
          env_.FailNth(op, n, ISAM_IO_ERROR);
        }
        (void)t->Close();
        t.reset();
        env_.ClearFaults();
        ASSERT_TRUE(Open(&t).ok());
        ExpectHolds(t.get(), model);
        ASSERT_TRUE(t->Close().ok());
      }
    }
  }
}

}  // namespace
}  // namespace isam
