// The distinct job ids of one application type (a set walk over key 2), of
// several, or of the whole catalogue (one walk of key 1), ascending by the
// unsigned 64-bit value.  The first non-zero status ends a walk and is not
// reported: the list then holds the jobs read so far.
#include <cstring>
#include <set>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "metadata/metadata_keys.h"

namespace {

std::list<uint64_t> ToList(const std::set<uint64_t>& jobs) {
  return std::list<uint64_t>(jobs.begin(), jobs.end());
}

// One walk of key 1 over every record; keep decides which records count.
template <typename Keep>
std::set<uint64_t> JobsOfWholeTable(const ifil& table, Keep keep) {
  std::set<uint64_t> jobs;
  AFileMetaDataRec scratch;
  std::memset(&scratch, 0, sizeof scratch);
  int st = drcatalog::engine::ReadFirst(table, drcatalog::kIdKey, &scratch);
  while (st == ISAM_OK) {
    if (keep(scratch)) jobs.insert(drcatalog::JobIdOf(scratch));
    st = drcatalog::engine::ReadNext(table, drcatalog::kIdKey, &scratch);
  }
  return jobs;
}

std::set<uint64_t> JobsOfAppType(const ifil& table, uint32_t appType) {
  std::set<uint64_t> jobs;
  AFileMetaDataRec scratch;
  std::memset(&scratch, 0, sizeof scratch);
  drcatalog::KeyValue<drcatalog::kAppTypeKeyLength> key;
  key.PutU32(0, appType);
  int st = drcatalog::engine::ReadFirstInSet(table, drcatalog::kAppTypeKey, key.data(), &scratch,
                                             sizeof appType);
  while (st == ISAM_OK) {
    jobs.insert(drcatalog::JobIdOf(scratch));
    st = drcatalog::engine::ReadNextInSet(table, drcatalog::kAppTypeKey, &scratch);
  }
  return jobs;
}

}  // namespace

std::list<uint64_t> CDRDatabase::GetJobList(uint32_t appType) {
  if (metaDataTable == nullptr) return {};
  if (appType == 0) {
    return ToList(JobsOfWholeTable(*metaDataTable, [](const AFileMetaDataRec&) { return true; }));
  }
  return ToList(JobsOfAppType(*metaDataTable, appType));
}

std::list<uint64_t> CDRDatabase::GetJobList(const std::list<uint32_t>& appTypes) {
  if (appTypes.empty()) return GetJobList(0u);
  if (metaDataTable == nullptr) return {};
  const std::set<uint32_t> types(appTypes.begin(), appTypes.end());
  return ToList(JobsOfWholeTable(
      *metaDataTable, [&](const AFileMetaDataRec& r) { return types.count(r.appType) != 0; }));
}
