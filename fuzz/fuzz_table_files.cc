// Fuzz target: one table of the catalogue made of the input's bytes.
//
// Input: byte 0 picks the table (chunk map, chunk info, metadata, OML
// data); bytes 1-4 (little-endian) say where the rest splits into the data
// file and the index file.  The two files go onto the in-memory Env, and
// the table is opened read-only and walked, then opened for writing (which
// recovers it), walked, verified, given one record, closed, reopened and
// verified again.  Nothing may crash, hang or trip a sanitizer, and a table
// that isam_verify passes must walk every key over exactly its records.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/engine.h"
#include "fuzz_dir.h"
#include "isam.h"
#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"

namespace {

using reliability::EngineCatalog;

// Walks every key of an open table and tries the keyed reads with values
// taken from the input.  Traps when a verified table walks wrong.
void Walk(const ifil* d, const std::string& probe) {
  const int16_t t = d->table_number;
  isam_table_info info{};
  if (isam_get_table_info(t, &info) != ISAM_OK) return;
  const bool verified = isam_verify(t, nullptr, nullptr) == ISAM_OK;
  std::vector<uint8_t> rec(d->record_length);
  for (int k = 0; k < d->key_count; ++k) {
    const auto kn = static_cast<int16_t>(t + 1 + k);
    uint64_t n = 0;
    int16_t st = FRSREC(kn, rec.data());
    for (; st == ISAM_OK && n <= info.slots + 1; st = NXTREC(kn, rec.data())) ++n;
    // A verified table walks each key over exactly its records.
    if (verified && st == ISAM_NO_RECORD && n != info.records) __builtin_trap();
    if (verified && st == ISAM_OK) __builtin_trap();  // more entries than slots

    std::string key = probe;
    key.resize(static_cast<size_t>(d->keys[k].key_length), '\0');
    (void)EQLREC(kn, key.data(), rec.data());
    (void)GTEREC(kn, key.data(), rec.data());
    n = 0;
    st = FRSSET(kn, key.data(), rec.data(), 1);
    for (; st == ISAM_OK && n <= info.slots + 1; st = NXTSET(kn, rec.data())) ++n;
    if (verified && st == ISAM_OK) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SmallCache();
  static EngineCatalog tables;
  if (size < 5) return 0;
  const int table = data[0] % reliability::kTables;
  uint32_t split;
  std::memcpy(&split, data + 1, 4);
  const std::string rest(reinterpret_cast<const char*>(data + 5), size - 5);
  split = static_cast<uint32_t>(split % (rest.size() + 1));
  const std::string probe = rest.substr(0, 300);

  static std::string path = fuzzing::Dir() + "/t";
  const char* dext = reliability::kTableFiles[table].data_ext;
  const char* iext = reliability::kTableFiles[table].index_ext;
  fuzzing::WriteFile(path + dext, rest.substr(0, split));
  fuzzing::WriteFile(path + iext, rest.substr(split));
  if (reliability::StartEngine() != ISAM_OK) __builtin_trap();
  ifil* d = tables.catalog().tables[table];
  d->file_name = path.data();

  d->data_mode = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  if (OPNIFILX(d, dext, iext, nullptr) == ISAM_OK) {
    Walk(d, probe);
    (void)CLIFIL(d);
  }
  d->data_mode = ISAM_MODE_SHARED;
  if (OPNIFILX(d, dext, iext, nullptr) == ISAM_OK) {
    Walk(d, probe);
    reliability::TableShape shape = reliability::TableShape::From(table, *d);
    (void)ADDREC(d->table_number, reliability::MakeImage(shape, 0x7fffffff, 7).data());
    Walk(d, probe);
    if (CLIFIL(d) == ISAM_OK && OPNIFILX(d, dext, iext, nullptr) == ISAM_OK) {
      Walk(d, probe);
      (void)CLIFIL(d);
    }
  }
  (void)CLISAM();
  fuzzing::Remove(path + dext);
  fuzzing::Remove(path + iext);
  return 0;
}
