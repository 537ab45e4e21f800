// The free list of an index checkpoint, read by a writable open at once and
// by a read-only open only when it verifies:
//   - a free list that does not check out fails a writable open, while a
//     read-only open still answers from the trees and every Verify of it
//     reports the list (naming its page), however often it is asked;
//   - a sound free list passes a read-only Verify: its pages and the pages
//     it lists are told apart from the trees' pages, also after the open
//     made and dropped pages of its own in memory (a reader's replay).
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "btree/index_header.h"
#include "btree/node_format.h"
#include "engine/index_test_util.h"
#include "util/crc32c.h"

namespace isam::testing {
namespace {

constexpr uint16_t kKl = 16;
constexpr uint32_t kEntries = 3000;

uint8_t* Page(std::vector<uint8_t>& b, uint64_t p) { return b.data() + p * kIndexPageSize; }

IndexHeader HeaderOf(const std::vector<uint8_t>& bytes) {
  IndexHeader h;
  EXPECT_TRUE(IndexHeader::Decode(bytes.data(), "index", &h).ok());
  return h;
}

// Room enough in the cache for the pages a replay holds in memory.
IndexFileOptions ReadOnly() {
  IndexFileOptions o;
  o.cache_bytes = 1024 * kIndexPageSize;
  o.read_only = true;
  return o;
}

// An index whose last checkpoint lists free pages: every entry added and
// checkpointed, then every other one erased (the pages copied free the
// old ones), checkpointed again and closed.
std::string MakeIndexWithFreeList(const TempDir& dir) {
  std::string path = dir.File("f.idx");
  std::unique_ptr<IndexFile> f;
  EXPECT_TRUE(
      IndexFile::Create(Env::Posix(), path, SchemaWithKeys({kKl}), TestPairing(), TinyCache(), &f)
          .ok());
  for (uint32_t i = 0; i < kEntries; ++i)
    EXPECT_TRUE(f->tree(0)->Insert(KeyOf(i, kKl).data(), i).ok());
  EXPECT_TRUE(f->Checkpoint(DataMark{kEntries, kEntries}).ok());
  for (uint32_t i = 0; i < kEntries; i += 2)
    EXPECT_TRUE(f->tree(0)->Erase(KeyOf(i, kKl).data()).ok());
  EXPECT_TRUE(f->Checkpoint(DataMark{kEntries + 1, kEntries + 1}).ok());
  EXPECT_TRUE(f->Close(DataMark{kEntries + 1, kEntries + 1}).ok());
  return path;
}

// The entries left (the odd ones) are all found, the erased ones not.
void ExpectEntries(IndexFile* f) {
  for (uint32_t i = 0; i < kEntries; ++i) {
    uint64_t value = 0;
    const Status st = f->tree(0)->Get(KeyOf(i, kKl).data(), &value);
    if (i % 2 == 1) {
      ASSERT_TRUE(st.ok()) << i << ": " << st.ToString();
      EXPECT_EQ(value, i);
    } else {
      EXPECT_TRUE(st.is(ISAM_NO_RECORD)) << i << ": " << st.ToString();
    }
  }
}

struct ListDamage {
  const char* name;
  std::function<void(std::vector<uint8_t>& bytes, uint64_t head)> damage;
};

void PrintTo(const ListDamage& c, std::ostream* os) { *os << c.name; }

// Rewrites the checksum of page p so that only its contents are wrong.
void Reseal(std::vector<uint8_t>& b, uint64_t p) {
  PutU32(Page(b, p), PageChecksum(p, Page(b, p), TestPairing()));
}

const ListDamage kListDamage[] = {
    {"a flipped byte in the list's page",
     [](auto& b, uint64_t head) { Page(b, head)[30] ^= 0x40; }},
    {"a page listed twice",
     [](auto& b, uint64_t head) {
       std::memcpy(Page(b, head) + 32, Page(b, head) + 24, 8);
       Reseal(b, head);
     }},
    {"a listed page past the file",
     [](auto& b, uint64_t head) {
       PutU64(Page(b, head) + 24, uint64_t{1} << 40);
       Reseal(b, head);
     }},
    {"fewer entries than the header counts",
     [](auto& b, uint64_t head) {
       PutU32(Page(b, head) + 8, GetU32(Page(b, head) + 8) - 1);
       Reseal(b, head);
     }},
};

class IndexFreeListDamageTest : public ::testing::TestWithParam<ListDamage> {};

TEST_P(IndexFreeListDamageTest, FailsAWritableOpenAndEveryVerifyOfAReadOnlyOne) {
  TempDir dir;
  const std::string path = MakeIndexWithFreeList(dir);
  auto bytes = ReadFileBytes(path);
  const IndexHeader h = HeaderOf(bytes);
  ASSERT_NE(h.free_head, 0u);
  ASSERT_GT(h.free_count, 1u);
  GetParam().damage(bytes, h.free_head);
  WriteFileBytes(path, bytes);
  const std::string page_named = "page " + std::to_string(h.free_head);

  std::unique_ptr<IndexFile> f;
  Status st = IndexFile::Open(Env::Posix(), path, TinyCache(), &f);
  ASSERT_TRUE(st.is(ISAM_CORRUPT)) << st.ToString();
  EXPECT_NE(st.context().find(page_named), std::string::npos) << st.ToString();

  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path, ReadOnly(), &f).ok());
  ExpectEntries(f.get());
  for (int round = 0; round < 2; ++round) {
    Findings found;
    st = f->Verify(found.sink());
    EXPECT_TRUE(st.is(ISAM_CORRUPT)) << "round " << round << ": " << st.ToString();
    ASSERT_FALSE(found.items.empty()) << "round " << round;
    EXPECT_EQ(found.items[0].first, h.free_head) << found.Text();
    // Named as the free list's fault, not as a tree page of an unknown type.
    EXPECT_NE(found.items[0].second.find(page_named), std::string::npos) << found.Text();
    EXPECT_NE(found.items[0].second.find("free"), std::string::npos) << found.Text();
  }
  ExpectEntries(f.get());
}

