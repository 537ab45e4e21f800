/*
 * Runs random host steps against the open tables and keeps two accounts of them: the log, which
 * gets a write just before its call, and the model, which moves only on acknowledgement. Step
 * picks an action and sends its writes through Write, which stamps them with the fake clock and
 * queues the moment they fall due for a sync; Idle walks the clock through that queue. StateAfter
 * and Truncate work on the log alone, and Restart brings the workload back in line with it after a
 * cut.
 */
#include "reliability/host_workload.h"

#include <algorithm>
#include <utility>

#include "api/engine.h"

namespace reliability {

// Replays writes whether acknowledged or not. Record numbers start at 1 and an add takes the next
// one, so with two records in the model number 3 appends, while number 2 overwrites versions[1].
TableModel HostLog::StateAfter(int t, size_t p) const {
  TableModel m;
  for (size_t i = 0; i < p && i < ops.size(); ++i) {
    const HostOp& op = ops[i];
    if (op.table != t) continue;
    if (op.number > m.count()) {
      m.versions.push_back(op.version);
    } else {
      m.versions[op.number - 1] = op.version;
    }
  }
  return m;
}

// Chunk positions rise within an afile, so popping from the back is enough. Kept afiles can move
// to lower indexes, which makes the workload's in_flight_ stale until Restart clears it.
void HostLog::Truncate(size_t p) {
  if (p >= ops.size()) return;
  ops.resize(p);
  std::vector<Afile> kept;
  for (Afile& a : afiles) {
    if (a.meta_op >= p) continue;
    if (a.flag_op != kNoOp && a.flag_op >= p) a.flag_op = kNoOp;
    while (!a.chunks.empty() && a.chunks.back().op >= p) a.chunks.pop_back();
    kept.push_back(std::move(a));
  }
  afiles = std::move(kept);
}

HostWorkload::HostWorkload(const Catalog& catalog, CatalogModel* model, HostLog* log,
                           isam::testing::FaultEnv* env, char* base, uint64_t seed,
                           std::function<bool()> stopped)
    : catalog_(catalog),
      model_(model),
      log_(log),
      env_(env),
      base_(base),
      rng_(seed),
      stopped_(std::move(stopped)) {
  uint16_t longest = 0;
  for (auto& s : model_->shapes) longest = std::max(longest, s.record_length);
  buf_.assign(longest, '\0');
}

// Takes the whole log as the truth, unacknowledged writes included, so the log has to be cut to
// what survived first.
void HostWorkload::Restart() {
  in_flight_.clear();
  for (int t = 0; t < kTables; ++t) model_->tables[t] = log_->StateAfter(t, log_->ops.size());
}

// With the clock at 1000, a due moment at 1500 and micros at 3000, this moves on by 500, takes the
// due sync points, moves on by 2500 and takes them again.
void HostWorkload::Idle(uint64_t micros) {
  const uint64_t end = env_->NowMicros() + micros;
  idle_micros_ += micros;
  for (;;) {
    // A sync point that failed on another thread stops the machine too:
    // the clock must not run past it.
    if (stopped_()) return;
    const uint64_t now = env_->NowMicros();
    while (!due_.empty() && due_.front() <= now) due_.pop_front();
    const uint64_t next = due_.empty() ? end : std::min(end, due_.front());
    if (next > now) env_->AdvanceMicros(next - now);
    (void)isam::Engine::Get().TEST_TakeDueSyncPoints();
    if (next >= end || stopped_()) return;
  }
}

int16_t HostWorkload::Write(uint8_t t, uint32_t number, uint32_t version) {
  const TableShape& shape = model_->shapes[t];
  const int16_t tn = catalog_.number(t);
  int16_t st = ISAM_OK;
  if (version > 0) {
    // A rewrite reads its record first, as the library does.
    std::string key = KeyValue(shape, 0, MakeImage(shape, number, version - 1), number);
    st = EQLREC(static_cast<int16_t>(tn + 1), key.data(), buf_.data());
    // Nothing is logged yet, so a failed read leaves no entry in the list.
    if (st != ISAM_OK) return st;
  }
  log_->ops.push_back({t, number, version, false, 0});
  std::string img = MakeImage(shape, number, version);
  st = version == 0 ? ADDREC(tn, img.data()) : RWTREC(tn, img.data());
  // A stop seen during the call can return ISAM_OK here with the write still unacknowledged and
  // the model unchanged.
  if (st != ISAM_OK || stopped_()) return st;
  HostOp& op = log_->ops.back();
  op.acknowledged = true;
  op.ack_micros = env_->NowMicros();
  const uint64_t interval = isam::Engine::Get().TEST_options().data.sync_every_micros;
  // Successive writes acknowledged at the same clock reading share one entry.
  if (interval != 0 && (due_.empty() || due_.back() != op.ack_micros + interval))
    due_.push_back(op.ack_micros + interval);
  TableModel& m = model_->tables[t];
  if (version == 0) {
    m.versions.push_back(0);
  } else {
    m.versions[number - 1] = version;
  }
  return ISAM_OK;
}

int16_t HostWorkload::StartAfile() {
  Afile a;
  a.meta = model_->tables[kMetaData].count() + 1;
  a.meta_op = log_->ops.size();
  a.planned = 1 + rng_.Below(8);
  log_->afiles.push_back(a);
  in_flight_.push_back(log_->afiles.size() - 1);
  return Write(kMetaData, a.meta, 0);
}

// Two planned chunks give info, map, info, map; only the map write counts a chunk as added. The
// pointer into log_->afiles stays valid across Write, which appends to ops alone.
int16_t HostWorkload::AddChunk(Afile* a) {
  const uint8_t t = a->map_next ? kChunkMap : kChunkInfo;
  const uint32_t number = model_->tables[t].count() + 1;
  a->chunks.push_back({t, number, log_->ops.size()});
  if (a->map_next) ++a->added;
  a->map_next = !a->map_next;
  return Write(t, number, 0);
}

int16_t HostWorkload::FinishAfile(Afile* a) {
  a->flag_op = log_->ops.size();
  return Write(kMetaData, a->meta, kFlagged);
}

int16_t HostWorkload::Step(std::string* wrong) {
  // A few milliseconds pass between the host's calls.
  Idle(rng_.Below(3000));
  if (stopped_()) return ISAM_OK;
  // The limits below are cumulative: 25 in 1000 idle, 5 sync, 3 reopen, 12 look up, 100 add an OML
  // record, and the other 855 go to afiles.
  const uint32_t mille = rng_.Below(1000);
  if (mille < 25) {
    // An idle spell: shorter and longer than the sync interval.
    Idle(rng_.Below(1'600'000));
    return ISAM_OK;
  }
  if (mille < 30) return isam_sync(catalog_.number(static_cast<int>(rng_.Below(kTables))));
  if (mille < 33) {
    const int16_t st = catalog_.CloseAll();
    if (st != ISAM_OK) return st;
    return catalog_.OpenAll(base_);
  }
  if (mille < 45) {
    // A lookup of an acknowledged record.
    const int t = static_cast<int>(rng_.Below(kTables));
    const TableModel& m = model_->tables[t];
    if (m.count() == 0) return ISAM_OK;
    const uint32_t n = 1 + rng_.Below(m.count());
    const TableShape& shape = model_->shapes[t];
    std::string want = MakeImage(shape, n, m.versions[n - 1]);
    std::string key = KeyValue(shape, 0, want, n);
    const int16_t st =
        EQLREC(static_cast<int16_t>(catalog_.number(t) + 1), key.data(), buf_.data());
    // buf_ is as long as the longest record of all tables, so only this table's length is
    // compared.
    if (st == ISAM_OK && buf_.compare(0, want.size(), want) != 0)
      *wrong = std::string(kTableFiles[t].name) + ": lookup of record " + std::to_string(n) +
               " delivered wrong bytes";
    return st;
  }
  if (mille < 145) return Write(kOmlData, model_->tables[kOmlData].count() + 1, 0);
  // An afile's next write; a new afile when fewer than a few are in flight.
  if (in_flight_.empty() || (in_flight_.size() < 4 && rng_.Percent(15))) return StartAfile();
  const size_t pick = rng_.Below(static_cast<uint32_t>(in_flight_.size()));
  Afile& a = log_->afiles[in_flight_[pick]];
  if (a.added < a.planned) return AddChunk(&a);
  // Erasing the index leaves `a` valid, since it refers to the log's entry.
  in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(pick));
  return FinishAfile(&a);
}

}  // namespace reliability
