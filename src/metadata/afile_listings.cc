// The afile ids of one application type (key 2), of one job (key 3) or of
// the names that begin with a prefix (key 4): a set walk over the key,
// appending each record's id in key order.
#include <cstddef>
#include <cstring>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "tables/table_keys.h"

namespace {

// Walks the set of records whose key begins with significant bytes of key
// and hands each afileId to add.  Only the id of each record is copied out,
// not its 19 KB.  Returns the status that ended the walk: 101 at the end of
// the set.
template <typename Add>
int WalkSet(const ifil& table, int key_number, const uint8_t* key, int significant, Add add) {
  constexpr size_t kAt = offsetof(AFileMetaDataRec, afileId);
  uint32_t id = 0;
  int st = drcatalog::engine::ReadFirstInSetPart(table, key_number, key, significant, kAt,
                                                 sizeof id, &id);
  while (st == ISAM_OK) {
    add(id);
    st = drcatalog::engine::ReadNextInSetPart(table, key_number, kAt, sizeof id, &id);
  }
  return st;
}

}  // namespace

int CDRDatabase::GetAFilesForAppType(std::vector<uint32_t>& afileIds, uint32_t appType) {
  if (metaDataTable == nullptr) return DR_BAD_ARGUMENT;
  drcatalog::KeyValue<drcatalog::kAppTypeKeyLength> key;
  key.PutU32(0, appType);
  const int st = WalkSet(*metaDataTable, drcatalog::kAppTypeKey, key.data(), sizeof appType,
                         [&](uint32_t id) { afileIds.push_back(id); });
  return st == ISAM_NO_RECORD ? ISAM_OK : st;
}

bool CDRDatabase::GetAFilesForJob(std::list<uint32_t>& afileIds, uint64_t jobId) {
  if (metaDataTable == nullptr) return false;
  drcatalog::KeyValue<drcatalog::kJobKeyLength> key;
  key.PutU32(0, static_cast<uint32_t>(jobId >> 32));
  key.PutU32(4, static_cast<uint32_t>(jobId));
  const int st = WalkSet(*metaDataTable, drcatalog::kJobKey, key.data(), drcatalog::kJobIdLength,
                         [&](uint32_t id) { afileIds.push_back(id); });
  return st == ISAM_NO_RECORD;
}

int CDRDatabase::GetAFilesByNamePrefix(const char* prefix, std::vector<uint32_t>& afileIds) {
  if (metaDataTable == nullptr || prefix == nullptr) return DR_BAD_ARGUMENT;
  const size_t length = strnlen(prefix, drcatalog::kNameLength + 1);
  if (length > drcatalog::kNameLength) return DR_BAD_ARGUMENT;
  int st;
  if (length == 0) {
    // Every name begins with no bytes: the whole key, in its order.
    AFileMetaDataRec scratch;
    std::memset(&scratch, 0, sizeof scratch);
    st = drcatalog::engine::ReadFirst(*metaDataTable, drcatalog::kNameKey, &scratch);
    for (; st == ISAM_OK;
         st = drcatalog::engine::ReadNext(*metaDataTable, drcatalog::kNameKey, &scratch)) {
      afileIds.push_back(scratch.afileId);
    }
  } else {
    drcatalog::KeyValue<drcatalog::kNameKeyLength> key;
    key.PutText(0, prefix, length);
    st = WalkSet(*metaDataTable, drcatalog::kNameKey, key.data(), static_cast<int>(length),
                 [&](uint32_t id) { afileIds.push_back(id); });
  }
  return st == ISAM_NO_RECORD ? ISAM_OK : st;
}