INSTANTIATE_TEST_SUITE_P(Damage, IndexFreeListDamageTest, ::testing::ValuesIn(kListDamage),
                         [](const ::testing::TestParamInfo<ListDamage>& p) {
                           std::string n = p.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(IndexFreeList, ASoundListPassesAReadOnlyVerifyAlsoAfterChangesHeldInMemory) {
  TempDir dir;
  const std::string path = MakeIndexWithFreeList(dir);
  std::unique_ptr<IndexFile> f;
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path, ReadOnly(), &f).ok());
  Findings found;
  EXPECT_TRUE(f->Verify(found.sink()).ok()) << found.Text();
  EXPECT_TRUE(found.items.empty()) << found.Text();

  // A reader's replay: pages made in memory, some of them dropped again
  // (erases that empty leaves made in the same open), then a Verify.
  ASSERT_TRUE(IndexFile::Open(Env::Posix(), path, ReadOnly(), &f).ok());
  ASSERT_TRUE(f->HoldChangesInMemory(1000).ok());
  for (uint32_t i = kEntries; i < 2 * kEntries; ++i)
    ASSERT_TRUE(f->tree(0)->Insert(KeyOf(i, kKl).data(), i).ok());
  for (uint32_t i = kEntries; i < 2 * kEntries; ++i)
    ASSERT_TRUE(f->tree(0)->Erase(KeyOf(i, kKl).data()).ok());
  Findings after;
  EXPECT_TRUE(f->Verify(after.sink()).ok()) << after.Text();
  EXPECT_TRUE(after.items.empty()) << after.Text();
  ExpectEntries(f.get());
}

}  // namespace
}  // namespace isam::testing
