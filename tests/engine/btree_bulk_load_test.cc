// TEST_BulkLoad: empty, one entry, exactly one page, one page and one more, and
// enough for several levels; then the tree takes inserts and erases like
// any other and survives a reopen.  The same sizes built on worker
// threads and installed afterwards make the same file, and built with
// room left in the pages, the same file on any number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "btree/node_format.h"
#include "engine/index_test_util.h"

namespace isam::testing {
namespace {

struct LoadCase {
  const char* name;
  uint16_t key_length;
  uint64_t entries;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class BulkLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(BulkLoadTest, LoadsThenTakesChanges) {
  const LoadCase& lc = GetParam();
  const uint16_t kl = lc.key_length;
  TempDir dir;
  const std::string path = dir.File("b.idx");
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(
      IndexFile::Create(Env::Posix(), path, SchemaWithKeys({kl}), TestPairing(), TinyCache(), &f)
          .ok());
  BTree* t = f->tree(0);
  // Even numbers are loaded, so odd ones can be inserted between them.
  ASSERT_TRUE(t->TEST_BulkLoad(lc.entries, [&](uint64_t i, uint8_t* key, uint64_t* value) {
                 auto k = KeyOf(static_cast<uint32_t>(2 * i), kl);
                 std::memcpy(key, k.data(), kl);
                 *value = i * 10;
               }).ok());
  EXPECT_EQ(t->entry_count(), lc.entries);
  const uint64_t cap = NodeCapacity(kl);
  const uint64_t leaves = (lc.entries + cap - 1) / cap;
  // Packed full: the leaves and a few internal pages, nothing more.
  EXPECT_LE(f->pages_in_use(), 1 + leaves + leaves / (cap - 1) + 2);

  std::map<std::string, uint64_t> model;
  for (uint64_t i = 0; i < lc.entries; ++i) {
    auto k = KeyOf(static_cast<uint32_t>(2 * i), kl);
    model[KeyString(k.data(), kl)] = i * 10;
  }
  auto check = [&] {
    BTree::Cursor c;
    ASSERT_TRUE(t->First(&c).ok());
    for (const auto& [k, v] : model) {
      ASSERT_TRUE(c.valid);
      ASSERT_EQ(KeyString(c.key.data(), kl), k);
      ASSERT_EQ(c.value, v);
      uint64_t got = 0;
      ASSERT_TRUE(t->Get(reinterpret_cast<const uint8_t*>(k.data()), &got).ok());
      ASSERT_EQ(got, v);
      ASSERT_TRUE(t->Next(&c).ok());
    }
    EXPECT_FALSE(c.valid);
    Findings found;
    ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  };
  check();
  if (HasFatalFailure()) return;

  std::mt19937 rng(7);
  const uint32_t span = static_cast<uint32_t>(2 * lc.entries + 20);
  for (int i = 0; i < 600; ++i) {
    auto k = KeyOf(rng() % span, kl);
    std::string ks = KeyString(k.data(), kl);
    if (rng() % 3 == 0) {
      ASSERT_EQ(t->Erase(k.data()).ok(), model.erase(ks) == 1);
    } else {
      Status st = t->Insert(k.data(), 1000000 + i);
      ASSERT_EQ(st.ok(), model.emplace(ks, 1000000 + i).second) << st.ToString();
    }
  }
  check();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(f->Close(DataMark{1, 2}).ok());
  f.reset();
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path, TinyCache(), &f).ok());
  t = f->tree(0);
  check();
}

const LoadCase kLoadCases[] = {{"Empty", 16, 0},
                               {"One", 16, 1},
                               {"OnePage", 16, NodeCapacity(16)},
                               {"OnePagePlusOne", 16, NodeCapacity(16) + 1},
                               {"ThreeLevels", 16, 40000},
                               {"LongKeysManyLevels", 1024, 200}};

std::string CaseName(const ::testing::TestParamInfo<LoadCase>& p) {
  return std::string(p.param.name);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BulkLoadTest, ::testing::ValuesIn(kLoadCases), CaseName);

// Pages built on worker threads, two trees of one file at once, then
// installed in key order, make the file TEST_BulkLoad makes, byte for byte.
class BuiltPagesTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(BuiltPagesTest, MatchBulkLoadByteForByte) {
  const LoadCase& lc = GetParam();
  const uint16_t kl = lc.key_length;
  // Key 0 gets the case's entries, key 1 a third more, so its pages start
  // where key 0's end.
  const uint64_t counts[2] = {lc.entries, lc.entries + lc.entries / 3};
  auto get_for = [kl](size_t k) {
    return [kl, k](uint64_t i, uint8_t* key, uint64_t* value) {
      auto v = KeyOf(static_cast<uint32_t>(3 * i + k), kl);
      std::memcpy(key, v.data(), kl);
      *value = i * 7 + k;
    };
  };
  TempDir dir;
  const std::string paths[2] = {dir.File("load.idx"), dir.File("built.idx")};
  for (const std::string& path : paths) {
    std::unique_ptr<IndexFile> f;
    ASSERT_TRUE(IndexFile::Create(Env::Posix(), path, SchemaWithKeys({kl, kl}), TestPairing(),
                                  TinyCache(), &f)
                    .ok());
    if (&path == &paths[0]) {
      for (size_t k = 0; k < 2; ++k)
        ASSERT_TRUE(f->tree(k)->TEST_BulkLoad(counts[k], get_for(k)).ok());
    } else {
      uint64_t first[2];
      first[0] = f->pages_in_use();
      first[1] = first[0] + f->tree(0)->BulkPages(counts[0], 100);
      std::vector<uint8_t> pages[2];
      BTree::BulkResult built[2];
      Status st[2];
      std::vector<std::thread> workers;
      for (size_t k = 0; k < 2; ++k) {
        pages[k].resize(f->tree(k)->BulkPages(counts[k], 100) * kIndexPageSize);
        workers.emplace_back([&, k] {
          // Key 1's leaves on three threads of its own.
          st[k] = f->tree(k)->BuildBulkPages(counts[k], 100, get_for(k), first[k], pages[k].data(),
                                             k == 1 ? 3 : 1, &built[k]);
        });
      }
      for (std::thread& w : workers) w.join();
      for (size_t k = 0; k < 2; ++k) {
        ASSERT_TRUE(st[k].ok()) << st[k].ToString();
        ASSERT_EQ(built[k].pages, f->tree(k)->BulkPages(counts[k], 100));
        ASSERT_TRUE(f->tree(k)->InstallBulkPages(built[k], pages[k].data()).ok());
        EXPECT_EQ(f->tree(k)->entry_count(), counts[k]);
      }
      EXPECT_EQ(f->pages_in_use(), first[1] + built[1].pages);
    }
    Findings found;
    ASSERT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
    ASSERT_TRUE(f->Close(DataMark{1, 2}).ok());
  }
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(slurp(paths[0]) == slurp(paths[1])) << "the files differ";
}

INSTANTIATE_TEST_SUITE_P(Sizes, BuiltPagesTest, ::testing::ValuesIn(kLoadCases), CaseName);

// The leaves a walk of t passes through.
uint64_t LeafCount(BTree* t) {
  uint64_t leaves = 0, last = 0;
  BTree::Cursor c;
  EXPECT_TRUE(t->First(&c).ok());
  while (c.valid) {
    if (leaves == 0 || c.page != last) ++leaves;
    last = c.page;
    EXPECT_TRUE(t->Next(&c).ok());
  }
  return leaves;
}

// Pages built with room: the same file on one thread and on several
// (where each thread's share of the leaves starts depends on the entries a
// leaf gets); every leaf but the last takes as many adds as its room
// holds without a page more, and the tree then takes changes as any other.
class RoomyPagesTest : public ::testing::TestWithParam<std::tuple<LoadCase, uint32_t>> {};

TEST_P(RoomyPagesTest, SameOnEveryThreadCountAndLeafRoomTakesAddsWithoutSplits) {
  const LoadCase& lc = std::get<0>(GetParam());
  const uint32_t fill = std::get<1>(GetParam());
  const uint16_t kl = lc.key_length;
  const uint64_t n = lc.entries;
  // Even numbers are loaded, so odd ones can be added between them.
  auto get = [kl](uint64_t i, uint8_t* key, uint64_t* value) {
    std::memcpy(key, KeyOf(static_cast<uint32_t>(2 * i), kl).data(), kl);
    *value = i;
  };
  TempDir dir;
  const std::string paths[2] = {dir.File("one.idx"), dir.File("runs.idx")};
  for (const std::string& path : paths) {
    std::unique_ptr<IndexFile> f;
    ASSERT_TRUE(
        IndexFile::Create(Env::Posix(), path, SchemaWithKeys({kl}), TestPairing(), TinyCache(), &f)
            .ok());
    std::vector<uint8_t> pages(f->tree(0)->BulkPages(n, fill) * kIndexPageSize);
    BTree::BulkResult built;
    const unsigned runs = &path == &paths[0] ? 1 : 3;
    ASSERT_TRUE(f->tree(0)
                    ->BuildBulkPages(n, fill, get, f->pages_in_use(), pages.data(), runs, &built)
                    .ok());
    ASSERT_EQ(built.pages, f->tree(0)->BulkPages(n, fill));
    ASSERT_TRUE(f->tree(0)->InstallBulkPages(built, pages.data()).ok());
    ASSERT_TRUE(f->Close(DataMark{1, 2}).ok());
  }
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(slurp(paths[0]) == slurp(paths[1])) << "the files differ";

  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), paths[0], TinyCache(), &f).ok());
  BTree* t = f->tree(0);
  const uint64_t cap = NodeCapacity(kl);
  const uint64_t per = std::max<uint64_t>(std::min<uint64_t>(cap, 2), cap * fill / 100);
  const uint64_t leaves = (n + per - 1) / per;
  std::map<std::string, uint64_t> model;
  for (uint64_t i = 0; i < n; ++i)
    model[KeyString(KeyOf(static_cast<uint32_t>(2 * i), kl).data(), kl)] = i;
  ASSERT_EQ(LeafCount(t), leaves);
  // Leaf j holds entries [j * per, (j + 1) * per): the odd keys after its
  // first entries stay inside it.
  for (uint64_t j = 0; j + 1 < leaves; ++j) {
    for (uint64_t i = j * per; i < j * per + (cap - per); ++i) {
      auto k = KeyOf(static_cast<uint32_t>(2 * i + 1), kl);
      ASSERT_TRUE(t->Insert(k.data(), 1000000 + i).ok());
      model[KeyString(k.data(), kl)] = 1000000 + i;
    }
  }
  EXPECT_EQ(LeafCount(t), leaves) << "a leaf with room split";
  std::mt19937 rng(11);
  const uint32_t span = static_cast<uint32_t>(2 * n + 20);
  for (int i = 0; i < 400; ++i) {
    auto k = KeyOf(rng() % span, kl);
    std::string ks = KeyString(k.data(), kl);
    if (rng() % 3 == 0) {
      ASSERT_EQ(t->Erase(k.data()).ok(), model.erase(ks) == 1);
    } else {
      ASSERT_EQ(t->Insert(k.data(), 2000000 + i).ok(), model.emplace(ks, 2000000 + i).second);
    }
  }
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
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
}

