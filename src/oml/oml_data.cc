// OML data records: stored whole, found by the exact 32 bytes of their
// name (key 1, unique).  Letter case and every byte behind a shorter name
// take part, so a record is found by its name only when those bytes are
// zero.
#include <cstring>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "tables/table_keys.h"

int CDRDatabase::AddOMLData(OMLDataRec* record) {
  if (record == nullptr) return ISAM_OK;
  if (omlDataTable == nullptr) return DR_BAD_ARGUMENT;
  return AddData(omlDataTable, record);
}

int CDRDatabase::GetOMLDataInfo(char* name, OMLDataRec* record) {
  if (record == nullptr || name == nullptr || omlDataTable == nullptr) return DR_BAD_ARGUMENT;
  // The name ends at its NUL or at the end of the field: a name that fills
  // all 32 bytes (an omlName copied as it stands) has no NUL, and the byte
  // after it is not the caller's to read.
  const size_t length = ::strnlen(name, drcatalog::kOMLNameSegment);
  drcatalog::KeyValue<drcatalog::kOMLNameKeyLength> key;
  key.PutText(0, name, length);
  return drcatalog::engine::ReadEqual(*omlDataTable, drcatalog::kOMLNameKey, key.data(), record);
}
