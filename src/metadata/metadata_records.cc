// Afile metadata: add, rewrite, walk, and the two exact lookups (by id, and
// by job and name).
#include <cstring>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "tables/table_keys.h"

using drcatalog::KeyValue;

int CDRDatabase::AddAFileMetaData(AFileMetaDataRec* record) {
  return AddData(metaDataTable, record);
}

int CDRDatabase::UpdateAFileMetaData(AFileMetaDataRec* record) {
  return UpdateData(metaDataTable, record);
}

int CDRDatabase::GetFirstAFileMetaDataRecord(AFileMetaDataRec* record, bool& found) {
  return GetFirstDBRecord(metaDataTable, record, found);
}

int CDRDatabase::GetNextAFileMetaDataRecord(AFileMetaDataRec* record, bool& found) {
  return GetNextDBRecord(metaDataTable, record, found);
}

int CDRDatabase::GetAFileMetaDataInfo(uint32_t afileId, AFileMetaDataRec* record) {
  if (record == nullptr || metaDataTable == nullptr) return DR_BAD_ARGUMENT;
  KeyValue<drcatalog::kIdKeyLength> key;
  key.PutU32(0, afileId);
  return drcatalog::engine::ReadEqual(*metaDataTable, drcatalog::kIdKey, key.data(), record);
}

// A set over the first 264 bytes of key 5: only a record with exactly this
// job id and these name bytes (zero behind a shorter name) qualifies, never
// the next one in key order.
int CDRDatabase::GetAFileMetaDataInfo(char* name, uint32_t jobIdHigh, uint32_t jobIdLow,
                                      AFileMetaDataRec* record) {
  if (record == nullptr || name == nullptr || metaDataTable == nullptr) return DR_BAD_ARGUMENT;
  // Read no further than the field: a name filling all 256 bytes has no NUL.
  const size_t length = ::strnlen(name, drcatalog::kNameLength);
  KeyValue<drcatalog::kJobNameKeyLength> key;
  key.PutU32(0, jobIdHigh);
  key.PutU32(4, jobIdLow);
  key.PutText(drcatalog::kJobIdLength, name, length);
  constexpr int kSignificant = drcatalog::kJobIdLength + drcatalog::kNameLength;
  return drcatalog::engine::ReadFirstInSet(*metaDataTable, drcatalog::kJobNameKey, key.data(),
                                           record, kSignificant);
}
