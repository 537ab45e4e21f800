// Damaged index files: flipped, zeroed, swapped and forged pages, a cut
// file, a damaged header.  Every case ends in ISAM_CORRUPT (or
// ISAM_BAD_VERSION) with the page named, never a crash or a wrong answer,
// and Verify reports it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "btree/node_format.h"
#include "engine/index_test_util.h"
#include "util/crc32c.h"

namespace isam::testing {
namespace {

constexpr uint16_t kKl = 16;
constexpr uint32_t kEntries = 3000;  // 18 leaves and a root in key 0

using Surgery = std::function<void(std::vector<uint8_t>&)>;

uint8_t* Page(std::vector<uint8_t>& b, uint64_t p) { return b.data() + p * kIndexPageSize; }

// Rewrites a page's checksum so that only its contents are wrong.
void Reseal(std::vector<uint8_t>& b, uint64_t p) {
  PutU32(Page(b, p), PageChecksum(p, Page(b, p), TestPairing()));
}

struct DamageCase {
  const char* name;
  Surgery damage;
  bool open_fails;    // Open itself refuses the file
  int16_t open_code;  // when it does
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class IndexCorruptionTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(IndexCorruptionTest, ReportsDamageWithoutCrashing) {
  const DamageCase& dc = GetParam();
  TempDir dir;
  const std::string path = dir.File("c.idx");
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(
      IndexFile::Create(Env::Posix(), path, SchemaWithKeys({kKl}), TestPairing(), TinyCache(), &f)
          .ok());
  for (uint32_t i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(f->tree(0)->Insert(KeyOf(i, kKl).data(), i).ok());
  }
  ASSERT_TRUE(f->Close(DataMark{kEntries, kEntries}).ok());
  f.reset();

  auto bytes = ReadFileBytes(path);
  dc.damage(bytes);
  WriteFileBytes(path, bytes);

  Status st = IndexFile::Open(Env::Posix(), path, TinyCache(), &f);
  if (dc.open_fails) {
    EXPECT_TRUE(st.is(dc.open_code)) << st.ToString();
    EXPECT_NE(st.context().find(path), std::string::npos) << st.ToString();
    return;
  }
  ASSERT_TRUE(st.ok()) << st.ToString();
  // Some use of the tree runs into the damage: a full walk or the lookups.
  BTree* t = f->tree(0);
  bool hit = false;
  BTree::Cursor c;
  Status ws = t->First(&c);
  uint32_t walked = 0;
  while (ws.ok() && c.valid) {
    ++walked;
    ws = t->Next(&c);
  }
  if (!ws.ok()) {
    EXPECT_TRUE(ws.is(ISAM_CORRUPT)) << ws.ToString();
    EXPECT_NE(ws.context().find(" page "), std::string::npos) << ws.ToString();
    hit = true;
  }
  for (uint32_t i = 0; i < kEntries; ++i) {
    uint64_t v = 0;
    Status gs = t->Get(KeyOf(i, kKl).data(), &v);
    if (gs.ok()) {
      ASSERT_EQ(v, i) << "wrong answer from a damaged file";
    } else {
      ASSERT_TRUE(gs.is(ISAM_CORRUPT)) << gs.ToString();
      hit = true;
    }
  }
  EXPECT_TRUE(hit || walked != kEntries) << "the damage went unnoticed";
  Findings found;
  Status vs = f->Verify(found.sink());
  EXPECT_TRUE(vs.is(ISAM_CORRUPT)) << vs.ToString();
  EXPECT_FALSE(found.items.empty());
}

// Page 1 is the first leaf; the root split happens when page 1 fills, so the
// root is page 3 (pages 1, 2 the first two leaves).
const DamageCase kCases[] = {
    {"FlipLeafByte", [](auto& b) { Page(b, 2)[100] ^= 0x10; }, false, 0},
    {"FlipRootByte", [](auto& b) { Page(b, 3)[30] ^= 0x01; }, false, 0},
    {"ZeroLeaf", [](auto& b) { std::fill_n(Page(b, 5), kIndexPageSize, 0); }, false, 0},
    {"SwapTwoLeaves", [](auto& b) { std::swap_ranges(Page(b, 4), Page(b, 5), Page(b, 6)); }, false,
     0},
    {"ForgedHugeCount",
     [](auto& b) {
       PutU16(Page(b, 2) + 8, 60000);
       Reseal(b, 2);
     },
     false, 0},
    {"ForgedChildPointer",
     [](auto& b) {
       PutU64(Page(b, 3) + kNodeHeaderSize + 2 * (kKl + 8) + kKl, 1u << 30);
       Reseal(b, 3);
     },
     false, 0},
    // Root separators out of order: a walk from leaf to leaf through the
    // parents could go back and round.
    {"ForgedSeparatorsBackwards",
     [](auto& b) {
       uint8_t* root = Page(b, 3);
       const size_t entry = kKl + 8;
       std::memcpy(root + 24 + 2 * entry, root + 24 + entry, kKl);
       Reseal(b, 3);
     },
     false, 0},
    // Resealed header fields that only the tree's own page check can judge:
    // a page of the right file but the wrong kind or place in the tree.
    {"ForgedLeafType",
     [](auto& b) {
       Page(b, 2)[4] = kInternalPage;
       Reseal(b, 2);
     },
     false, 0},
    {"ForgedRootLevel",
     [](auto& b) {
       PutU16(Page(b, 3) + 6, 5);
       Reseal(b, 3);
     },
     false, 0},
    {"ForgedEmptyRoot",
     [](auto& b) {
       PutU16(Page(b, 3) + 8, 0);
       Reseal(b, 3);
     },
     false, 0},
    {"ForgedKeyOrder",
     [](auto& b) {
       std::swap_ranges(Page(b, 2) + kNodeHeaderSize, Page(b, 2) + kNodeHeaderSize + kKl + 8,
                        Page(b, 2) + kNodeHeaderSize + 5 * (kKl + 8));
       Reseal(b, 2);
     },
     false, 0},
    {"TruncateMidPage", [](auto& b) { b.erase(b.end() - kIndexPageSize / 2, b.end()); }, true,
     ISAM_CORRUPT},
    {"TruncateToHalfHeader", [](auto& b) { b.resize(kIndexPageSize / 2); }, true, ISAM_CORRUPT},
    {"ZeroHeader", [](auto& b) { std::fill_n(b.data(), kIndexPageSize, 0); }, true, ISAM_CORRUPT},
    {"FlipHeaderByte", [](auto& b) { b[200] ^= 0x80; }, true, ISAM_CORRUPT},
    {"NewerVersion", [](auto& b) { PutU32(b.data() + 8, 99); }, true, ISAM_BAD_VERSION},
    {"NewerVersionResealed",
     [](auto& b) {
       PutU32(b.data() + 8, 99);
       PutU32(b.data() + kIndexPageSize - 4,
              crc32c::Mask(crc32c::Value(b.data(), kIndexPageSize - 4)));
     },
     true, ISAM_BAD_VERSION},
    // Not an index file at all (another file put in its place): refused as
    // not this table's, so that no rebuild replaces it.
    {"AnotherFilesBytes", [](auto& b) { std::memcpy(b.data(), "#!/bin/sh\n", 10); }, true,
     ISAM_NOT_PAIRED},
};

INSTANTIATE_TEST_SUITE_P(Damage, IndexCorruptionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& p) {
                           return std::string(p.param.name);
                         });

// A page taken from another index file (other pairing id) does not check out
// even at the same page number.
TEST(IndexForeignPage, PageFromAnotherFileIsRefused) {
  TempDir dir;
  uint8_t other_id[kIndexPairingIdLength] = {42};
  std::vector<std::string> paths = {dir.File("a.idx"), dir.File("b.idx")};
  for (int n = 0; n < 2; ++n) {
    std::unique_ptr<IndexFile> f;
    ASSERT_TRUE(IndexFile::Create(Env::Posix(), paths[n], SchemaWithKeys({kKl}),
                                  n == 0 ? TestPairing() : other_id, TinyCache(), &f)
                    .ok());
    for (uint32_t i = 0; i < 500; ++i) {
      ASSERT_TRUE(f->tree(0)->Insert(KeyOf(i, kKl).data(), i).ok());
    }
    ASSERT_TRUE(f->Close(DataMark{}).ok());
  }
  auto a = ReadFileBytes(paths[0]);
  auto b = ReadFileBytes(paths[1]);
  std::copy_n(Page(b, 1), kIndexPageSize, Page(a, 1));
  WriteFileBytes(paths[0], a);
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), paths[0], TinyCache(), &f).ok());
  uint64_t v = 0;
  Status st = f->tree(0)->Get(KeyOf(0, kKl).data(), &v);
  EXPECT_TRUE(st.is(ISAM_CORRUPT)) << st.ToString();
  EXPECT_NE(st.context().find("page 1"), std::string::npos) << st.ToString();
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).is(ISAM_CORRUPT));
  bool named = false;
  for (auto& [p, m] : found.items) named = named || p == 1;
  EXPECT_TRUE(named) << found.Text();
}

