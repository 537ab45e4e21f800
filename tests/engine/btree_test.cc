// The B+tree against a std::map model: random inserts (duplicates too),
// updates, erases, lookups, seeks and cursor walks kept across changes,
// through a cache of a few pages so pages are evicted and read back, with
// close and reopen in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "btree/node_format.h"
#include "engine/index_test_util.h"

namespace isam::testing {
namespace {

struct ModelCase {
  uint16_t key_length;
  uint32_t key_space;  // keys are drawn from [0, key_space)
  int ops;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << "key length " << c.key_length << ", " << c.ops << " ops";
}

class BTreeModelTest : public ::testing::TestWithParam<ModelCase> {};

using Model = std::map<std::string, uint64_t>;

// A cursor under test with the key it last stood on, if any.
struct Walker {
  BTree::Cursor c;
  bool started = false;
};

void ExpectCursorAt(const BTree::Cursor& c, const Model& model, Model::const_iterator want,
                    const char* what) {
  SCOPED_TRACE(what);
  if (want == model.end()) {
    EXPECT_FALSE(c.valid);
    return;
  }
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(KeyString(c.key.data(), c.key.size()), want->first);
  EXPECT_EQ(c.value, want->second);
}

void CheckWalk(BTree* t, const Model& model) {
  BTree::Cursor c;
  ASSERT_TRUE(t->First(&c).ok());
  for (const auto& [k, v] : model) {
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(KeyString(c.key.data(), c.key.size()), k);
    ASSERT_EQ(c.value, v);
    ASSERT_TRUE(t->Next(&c).ok());
  }
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(t->entry_count(), model.size());
}

void RunModel(const ModelCase& mc, uint32_t seed) {
  TempDir dir;
  const std::string path = dir.File("t.idx");
  const uint16_t kl = mc.key_length;
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(
      IndexFile::Create(Env::Posix(), path, SchemaWithKeys({kl}), TestPairing(), TinyCache(), &f)
          .ok());
  std::mt19937 rng(seed);
  Model model;
  Walker walkers[3];
  uint64_t next_value = 1;
  // A third of the operations reuse the previous key, so that Get, Erase
  // or Insert followed by Insert of the same key (the table's pattern) and
  // its duplicates come up often.
  std::vector<uint8_t> prev = KeyOf(0, kl);
  auto pick = [&] {
    if (rng() % 3 != 0) prev = KeyOf(rng() % mc.key_space, kl);
    return prev;
  };

  for (int op = 0; op < mc.ops; ++op) {
    SCOPED_TRACE("op " + std::to_string(op));
    BTree* t = f->tree(0);
    unsigned r = rng() % 100;
    std::vector<uint8_t> k = pick();
    std::string ks = KeyString(k.data(), kl);
    if (r < 40) {
      uint64_t v = next_value++;
      Status st = t->Insert(k.data(), v);
      if (model.count(ks)) {
        ASSERT_TRUE(st.is(ISAM_DUPLICATE_KEY)) << st.ToString();
      } else {
        ASSERT_TRUE(st.ok()) << st.ToString();
        model[ks] = v;
      }
    } else if (r < 50) {
      uint64_t v = next_value++;
      Status st = t->Update(k.data(), v);
      if (model.count(ks)) {
        ASSERT_TRUE(st.ok()) << st.ToString();
        model[ks] = v;
      } else {
        ASSERT_TRUE(st.is(ISAM_NO_RECORD)) << st.ToString();
      }
    } else if (r < 68) {
      Status st = t->Erase(k.data());
      ASSERT_EQ(st.ok(), model.erase(ks) == 1) << st.ToString();
      if (!st.ok()) {
        ASSERT_TRUE(st.is(ISAM_NO_RECORD));
      }
    } else if (r < 80) {
      uint64_t v = 0;
      Status st = t->Get(k.data(), &v);
      auto it = model.find(ks);
      if (it == model.end()) {
        ASSERT_TRUE(st.is(ISAM_NO_RECORD)) << st.ToString();
      } else {
        ASSERT_TRUE(st.ok()) << st.ToString();
        ASSERT_EQ(v, it->second);
      }
    } else if (r < 88) {
      bool strictly = rng() % 2 == 0;
      BTree::Cursor c;
      ASSERT_TRUE(t->Seek(k.data(), strictly, &c).ok());
      ExpectCursorAt(c, model, strictly ? model.upper_bound(ks) : model.lower_bound(ks), "seek");
      // Seeks near that one start from the leaf it left as the hint: the
      // same key the other way, and strictly past the entry it found (the
      // last of its leaf, at times, so the walk goes on to the next leaf).
      BTree::Cursor n;
      ASSERT_TRUE(t->SeekNear(k.data(), !strictly, &n).ok());
      ExpectCursorAt(n, model, strictly ? model.lower_bound(ks) : model.upper_bound(ks),
                     "seek near, the same key");
      if (c.valid) {
        const std::string at = KeyString(c.key.data(), c.key.size());
        ASSERT_TRUE(t->SeekNear(c.key.data(), true, &n).ok());
        ExpectCursorAt(n, model, model.upper_bound(at), "seek near, past the entry found");
      }
    } else if (r < 99) {
      // Step one of the kept cursors; it must land on the model's next key
      // after the one it stood on, whatever changed since.
      Walker& w = walkers[rng() % 3];
      if (!w.started || !w.c.valid) {
        if (rng() % 2 == 0) {
          ASSERT_TRUE(t->First(&w.c).ok());
          ExpectCursorAt(w.c, model, model.begin(), "first");
        } else {
          ASSERT_TRUE(t->Seek(k.data(), false, &w.c).ok());
          ExpectCursorAt(w.c, model, model.lower_bound(ks), "seek for walk");
        }
        w.started = true;
      } else {
        std::string at = KeyString(w.c.key.data(), w.c.key.size());
        ASSERT_TRUE(t->Next(&w.c).ok());
        ExpectCursorAt(w.c, model, model.upper_bound(at), "next");
      }
    } else {
      ASSERT_TRUE(f->Close(DataMark{static_cast<uint64_t>(op), 0}).ok());
      f.reset();
      ASSERT_TRUE(IndexFile::Open(Env::Posix(), path, TinyCache(), &f).ok());
      ASSERT_TRUE(f->clean());
      // Cursors from before the reopen must still move correctly.
    }
    if (::testing::Test::HasFatalFailure()) return;
    if (op % 1000 == 999) {
      Findings found;
      ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
    }
  }
  CheckWalk(f->tree(0), model);
  Findings found;
  ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  ASSERT_TRUE(f->Close(DataMark{}).ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path, TinyCache(), &f).ok());
  CheckWalk(f->tree(0), model);
}

TEST_P(BTreeModelTest, MatchesMapModel) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunModel(GetParam(), seed);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLengths, BTreeModelTest,
                         ::testing::Values(ModelCase{4, 3000, 12000}, ModelCase{8, 3000, 12000},
                                           ModelCase{16, 3000, 12000}, ModelCase{260, 800, 5000},
                                           ModelCase{268, 800, 5000}, ModelCase{1024, 300, 2500}),
                         [](const ::testing::TestParamInfo<ModelCase>& p) {
                           return "Key" + std::to_string(p.param.key_length);
                         });

