// A rebuild that finds a value twice in a unique key: a log whose last
// slot (well formed, so recovery takes it) gives a record the value
// another record holds.  The rebuild must refuse with ISAM_CORRUPT naming
// both records and the key, on one thread and on several, for a short key
// (whose sort handles carry slots) and for one longer than 16 bytes (whose
// handles carry record numbers).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/data_format.h"
#include "io/env.h"
#include "support/temp_dir.h"
#include "table/table.h"

namespace isam {
namespace {

constexpr uint32_t kRecordLength = 32;
constexpr uint32_t kRecords = 20000;

TableSchema Schema() {
  TableSchema s;
  s.record_length = kRecordLength;
  KeySchema short_key;
  short_key.length = 4;
  short_key.segments = {{0, 4}};
  KeySchema long_key;
  long_key.length = 20;
  long_key.segments = {{4, 20}};
  s.keys = {short_key, long_key};
  return s;
}

// Key 1 is the id big-endian; key 2 the same 16 bytes for all, then the id.
std::vector<uint8_t> Record(uint32_t id) {
  std::vector<uint8_t> r(kRecordLength, 0);
  PutBE32(r.data(), id);
  std::memset(r.data() + 4, 0x61, 16);
  PutBE32(r.data() + 20, id);
  return r;
}

// Appends a well-formed slot holding `image` as record `id` to the log of
// a data file closed clean.
void AppendSlot(const std::string& path, uint32_t id, const std::vector<uint8_t>& image) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  DataHeader newest;
  bool found = false;
  for (int copy = 0; copy < 2; ++copy) {
    std::vector<uint8_t> buf(kHeaderLength);
    f.seekg(copy * kHeaderLength);
    f.read(reinterpret_cast<char*>(buf.data()), kHeaderLength);
    DataHeader h;
    if (DecodeHeader(buf.data(), buf.size(), &h).ok() &&
        (!found || h.generation > newest.generation)) {
      newest = h;
      found = true;
    }
  }
  ASSERT_TRUE(found);
  std::vector<uint8_t> slot(newest.slot_length);
  EncodeSlot(newest.pairing_id, newest.slot_length, kRecordLength, id, newest.durable_sequence + 1,
             image.data(), slot.data());
  f.seekp(
      static_cast<std::streamoff>(2 * kHeaderLength + newest.durable_slots * newest.slot_length));
  f.write(reinterpret_cast<const char*>(slot.data()), static_cast<std::streamsize>(slot.size()));
  ASSERT_TRUE(f.good());
}

struct Case {
  const char* name;
  size_t key;          // 0-based
  uint32_t rewritten;  // the record given another's value
  uint32_t holder;     // the record that holds it
  unsigned threads;
};

const Case kCases[] = {
    {"ShortKeyOneThread", 0, 12900, 17, 1},
    {"ShortKeyFourThreads", 0, 12900, 17, 4},
    {"LongKeyOneThread", 1, 5, 19999, 1},
    {"LongKeyFourThreads", 1, 5, 19999, 4},
};

class RebuildRepeatedValueTest : public ::testing::TestWithParam<Case> {};

TEST_P(RebuildRepeatedValueTest, NamesBothRecordsAndTheKey) {
  const Case& c = GetParam();
  testing::TempDir dir;
  const std::string data = dir.File("t.dat"), index = dir.File("t.idx");
  {
    std::unique_ptr<Table> t;
    ASSERT_TRUE(Table::Create(Env::Posix(), data, index, Schema(), {}, &t).ok());
    for (uint32_t id = 1; id <= kRecords; ++id) ASSERT_TRUE(t->Add(Record(id).data()).ok());
    ASSERT_TRUE(t->Close().ok());
  }
  std::vector<uint8_t> image = Record(c.rewritten);
  if (c.key == 0) {
    PutBE32(image.data(), c.holder);
  } else {
    PutBE32(image.data() + 20, c.holder);
  }
  AppendSlot(data, c.rewritten, image);
  if (HasFatalFailure()) return;

  TableOptions o;
  o.rebuild_threads = c.threads;
  std::unique_ptr<Table> t;
  const Status st = Table::Open(Env::Posix(), data, index, Schema(), o, &t);
  ASSERT_TRUE(st.is(ISAM_CORRUPT)) << st.ToString();
  const std::string a = std::to_string(c.rewritten), b = std::to_string(c.holder);
  // The two come in either order: they are equal in the key.
  const std::string key = " share a value of unique key " + std::to_string(c.key + 1);
  const std::string one_way = "records " + a + " and " + b + key;
  const std::string other_way = "records " + b + " and " + a + key;
  EXPECT_TRUE(st.context().find(one_way) != std::string::npos ||
              st.context().find(other_way) != std::string::npos)
      << st.context();
}

INSTANTIATE_TEST_SUITE_P(Keys, RebuildRepeatedValueTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace isam
