// The live records of a data file: each record number with the slot of its
// newest image, in record-number order.
#pragma once

#include <cstdint>
#include <vector>

#include "data/data_file.h"
#include "util/status.h"

namespace isam {

struct LiveRecord {
  uint32_t record_id;
  uint64_t slot;
};

// Scans the whole data file (checksums verified) and lists every record
// with its newest slot.
Status CollectLiveRecords(DataFile* data, std::vector<LiveRecord>* out);

}  // namespace isam