INSTANTIATE_TEST_SUITE_P(SizesAndFills, RoomyPagesTest,
                         ::testing::Combine(::testing::ValuesIn(kLoadCases),
                                            ::testing::Values(85u, 60u)),
                         [](const ::testing::TestParamInfo<std::tuple<LoadCase, uint32_t>>& p) {
                           return std::string(std::get<0>(p.param).name) + "At" +
                                  std::to_string(std::get<1>(p.param));
                         });

TEST(BulkLoadOrder, BuiltPagesRefuseAnotherPlaceInTheFile) {
  TempDir dir;
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), dir.File("p.idx"), SchemaWithKeys({8}), TestPairing(),
                                TinyCache(), &f)
                  .ok());
  auto get = [](uint64_t i, uint8_t* key, uint64_t* value) {
    std::memcpy(key, KeyOf(static_cast<uint32_t>(i), 8).data(), 8);
    *value = i;
  };
  std::vector<uint8_t> pages(f->tree(0)->BulkPages(500, 100) * kIndexPageSize);
  BTree::BulkResult built;
  ASSERT_TRUE(f->tree(0)
                  ->BuildBulkPages(500, 100, get, f->pages_in_use() + 1, pages.data(), 1, &built)
                  .ok());
  EXPECT_TRUE(f->tree(0)->InstallBulkPages(built, pages.data()).is(ISAM_BAD_ARGUMENT));
  EXPECT_EQ(f->tree(0)->entry_count(), 0u);
}

