#include "table/live_records.h"

#include <limits>

namespace isam {

Status CollectLiveRecords(DataFile* data, std::vector<LiveRecord>* out) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> newest(data->next_record_id() == 0 ? 1 : data->next_record_id(), kNone);
  ISAM_RETURN_IF_ERROR(data->Scan([&](uint64_t slot, uint32_t id, const uint8_t*) {
    if (id >= newest.size()) newest.resize(size_t{id} + 1, kNone);
    newest[id] = slot;  // log order: the last image seen is the newest
    return Status::OK();
  }));
  out->clear();
  for (size_t id = 1; id < newest.size(); ++id) {
    if (newest[id] != kNone) out->push_back({static_cast<uint32_t>(id), newest[id]});
  }
  return Status::OK();
}

}  // namespace isam
