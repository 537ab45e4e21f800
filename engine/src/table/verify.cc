// Verify: the data file, the index file, and that every key holds exactly
// one entry per record, pointing at its newest image and holding its value.
#include <cstring>
#include <unordered_map>

#include "table/live_records.h"
#include "table/table.h"

namespace isam {

Status Table::Verify(const std::function<void(const std::string& file, uint64_t location,
                                              const std::string& message)>& report) {
  uint64_t findings = 0;
  auto note = [&](const std::string& file, uint64_t where, const std::string& msg) {
    ++findings;
    if (report) report(file, where, msg);
  };
  // A read-only open rebuilt a damaged index in memory; the file itself is
  // still damaged.  (A writable open has replaced it.)
  if (!index_.damage().empty() && options_.read_only)
    note(index_path_, 0,
         "index file damaged: " + index_.damage() +
             "; rebuilt in memory for this check; a repair rebuilds it");
  if (!broken_.ok()) note(index_path_, 0, "index out of step with the data: " + broken_.ToString());
  // A compaction whose reopen of the new data file failed left none; an
  // index that could not be made in memory either leaves none.
  if (!data_ || !index_.file())
    return broken_.ok() ? Status::Error(ISAM_BAD_ARGUMENT, data_path_ + ": closed") : broken_;

  // Progress: one unit per slot for the data file's check and again for
  // collecting the records, one per entry for each key's walk; the record
  // count is key 1's entry count until the records are collected.
  const uint64_t slots = data_->slot_count();
  const uint64_t key_count = schema_.keys.size();
  uint64_t total = 2 * slots + (key_count > 0 ? key_count * index_.tree(0)->entry_count() : 0);
  Progress(0, total);

  Status st =
      data_->Verify([&](uint64_t where, const std::string& msg) { note(data_path_, where, msg); });
  if (!st.ok() && !st.is(ISAM_CORRUPT)) return st;
  Progress(slots, total);
  st = index_.file()->Verify(
      [&](uint64_t where, const std::string& msg) { note(index_path_, where, msg); });
  if (!st.ok() && !st.is(ISAM_CORRUPT)) return st;

  // The keys are judged against the records a salvage keeps; the slots it
  // cannot use were reported by the data file's own check above.
  std::vector<LiveRecord> live;
  st = CollectLiveRecords(data_.get(), &live, [](uint64_t, const std::string&) {});
  if (st.is(ISAM_NO_MEMORY)) return st;
  if (!st.ok()) {
    note(data_path_, 0, st.ToString());
    return Status::Corrupt(std::to_string(findings) + " findings");
  }
  // A record number below the next one may have no image: a salvage left
  // that record out and a compaction has since dropped its slots.
  total = 2 * slots + key_count * live.size();
  uint64_t done = 2 * slots;
  Progress(done, total);
  std::unordered_map<uint64_t, uint32_t> newest_slot_owner;
  newest_slot_owner.reserve(live.size());
  for (const LiveRecord& r : live) newest_slot_owner.emplace(r.slot, r.record_id);

  std::vector<uint8_t> expect;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    const size_t len = schema_.keys[k].length;
    expect.resize(len);
    BTree::Cursor c;
    uint64_t entries = 0;
    std::vector<bool> seen(live.empty() ? 1 : live.back().record_id + 1, false);
    const std::string key_name = "key " + std::to_string(k + 1);
    Status ws = index_.tree(k)->First(&c);
    while (ws.ok() && c.valid) {
      ++entries;
      if (++done % kProgressEvery == 0) Progress(done, total);
      auto it = newest_slot_owner.find(c.value);
      if (it == newest_slot_owner.end()) {
        note(index_path_, c.value,
             key_name + ": entry points at slot " + std::to_string(c.value) +
                 ", which is not a record's newest image");
      } else {
        const uint8_t* image;
        uint32_t id;
        Status rs = data_->Read(c.value, &image, &id);
        if (!rs.ok()) {
          note(data_path_, c.value, rs.ToString());
        } else {
          schema_.BuildKey(k, image, id, expect.data());
          if (std::memcmp(expect.data(), c.key.data(), len) != 0)
            note(index_path_, c.value,
                 key_name + ": entry value differs from record " + std::to_string(id) + "'s image");
          if (id < seen.size()) {
            if (seen[id])
              note(index_path_, c.value, key_name + ": record " + std::to_string(id) + " twice");
            seen[id] = true;
          }
        }
      }
      ws = index_.tree(k)->Next(&c);
    }
    // Short of memory the walk says nothing of the index: the check fails.
    if (ws.is(ISAM_NO_MEMORY)) return ws;
    if (!ws.ok()) {
      note(index_path_, 0, key_name + ": walk failed: " + ws.ToString());
      continue;
    }
    if (entries != live.size())
      note(index_path_, 0,
           key_name + " holds " + std::to_string(entries) + " entries for " +
               std::to_string(live.size()) + " records");
  }
  Progress(total, total);
  if (findings > 0) return Status::Corrupt(std::to_string(findings) + " findings");
  return Status::OK();
}

}  // namespace isam
