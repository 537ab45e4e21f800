// The keys of the metadata table and the lengths of their values.
#pragma once

#include <cstddef>

#include "drcatalog.h"

namespace drcatalog {

inline constexpr int kIdKey = 1;       // afileId, unique
inline constexpr int kAppTypeKey = 2;  // appType, duplicates
inline constexpr int kJobKey = 3;      // jobIdHigh, jobIdLow, duplicates
inline constexpr int kNameKey = 4;     // afileName, duplicates
inline constexpr int kJobNameKey = 5;  // job id then afileName, duplicates

inline constexpr size_t kNameLength = sizeof(AFileMetaDataRec::afileName);
inline constexpr size_t kJobIdLength = 8;
// Bytes of a key value with duplicates: the segment and the engine's suffix.
inline constexpr size_t kAppTypeKeyLength = 4 + ISAM_DUPLICATE_SUFFIX;
inline constexpr size_t kJobKeyLength = kJobIdLength + ISAM_DUPLICATE_SUFFIX;
inline constexpr size_t kNameKeyLength = kNameLength + ISAM_DUPLICATE_SUFFIX;
inline constexpr size_t kJobNameKeyLength = kJobIdLength + kNameLength + ISAM_DUPLICATE_SUFFIX;

inline uint64_t JobIdOf(const AFileMetaDataRec& record) {
  return (uint64_t{record.jobIdHigh} << 32) | record.jobIdLow;
}

}  // namespace drcatalog