TEST(BulkLoadOrder, RefusesKeysOutOfOrder) {
  TempDir dir;
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), dir.File("o.idx"), SchemaWithKeys({8}), TestPairing(),
                                TinyCache(), &f)
                  .ok());
  ASSERT_TRUE(f->tree(0)->Insert(KeyOf(5, 8).data(), 5).ok());
  Status st = f->tree(0)->TEST_BulkLoad(1000, [&](uint64_t i, uint8_t* key, uint64_t* value) {
    auto k = KeyOf(i == 700 ? 3 : static_cast<uint32_t>(i), 8);
    std::memcpy(key, k.data(), 8);
    *value = i;
  });
  EXPECT_TRUE(st.is(ISAM_BAD_ARGUMENT)) << st.ToString();
  // The tree is as it was.
  uint64_t v = 0;
  ASSERT_TRUE(f->tree(0)->Get(KeyOf(5, 8).data(), &v).ok());
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(f->tree(0)->entry_count(), 1u);
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
}

TEST(BulkLoadOrder, BuiltPagesReportWhereKeysFirstFailToAscend) {
  // Keys out of order inside a share of the leaves, where one share ends
  // and the next begins, in the last leaf, and twice (the first counts),
  // on one thread and on four.  The pages are never to be installed.
  TempDir dir;
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Create(Env::Posix(), dir.File("r.idx"), SchemaWithKeys({8}), TestPairing(),
                                TinyCache(), &f)
                  .ok());
  const uint64_t cap = NodeCapacity(8);
  const uint64_t leaves = 64, n = leaves * cap;
  const std::vector<std::vector<uint64_t>> cases = {{5 * cap + 7},
                                                    {leaves / 4 * cap},
                                                    {leaves / 2 * cap},
                                                    {n - 1},
                                                    {leaves / 2 * cap + 3, 3 * leaves / 4 * cap},
                                                    {3 * leaves / 4 * cap, leaves / 4 * cap + 1},
                                                    {3 * leaves / 4 * cap + 5, leaves / 4 * cap}};
  for (const std::vector<uint64_t>& bad : cases) {
    for (unsigned runs : {1u, 4u}) {
      SCOPED_TRACE("entry " + std::to_string(bad[0]) + ", " + std::to_string(runs) + " runs");
      auto get = [&bad](uint64_t i, uint8_t* key, uint64_t* value) {
        const bool out = std::find(bad.begin(), bad.end(), i) != bad.end();
        std::memcpy(key, KeyOf(static_cast<uint32_t>(out ? i - 2 : i), 8).data(), 8);
        *value = i;
      };
      std::vector<uint8_t> pages(f->tree(0)->BulkPages(n, 100) * kIndexPageSize);
      BTree::BulkResult built;
      ASSERT_TRUE(f->tree(0)
                      ->BuildBulkPages(n, 100, get, f->pages_in_use(), pages.data(), runs, &built)
                      .ok());
      EXPECT_EQ(built.unordered_at, *std::min_element(bad.begin(), bad.end()));
      EXPECT_TRUE(f->tree(0)->InstallBulkPages(built, pages.data()).is(ISAM_BAD_ARGUMENT));
      EXPECT_EQ(f->tree(0)->entry_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace isam::testing
