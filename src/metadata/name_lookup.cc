// Lookup by name: among the records whose afileName equals the name
// without regard to case, the one with the highest afileId.
//
// A skip-scan over key 4 (case_variants.h) that decides on the key values
// alone: it steps through the entries of the name's case variants in key
// order and jumps past every run of entries that cannot match, both with
// key-only engine calls that read no record.  Only an entry whose name
// matches has its record read (by its exact stored value, record number
// included), for the afileId that decides between matches.  So the records
// read are the matches; the key steps are the matches plus one per run
// jumped, which drcatalog.h counts exactly (many stored names that begin
// with case variants of the name make many runs).
#include <array>
#include <cstring>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "metadata/case_variants.h"
#include "tables/table_keys.h"

int CDRDatabase::GetAFileMetaDataInfo(char* name, AFileMetaDataRec* record) {
  if (record == nullptr || name == nullptr || metaDataTable == nullptr) return DR_BAD_ARGUMENT;
  // Read no further than the field: a name filling all 256 bytes has no NUL.
  const size_t length = ::strnlen(name, drcatalog::kNameLength);
  const drcatalog::CaseVariants variants(name, length);
  const ifil& table = *metaDataTable;
  constexpr int kKey = drcatalog::kNameKey;
  using Entry = std::array<uint8_t, drcatalog::kNameKeyLength>;

  drcatalog::KeyValue<drcatalog::kNameKeyLength> target;  // suffix bytes stay zero
  variants.First(target.data());
  Entry entry;     // the entry the scan stands on: name bytes, record number
  Entry previous;  // the entry a step strictly after it starts from
  // The first match is read straight into the caller's record, the rest
  // into scratch, and a better one is copied over: a name with one match
  // costs one copy of the record.
  AFileMetaDataRec scratch;
  bool found = false;
  int st = drcatalog::engine::NextKey(table, kKey, target.data(), false, entry.data());
  while (st == ISAM_OK) {
    const uint8_t* field = entry.data();
    if (variants.Matches(field)) {
      AFileMetaDataRec* read = found ? &scratch : record;
      st = drcatalog::engine::ReadEqual(table, kKey, entry.data(), read);
      if (st != ISAM_OK) break;
      if (!found) {
        found = true;
      } else if (record->afileId < scratch.afileId) {
        std::memcpy(record, &scratch, sizeof *record);
      }
      previous = entry;
      st = drcatalog::engine::NextKey(table, kKey, previous.data(), true, entry.data());
    } else if (variants.NextAfter(field, target.data())) {
      st = drcatalog::engine::NextKey(table, kKey, target.data(), false, entry.data());
    } else {
      st = ISAM_NO_RECORD;
    }
  }
  // After an engine error the caller has the best candidate so far too.
  if (st == ISAM_NO_RECORD) return found ? ISAM_OK : ISAM_NO_RECORD;
  return st;
}
