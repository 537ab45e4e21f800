// Generic record access: add, rewrite and walk any table by its
// definition.  The walks follow key 1, unique in every table, so a walk
// meets each record once in the engine's byte order of key 1.
#include <initializer_list>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "tables/table_keys.h"

namespace {

// A walk step: 101 is the end of the table, reported through found alone.
int WalkResult(int status, bool& found) {
  if (status == ISAM_OK) {
    found = true;
    return ISAM_OK;
  }
  return status == ISAM_NO_RECORD ? ISAM_OK : status;
}

// Only the object's own table pointers reach the engine.  The definitions
// are process-wide, so another object's open table must not be reachable
// through an object that never opened it (nor through a copy of one).
bool IsOneOf(const ifil* table, std::initializer_list<const ifil*> own) {
  if (table == nullptr) return false;
  for (const ifil* t : own) {
    if (t == table) return true;
  }
  return false;
}

}  // namespace

int CDRDatabase::AddData(ifil* table, void* record) {
  if (record == nullptr) return ISAM_OK;
  if (!IsOneOf(table, {chunkMapTable, chunkInfoTable, metaDataTable, omlDataTable})) {
    return DR_BAD_ARGUMENT;
  }
  return drcatalog::engine::Add(*table, record);
}

int CDRDatabase::UpdateData(ifil* table, void* record) {
  if (record == nullptr) return ISAM_OK;
  if (!IsOneOf(table, {chunkMapTable, chunkInfoTable, metaDataTable, omlDataTable})) {
    return DR_BAD_ARGUMENT;
  }
  return drcatalog::engine::Rewrite(*table, record);
}

int CDRDatabase::GetFirstDBRecord(ifil* table, void* record, bool& found) {
  found = false;
  if (record == nullptr) return ISAM_OK;
  if (!IsOneOf(table, {chunkMapTable, chunkInfoTable, metaDataTable, omlDataTable})) {
    return DR_BAD_ARGUMENT;
  }
  return WalkResult(drcatalog::engine::ReadFirst(*table, drcatalog::kWalkKey, record), found);
}

int CDRDatabase::GetNextDBRecord(ifil* table, void* record, bool& found) {
  found = false;
  if (record == nullptr) return ISAM_OK;
  if (!IsOneOf(table, {chunkMapTable, chunkInfoTable, metaDataTable, omlDataTable})) {
    return DR_BAD_ARGUMENT;
  }
  return WalkResult(drcatalog::engine::ReadNext(*table, drcatalog::kWalkKey, record), found);
}
