// The distinct job ids of one application type (a set walk over key 2), of
// several (one such walk per type), or of the whole catalogue (a skip-scan
// over key 3 that reads keys only), ascending by the unsigned
// 64-bit value.  The first non-zero status ends a walk and is not reported:
// the list then holds the jobs read so far.
#include <array>
#include <cstddef>
#include <cstring>
#include <set>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "tables/table_keys.h"

namespace {

std::list<uint64_t> ToList(const std::set<uint64_t>& jobs) {
  return std::list<uint64_t>(jobs.begin(), jobs.end());
}

// Key 3 holds the job id as the record stores it, so its entries come in
// runs, one per job.  The first entry of a run gives the job; a step to the
// smallest value above every value of the run (the 8 job bytes as one
// big-endian counter, plus one, and a zero suffix) lands on the first entry
// of the next run.  Key-only steps: no record is read.
std::set<uint64_t> JobsOfWholeTable(const ifil& table) {
  std::set<uint64_t> jobs;
  drcatalog::KeyValue<drcatalog::kJobKeyLength> key;  // suffix bytes stay zero
  std::array<uint8_t, drcatalog::kJobKeyLength> entry;
  int st = drcatalog::engine::NextKey(table, drcatalog::kJobKey, key.data(), false, entry.data());
  while (st == ISAM_OK) {
    uint32_t high, low;
    std::memcpy(&high, entry.data(), sizeof high);
    std::memcpy(&low, entry.data() + sizeof high, sizeof low);
    jobs.insert((uint64_t{high} << 32) | low);
    std::memcpy(key.data(), entry.data(), drcatalog::kJobIdLength);
    size_t i = drcatalog::kJobIdLength;
    while (i > 0 && ++key.data()[i - 1] == 0) --i;
    if (i == 0) break;  // the job bytes were all 0xff: no run can follow
    st = drcatalog::engine::NextKey(table, drcatalog::kJobKey, key.data(), false, entry.data());
  }
  return jobs;
}

// Adds the jobs of the records of one type; returns the status that ended
// the walk (101 at the end of the set).  Only the two job id fields of each
// record are copied out, not its 19 KB.
int JobsOfAppType(const ifil& table, uint32_t appType, std::set<uint64_t>* jobs) {
  static_assert(offsetof(AFileMetaDataRec, jobIdLow) ==
                offsetof(AFileMetaDataRec, jobIdHigh) + sizeof(uint32_t));
  constexpr size_t kAt = offsetof(AFileMetaDataRec, jobIdHigh);
  uint32_t job[2] = {};  // jobIdHigh, jobIdLow
  drcatalog::KeyValue<drcatalog::kAppTypeKeyLength> key;
  key.PutU32(0, appType);
  int st = drcatalog::engine::ReadFirstInSetPart(table, drcatalog::kAppTypeKey, key.data(),
                                                 sizeof appType, kAt, sizeof job, job);
  while (st == ISAM_OK) {
    jobs->insert((uint64_t{job[0]} << 32) | job[1]);
    st = drcatalog::engine::ReadNextInSetPart(table, drcatalog::kAppTypeKey, kAt, sizeof job, job);
  }
  return st;
}

}  // namespace

std::list<uint64_t> CDRDatabase::GetJobList(uint32_t appType) {
  if (metaDataTable == nullptr) return {};
  if (appType == 0) return ToList(JobsOfWholeTable(*metaDataTable));
  std::set<uint64_t> jobs;
  static_cast<void>(JobsOfAppType(*metaDataTable, appType, &jobs));
  return ToList(jobs);
}

// One set walk per distinct type reads only the records of those types;
// an engine error ends the walks.
std::list<uint64_t> CDRDatabase::GetJobList(const std::list<uint32_t>& appTypes) {
  if (appTypes.empty()) return GetJobList(0u);
  if (metaDataTable == nullptr) return {};
  const std::set<uint32_t> types(appTypes.begin(), appTypes.end());
  std::set<uint64_t> jobs;
  for (uint32_t type : types) {
    if (JobsOfAppType(*metaDataTable, type, &jobs) != ISAM_NO_RECORD) break;
  }
  return ToList(jobs);
}