// Bytes 16..23 of a tree page are reserved (a leaf's right sibling once):
// whatever a resealed page holds there, reads, walks and Verify go on as
// if they were zero.
TEST(IndexReservedBytes, AreNeverRead) {
  TempDir dir;
  const std::string path = dir.File("r.idx");
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(
      IndexFile::Create(Env::Posix(), path, SchemaWithKeys({kKl}), TestPairing(), TinyCache(), &f)
          .ok());
  for (uint32_t i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(f->tree(0)->Insert(KeyOf(i, kKl).data(), i).ok());
  }
  ASSERT_TRUE(f->Close(DataMark{kEntries, kEntries}).ok());
  f.reset();
  auto bytes = ReadFileBytes(path);
  for (uint64_t p : {1, 2, 3, 4}) {  // leaves and the root
    PutU64(Page(bytes, p) + 16, ~uint64_t{0} - p);
    Reseal(bytes, p);
  }
  WriteFileBytes(path, bytes);

  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path, TinyCache(), &f).ok());
  BTree* t = f->tree(0);
  BTree::Cursor c;
  uint32_t walked = 0;
  Status st = t->First(&c);
  while (st.ok() && c.valid) {
    ASSERT_EQ(c.value, walked++);
    st = t->Next(&c);
  }
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(walked, kEntries);
  for (uint32_t i = 0; i < kEntries; i += 97) {
    uint64_t v = 0;
    ASSERT_TRUE(t->Get(KeyOf(i, kKl).data(), &v).ok());
    EXPECT_EQ(v, i);
  }
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
}

}  // namespace
}  // namespace isam::testing
