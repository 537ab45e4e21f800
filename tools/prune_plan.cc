/*
 * Counts what a prune would delete, without deleting anything. PlanAFiles takes a list of afiles,
 * which AFilesOfJob can supply for a job; PlanChunkInfoSweep looks for chunk info that nothing
 * reaches. Both add to the plan's counts, so they need a fresh plan, and both end in
 * AddReclaimable, which needs those counts complete. The plan is usable only when ISAM_OK is
 * returned.
 */
#include "prune_plan.h"

#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

#include "drcatalog_maintenance.h"

namespace drcat {
namespace {

using Pair = std::pair<uint32_t, uint32_t>;

// Calls fn for every record of the table (key 1 order); 0 or the status of
// the read that failed.
template <typename Rec, typename Fn>
int ForEach(CDRDatabase& db, ifil* table, Fn&& fn) {
  auto r = std::make_unique<Rec>();
  bool found = false;
  int st = db.GetFirstDBRecord(table, r.get(), found);
  while (st == ISAM_OK && found) {
    // The same buffer is refilled for each record, so fn must copy what it keeps. It must not do
    // lookups that would move the walk.
    fn(*r);
    st = db.GetNextDBRecord(table, r.get(), found);
  }
  return st;
}

// Dead slots now, plus the images of the records that go, per table.
int AddReclaimable(PrunePlan* plan) {
  const std::pair<const ifil*, uint64_t> going[] = {{&AFileMetaData, plan->metadata_records},
                                                    {&AFileChunkMap, plan->chunk_map_records},
                                                    {&Chunks, plan->chunk_info_records}};
  plan->reclaimable_bytes = 0;
  for (const auto& [table, records] : going) {
    isam_table_info info{};
    const int st = drcatalog::OpenTableInfo(table, &info);
    if (st != ISAM_OK) return st;
    // With 100 slots, 80 records, 30 of them going and 64 bytes per slot, this adds (100 - 80 +
    // 30) * 64 = 3200.
    plan->reclaimable_bytes += (info.slots - info.records + records) * info.slot_length;
  }
  return ISAM_OK;
}

bool HasMetadata(CDRDatabase& db, uint32_t id, int* st) {
  auto meta = std::make_unique<AFileMetaDataRec>();
  *st = db.GetAFileMetaDataInfo(id, meta.get());
  const bool has = *st == ISAM_OK;
  // A missing record is an answer, not a failure, so *st stays an error only for failed reads.
  if (*st == ISAM_NO_RECORD) *st = ISAM_OK;
  return has;
}

}  // namespace

int PlanAFiles(CDRDatabase& db, const std::vector<uint32_t>& ids, PrunePlan* plan) {
  std::map<uint32_t, std::set<Pair>> pairs_of;  // the afiles that go
  for (uint32_t id : ids) {
    // An id given twice must not be counted twice.
    if (pairs_of.count(id) != 0) continue;
    int st = ISAM_OK;
    const bool meta = HasMetadata(db, id, &st);
    if (st != ISAM_OK) return st;
    std::list<AFileChunkMapRec> chunks;
    st = db.GetChunksToRestore(id, &chunks);
    if (st != ISAM_OK && st != ISAM_NO_RECORD) return st;
    // An afile with neither metadata nor chunk map records stays out of pairs_of, so its chunk
    // info is not counted below.
    if (!meta && chunks.empty()) continue;
    plan->afiles.push_back(id);
    plan->metadata_records += meta ? 1 : 0;
    plan->chunk_map_records += chunks.size();
    std::set<Pair>& pairs = pairs_of[id];
    for (const AFileChunkMapRec& c : chunks) pairs.insert({c.chunkGroupId, c.chunkId});
  }
  int st = ForEach<ChunkInfoRec>(db, &Chunks, [&](const ChunkInfoRec& r) {
    auto it = pairs_of.find(r.afileId);
    if (it == pairs_of.end()) return;
    const Pair pair{r.chunkGroupId, r.chunkId};
    // A record with the pair 0,0 goes with its afile; another goes only if that afile's chunk map
    // names the pair. If afile 7 maps just (1, 5), its records for (0, 0) and (1, 5) count and one
    // for (1, 6) does not.
    if (pair == Pair{0, 0} || it->second.count(pair) != 0) ++plan->chunk_info_records;
  });
  if (st != ISAM_OK) return st;
  return AddReclaimable(plan);
}

int AFilesOfJob(CDRDatabase& db, uint64_t job, std::vector<uint32_t>* ids) {
  std::list<uint32_t> found;
  // The call returns only a bool, so its failures are all reported as ISAM_IO_ERROR, and *ids is
  // left unchanged.
  if (!db.GetAFilesForJob(found, job)) return ISAM_IO_ERROR;
  ids->assign(found.begin(), found.end());
  return ISAM_OK;
}

int PlanChunkInfoSweep(CDRDatabase& db, PrunePlan* plan) {
  std::unordered_set<uint64_t> pairs;
  std::unordered_set<uint32_t> afiles;
  int st = ForEach<AFileChunkMapRec>(db, &AFileChunkMap, [&](const AFileChunkMapRec& r) {
    // Packs the group into the high 32 bits, so different pairs cannot collide: (1, 5) becomes
    // 4294967301.
    pairs.insert((uint64_t{r.chunkGroupId} << 32) | r.chunkId);
    afiles.insert(r.afileId);
  });
  if (st != ISAM_OK) return st;
  // The afiles of chunk-bound records, looked up once the walk is done (a
  // lookup would move it).
  std::vector<uint32_t> maybe;
  st = ForEach<ChunkInfoRec>(db, &Chunks, [&](const ChunkInfoRec& r) {
    if (r.chunkGroupId == 0 && r.chunkId == 0) return;
    // Without an afile, the record is judged by its pair; with one, by whether that afile has
    // chunk map records or, failing that, metadata.
    if (r.afileId == 0) {
      if (pairs.count((uint64_t{r.chunkGroupId} << 32) | r.chunkId) == 0)
        ++plan->chunk_info_records;
    } else if (afiles.count(r.afileId) == 0) {
      maybe.push_back(r.afileId);
    }
  });
  if (st != ISAM_OK) return st;
  // An afile appears once per record, and the repeats are needed: each stands for one chunk info
  // record to count.
  for (uint32_t afile : maybe) {
    if (!HasMetadata(db, afile, &st)) ++plan->chunk_info_records;
    if (st != ISAM_OK) return st;
  }
  return AddReclaimable(plan);
}

}  // namespace drcat