// The searches within one page against a linear scan, for key lengths on
// each side of the 8-byte words the compare works in (under a word, whole
// words, a partial last word, and long keys).  Keys
// are drawn from a few byte values in every position, so keys that agree
// on a first word and differ later, or the reverse, are common.
TEST(NodeSearch, BoundsMatchALinearScan) {
  for (const uint32_t kl : {3u, 5u, 8u, 12u, 16u, 20u, 31u, 32u, 33u, 40u, 260u}) {
    SCOPED_TRACE("key length " + std::to_string(kl));
    std::mt19937 rng(kl);
    auto draw = [&] {
      std::vector<uint8_t> k(kl);
      for (auto& b : k) b = static_cast<uint8_t>(rng() % 3 * 0x7f);
      return k;
    };
    for (int round = 0; round < 200; ++round) {
      const uint32_t n = rng() % std::min<uint32_t>(NodeCapacity(kl) + 1, 40);
      std::vector<std::vector<uint8_t>> keys(n);
      for (auto& k : keys) k = draw();
      std::sort(keys.begin(), keys.end());
      std::vector<uint8_t> page(kIndexPageSize);
      NodeWriter w(page.data(), kl);
      w.Init(kLeafPage, 0, 0);
      for (uint32_t i = 0; i < n; ++i) w.InsertAt(i, keys[i].data(), i);
      for (int q = 0; q < 20; ++q) {
        const std::vector<uint8_t> t = n > 0 && q % 3 == 0 ? keys[rng() % n] : draw();
        uint32_t below = 0, at_or_below = 0;
        for (const auto& k : keys) {
          below += k < t ? 1 : 0;
          at_or_below += k <= t ? 1 : 0;
        }
        ASSERT_EQ(w.LowerBound(t.data(), false), below);
        ASSERT_EQ(w.LowerBound(t.data(), true), at_or_below);
        // Entry 0 of an internal page is no bound: the child is the last
        // i >= 1 with key(i) <= t, else 0.
        if (n > 0) {
          ASSERT_EQ(w.ChildFor(t.data()), std::max(at_or_below, 1u) - 1);
        }
      }
    }
  }
}

