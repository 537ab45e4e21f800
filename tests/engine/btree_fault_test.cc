// A change that fails because the disk does (a page write at eviction, the
// dirty header, a read) leaves the tree as it was: once the fault clears,
// the tree equals the model without the failed change and verifies.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/index_test_util.h"
#include "support/fault_env.h"

namespace isam::testing {
namespace {

struct FaultCase {
  Op op;
  uint64_t nth;
};

void RunWithFault(Op op, uint64_t nth, uint16_t kl) {
  FaultEnv env;
  const std::string path = "/idx/t.idx";
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(
      IndexFile::Create(&env, path, SchemaWithKeys({kl}), TestPairing(), TinyCache(), &f).ok());
  std::map<std::string, uint64_t> model;
  std::mt19937 rng(static_cast<uint32_t>(nth * 31 + kl));
  // Some content, closed cleanly, then reopened so the dirty header write
  // is among the faults.
  for (uint32_t i = 0; i < 300; ++i) {
    auto k = KeyOf(rng() % 5000, kl);
    if (f->tree(0)->Insert(k.data(), i).ok()) model[KeyString(k.data(), kl)] = i;
  }
  ASSERT_TRUE(f->Close(DataMark{}).ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(&env, path, TinyCache(), &f).ok());

  env.FailNth(op, nth, ISAM_IO_ERROR);
  bool failed = false;
  for (uint32_t i = 0; i < 3000 && !failed; ++i) {
    // Checkpoints now and then, so that the changes after each copy pages
    // the checkpoint holds, and so that syncs happen at all.
    if (i % 250 == 249) {
      Status st = f->Checkpoint(DataMark{i, i});
      if (!st.ok()) {
        ASSERT_TRUE(st.is(ISAM_IO_ERROR)) << st.ToString();
        failed = true;
        break;
      }
    }
    auto k = KeyOf(rng() % 5000, kl);
    std::string ks = KeyString(k.data(), kl);
    BTree* t = f->tree(0);
    if (rng() % 4 == 0) {
      Status st = t->Erase(k.data());
      if (st.ok()) {
        model.erase(ks);
      } else if (!st.is(ISAM_NO_RECORD)) {
        ASSERT_TRUE(st.is(ISAM_IO_ERROR)) << st.ToString();
        failed = true;
      }
    } else {
      Status st = t->Insert(k.data(), 10000 + i);
      if (st.ok()) {
        ASSERT_TRUE(model.emplace(ks, 10000 + i).second);
      } else if (!st.is(ISAM_DUPLICATE_KEY)) {
        ASSERT_TRUE(st.is(ISAM_IO_ERROR)) << st.ToString();
        failed = true;
      }
    }
  }
  ASSERT_TRUE(failed) << "the fault never struck";
  env.ClearFaults();

  BTree* t = f->tree(0);
  EXPECT_EQ(t->entry_count(), model.size());
  BTree::Cursor c;
  ASSERT_TRUE(t->First(&c).ok());
  for (const auto& [k, v] : model) {
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(KeyString(c.key.data(), kl), k);
    ASSERT_EQ(c.value, v);
    ASSERT_TRUE(t->Next(&c).ok());
  }
  EXPECT_FALSE(c.valid);
  Findings found;
  ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  ASSERT_TRUE(f->Close(DataMark{1, 1}).ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(&env, path, TinyCache(), &f).ok());
  EXPECT_TRUE(f->clean());
  EXPECT_EQ(f->tree(0)->entry_count(), model.size());
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
}

TEST(BTreeFaults, FailedChangeLeavesTreeAsItWas) {
  const FaultCase cases[] = {{Op::kWrite, 1},  {Op::kSync, 1},   {Op::kWrite, 2},
                             {Op::kWrite, 5},  {Op::kWrite, 17}, {Op::kWrite, 40},
                             {Op::kWrite, 95}, {Op::kRead, 1},   {Op::kRead, 30}};
  for (uint16_t kl : {uint16_t{16}, uint16_t{260}}) {
    for (const FaultCase& fc : cases) {
      SCOPED_TRACE("key length " + std::to_string(kl) + ", op " +
                   std::to_string(static_cast<int>(fc.op)) + ", n " + std::to_string(fc.nth));
      RunWithFault(fc.op, fc.nth, kl);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace isam::testing
