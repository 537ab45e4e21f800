// Writes the seed corpus of the fuzz targets:
//   make_fuzz_seeds <corpus dir>
// fuzz_table_files/: each table of the catalogue with a few and with more
// records, closed cleanly and left open (as after a crash), the
// data file cut after its last slot.  fuzz_engine_ops/: a few operation
// sequences, adds first so that the reads that follow find records.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "io/env.h"
#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"
#include "support/fault_env.h"

namespace {

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TableSeed(int table, uint32_t records, bool closed) {
  reliability::EngineCatalog tables;
  ifil* d = tables.catalog().tables[table];
  isam::testing::FaultEnv env;
  isam::TEST_SetEnv(&env);
  (void)reliability::StartEngine();
  char path[] = "/seed/t";
  d->file_name = path;
  const char* dext = reliability::kTableFiles[table].data_ext;
  const char* iext = reliability::kTableFiles[table].index_ext;
  (void)CREIFILX(d, dext, iext, 0, nullptr, nullptr);
  reliability::TableShape shape = reliability::TableShape::From(table, *d);
  for (uint32_t n = 1; n <= records; ++n)
    (void)ADDREC(d->table_number, reliability::MakeImage(shape, n, 0).data());
  isam_table_info info{};
  (void)isam_get_table_info(d->table_number, &info);
  if (closed) (void)CLIFIL(d);
  std::string data, index;
  env.GetContents(std::string(path) + dext, &data);
  env.GetContents(std::string(path) + iext, &index);
  (void)CLISAM();
  isam::TEST_SetEnv(nullptr);
  data.resize(std::min<size_t>(data.size(), 8192 + info.slots * info.slot_length));
  std::string seed(1, static_cast<char>(table));
  const auto split = static_cast<uint32_t>(data.size());
  seed.append(reinterpret_cast<const char*>(&split), 4);
  return seed + data + index;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds <corpus dir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  // Few records of the long tables, so the seeds stay small.
  const uint32_t counts[reliability::kTables][2] = {{3, 40}, {3, 12}, {1, 3}, {3, 40}};
  for (int t = 0; t < reliability::kTables; ++t)
    for (uint32_t records : counts[t])
      for (bool closed : {true, false})
        Write(dir + "/fuzz_table_files/" + reliability::kTableFiles[t].name + "_" +
                  std::to_string(records) + (closed ? "_closed" : "_open"),
              TableSeed(t, records, closed));
  reliability::Rng rng(1);
  for (int s = 0; s < 6; ++s) {
    std::string ops;
    for (int i = 0; i < 20; ++i) {  // adds: op byte, four record bytes
      ops.push_back(static_cast<char>(rng.Below(3)));
      for (int j = 0; j < 4; ++j) ops.push_back(static_cast<char>(rng.Next()));
    }
    for (int i = 0; i < 60; ++i) ops.push_back(static_cast<char>(rng.Next()));
    Write(dir + "/fuzz_engine_ops/seed_" + std::to_string(s), ops);
  }
  return 0;
}
