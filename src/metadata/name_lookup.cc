// Lookup by name: among the records whose afileName equals the name
// without regard to case, the one with the highest afileId.
//
// A skip-scan over key 4 (case_variants.h): it reads the entries of the
// name's case variants in key order with NXTREC and jumps with GTEREC past
// every run of entries that cannot match, so its cost grows with the
// matching records times the name's length, not with the table.  Two
// scratch records take turns: the best candidate stays in one while the
// next entry is read into the other, and only the winner reaches the
// caller.
#include <cstring>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "metadata/case_variants.h"
#include "metadata/metadata_keys.h"

int CDRDatabase::GetAFileMetaDataInfo(char* name, AFileMetaDataRec* record) {
  if (record == nullptr || name == nullptr || metaDataTable == nullptr) return DR_BAD_ARGUMENT;
  const size_t length = ::strnlen(name, drcatalog::kNameLength + 1);
  if (length > drcatalog::kNameLength) return DR_BAD_ARGUMENT;
  const drcatalog::CaseVariants variants(name, length);
  const ifil& table = *metaDataTable;
  constexpr int kKey = drcatalog::kNameKey;

  drcatalog::KeyValue<drcatalog::kNameKeyLength> key;  // suffix bytes stay zero
  variants.First(key.data());
  AFileMetaDataRec scratch[2];
  int reading = 0;
  const AFileMetaDataRec* best = nullptr;
  int st = drcatalog::engine::ReadGreaterOrEqual(table, kKey, key.data(), &scratch[reading]);
  while (st == ISAM_OK) {
    const AFileMetaDataRec& read = scratch[reading];
    const auto* field = reinterpret_cast<const uint8_t*>(read.afileName);
    if (variants.Matches(field)) {
      if (best == nullptr || best->afileId < read.afileId) {
        best = &read;
        reading ^= 1;
      }
      st = drcatalog::engine::ReadNext(table, kKey, &scratch[reading]);
    } else if (variants.NextAfter(field, key.data())) {
      st = drcatalog::engine::ReadGreaterOrEqual(table, kKey, key.data(), &scratch[reading]);
    } else {
      st = ISAM_NO_RECORD;
    }
  }
  // After an engine error the caller gets the best candidate so far too.
  if (best != nullptr) std::memcpy(record, best, sizeof *record);
  if (st == ISAM_NO_RECORD) return best != nullptr ? ISAM_OK : ISAM_NO_RECORD;
  return st;
}
