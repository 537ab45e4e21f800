// A data file whose header claims more records than its slots hold (the
// next record number run ahead, with a checksum that still checks out, as
// the fuzzer built one).  Record numbers 1 .. next - 1 must each have a
// slot, so such a file is damaged: the open or isam_verify must say so,
// and no figure may count records that no read can find.
#include <gtest/gtest.h>

#include <cstring>

#include "data/data_format.h"
#include "io/env.h"
#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"
#include "support/fault_env.h"

namespace reliability {
namespace {

class ForgedHeaderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    CLISAM();
    isam::TEST_SetEnv(nullptr);
  }
};

TEST_F(ForgedHeaderTest, NextRecordNumberBeyondTheSlotsIsDamage) {
  isam::testing::FaultEnv env;
  isam::TEST_SetEnv(&env);
  EngineCatalog tables;
  ifil* d = tables.catalog().tables[kChunkMap];
  char base[] = "/forged/t";
  d->file_name = base;
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(CREIFILX(d, ".dat", ".idx", 0, nullptr, nullptr), ISAM_OK);
  const TableShape shape = TableShape::From(kChunkMap, *d);
  for (uint32_t n = 1; n <= 3; ++n)
    ASSERT_EQ(ADDREC(d->table_number, MakeImage(shape, n, 0).data()), ISAM_OK);
  ASSERT_EQ(CLIFIL(d), ISAM_OK);

  // Both header copies: next record number 41, checksums made good.
  std::string bytes;
  ASSERT_TRUE(env.GetContents("/forged/t.dat", &bytes));
  for (uint32_t at : {0u, isam::kHeaderLength}) {
    auto* p = reinterpret_cast<uint8_t*>(bytes.data()) + at;
    isam::DataHeader h;
    ASSERT_TRUE(isam::DecodeHeader(p, isam::kHeaderLength, &h).ok());
    h.next_record_id = 41;
    isam::EncodeHeader(h, p);
  }
  env.SetContents("/forged/t.dat", bytes);

  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only open" : "writable open");
    d->data_mode = static_cast<int16_t>(ISAM_MODE_SHARED | (read_only ? ISAM_MODE_READONLY : 0));
    const int16_t st = OPNIFILX(d, ".dat", ".idx", nullptr);
    if (st != ISAM_OK) {
      EXPECT_EQ(st, ISAM_CORRUPT);
      continue;
    }
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(d->table_number, &info), ISAM_OK);
    if (isam_verify(d->table_number, nullptr, nullptr) == ISAM_OK) {
      EXPECT_EQ(info.records, 3u) << "verify passes, so the figures must be the table's";
    }
    ASSERT_EQ(CLIFIL(d), ISAM_OK);
  }
}

}  // namespace
}  // namespace reliability