// Erasing whole leaves leaves empty pages in the chain; First, Seek and
// Next must step over them.
TEST(BTreeEmptyLeaves, WalksSkipEmptiedLeaves) {
  TempDir dir;
  const uint16_t kl = 268;  // 14 entries a page: many leaves from few keys
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), dir.File("e.idx"), SchemaWithKeys({kl}),
                                TestPairing(), TinyCache(), &f)
                  .ok());
  BTree* t = f->tree(0);
  for (uint32_t i = 0; i < 400; ++i) ASSERT_TRUE(t->Insert(KeyOf(i, kl).data(), i).ok());
  // Empty the front and a middle stretch.
  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(t->Erase(KeyOf(i, kl).data()).ok());
  for (uint32_t i = 150; i < 300; ++i) ASSERT_TRUE(t->Erase(KeyOf(i, kl).data()).ok());

  BTree::Cursor c;
  ASSERT_TRUE(t->First(&c).ok());
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(c.key, KeyOf(100, kl));
  ASSERT_TRUE(t->Seek(KeyOf(160, kl).data(), false, &c).ok());
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(c.key, KeyOf(300, kl));
  ASSERT_TRUE(t->Seek(KeyOf(149, kl).data(), false, &c).ok());
  EXPECT_EQ(c.key, KeyOf(149, kl));
  ASSERT_TRUE(t->Next(&c).ok());  // unchanged tree: the fast path across empty leaves
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(c.key, KeyOf(300, kl));
  ASSERT_TRUE(t->Seek(KeyOf(399, kl).data(), true, &c).ok());
  EXPECT_FALSE(c.valid);

  // Empty it all: every walk ends at once; inserts refill.
  for (uint32_t i = 100; i < 150; ++i) ASSERT_TRUE(t->Erase(KeyOf(i, kl).data()).ok());
  for (uint32_t i = 300; i < 400; ++i) ASSERT_TRUE(t->Erase(KeyOf(i, kl).data()).ok());
  ASSERT_TRUE(t->First(&c).ok());
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(t->entry_count(), 0u);
  ASSERT_TRUE(t->Insert(KeyOf(7, kl).data(), 7).ok());
  ASSERT_TRUE(t->First(&c).ok());
  ASSERT_TRUE(c.valid);
  EXPECT_EQ(c.key, KeyOf(7, kl));
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
}

// Ascending inserts keep left pages full; descending ones split half and
// half, and the half left behind is filled from its neighbour as the next
// full leaf shares with it.  Either way the tree stays valid, and both use
// about as few pages as a bulk load.
TEST(BTreeSplits, AscendingInsertsFillPages) {
  TempDir dir;
  const uint16_t kl = 16;
  const uint32_t n = 20000;
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), dir.File("a.idx"), SchemaWithKeys({kl, kl}),
                                TestPairing(), IndexFileOptions{}, &f)
                  .ok());
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(f->tree(0)->Insert(KeyOf(i, kl).data(), i).ok());
    ASSERT_TRUE(f->tree(1)->Insert(KeyOf(n - i, kl).data(), i).ok());
  }
  const uint64_t leaves = (n + 168) / 169;  // 169 entries of 24 bytes a page
  Findings found;
  ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  // Key 1 (descending) takes at most an eighth more pages than key 0
  // (a leaf shares while its neighbour has that much room).
  EXPECT_LT(f->pages_in_use(), 1 + 2 * leaves + leaves / 8 + 8);
  EXPECT_GT(f->pages_in_use(), 1 + 2 * leaves);
}

// Erases that leave leaves under-full merge them, so the pages a delete
// empties come back for later inserts instead of the file growing by a
// page of near-empty leaves for every page of new keys.  Checkpoints in
// between make the merges copy pages the last checkpoint uses.
TEST(BTreeMerges, ErasedPagesComeBackForNewKeys) {
  TempDir dir;
  const uint16_t kl = 16;
  const uint32_t n = 20000;
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), dir.File("m.idx"), SchemaWithKeys({kl}),
                                TestPairing(), IndexFileOptions{}, &f)
                  .ok());
  BTree* t = f->tree(0);
  uint64_t mark = 0;
  auto checkpoint = [&] { ASSERT_TRUE(f->Checkpoint(DataMark{++mark, mark}).ok()); };
  Model model;
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_TRUE(t->Insert(KeyOf(i, kl).data(), i).ok());
    model[KeyString(KeyOf(i, kl).data(), kl)] = i;
  }
  checkpoint();
  const uint64_t full = f->pages_in_use();
  // Nine keys in ten go, spread over every leaf.
  for (uint32_t i = 0; i < n; ++i) {
    if (i % 10 == 0) continue;
    ASSERT_TRUE(t->Erase(KeyOf(i, kl).data()).ok());
    model.erase(KeyString(KeyOf(i, kl).data(), kl));
  }
  checkpoint();
  checkpoint();  // the pages the first one still used are free now
  for (uint32_t i = n; i < 2 * n - n / 10; ++i) {
    ASSERT_TRUE(t->Insert(KeyOf(i, kl).data(), i).ok());
    model[KeyString(KeyOf(i, kl).data(), kl)] = i;
  }
  Findings found;
  ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  CheckWalk(t, model);
  // As many keys as at first: without merges the file would hold the
  // near-empty leaves and new ones for all but a tenth of the keys.
  EXPECT_LT(f->pages_in_use(), full + full / 4) << "full " << full;
  // Erase all but a few: the tree shrinks back to one leaf.
  for (uint32_t i = 10; i < 2 * n - n / 10; ++i) {
    if (t->Erase(KeyOf(i, kl).data()).ok()) model.erase(KeyString(KeyOf(i, kl).data(), kl));
  }
  ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  CheckWalk(t, model);
}

}  // namespace
}  // namespace isam::testing
