/*
 * Generates a random but seed-driven mix of catalogue operations and checks each result against an
 * in-memory model. A step is drawn first, from the model's current counts and versions, and then
 * performed, so the model must not change between the two calls. Expected bytes are never stored:
 * they are rebuilt from a record's number and version, which makes the version list the whole
 * truth about a table. The walks draw from the same generator as the choice of steps, so a seed
 * repeats a run only if the same calls are made in the same order.
 */
#include "reliability/catalog_workload.h"

#include <algorithm>
#include <utility>

namespace reliability {

Workload::Workload(const Catalog& catalog, CatalogModel* model, char* base, uint64_t seed,
                   WorkloadOptions options, Writer writer)
    : catalog_(catalog),
      model_(model),
      base_(base),
      rng_(seed),
      options_(options),
      writer_(std::move(writer)) {
  // One buffer serves reads from every table, so it takes the longest record length; a shorter one
  // would let an engine read run past its end.
  uint16_t longest = 0;
  for (auto& s : model_->shapes) longest = std::max(longest, s.record_length);
  buf_.assign(longest, '\0');
}

// Weighted draw: r falls through the weights, losing each one it passes. With the default weights
// 40, 25, 10, 25 and r = 70, it drops to 30, then to 5, which is below 10, so table 2 is picked.
int Workload::PickTable() {
  uint32_t total = 0;
  for (uint32_t w : options_.table_weights) total += w;
  uint32_t r = rng_.Below(total);
  for (int t = 0; t < kTables; ++t) {
    if (r < options_.table_weights[t]) return t;
    r -= options_.table_weights[t];
  }
  return 0;
}

Step Workload::Choose() {
  Step s;
  s.table = static_cast<uint8_t>(PickTable());
  const TableModel& m = model_->tables[s.table];
  const uint32_t mille = rng_.Below(1000);
  // The three limits are running sums that cut 0..999 into bands. By default 0..4 syncs, 5..7
  // reopens, 8 compacts, and the other 991 values go on to the record steps.
  const uint32_t sync_end = options_.sync_per_mille;
  const uint32_t reopen_end = sync_end + options_.reopen_per_mille;
  const uint32_t compact_end = reopen_end + options_.compact_per_mille;
  if (mille < sync_end) {
    s.kind = StepKind::kSync;
    return s;
  }
  if (mille < reopen_end) {
    s.kind = StepKind::kReopen;
    return s;
  }
  if (mille < compact_end) {
    s.kind = StepKind::kCompact;
    return s;
  }
  const uint32_t r = rng_.Below(100);
  const uint32_t live = m.live_count();
  // A table without live records must add, since every later choice needs one to work on. The cap
  // is held against count(), which includes deleted numbers, because a number is never reused.
  if (live == 0 || (r < 45 && m.count() < options_.caps[s.table])) {
    if (m.count() >= options_.caps[s.table]) {
      s.kind = StepKind::kSync;  // all deleted and no room left: nothing to do
      return s;
    }
    s.kind = StepKind::kAdd;
    s.number = m.count() + 1;
    s.version = 0;
    return s;
  }
  // Rewrites and reads favour the newest records now and then, so that
  // records still in the unsynced tail are rewritten too.  A deleted
  // number gives way to the next live one.
  s.number = rng_.Percent(30) ? m.count() - rng_.Below(std::min<uint32_t>(m.count(), 8))
                              : 1 + rng_.Below(m.count());
  while (!m.live(s.number)) s.number = s.number % m.count() + 1;
  // By default 45..48 deletes. A table at its cap also arrives here with r below 45, and those
  // draws become rewrites through the next test.
  if (r >= 45 && r < 45 + options_.delete_percent) {
    s.kind = StepKind::kDelete;
    s.version = kDeleted;
  } else if (r < 75) {
    s.kind = StepKind::kRewrite;
    s.version = m.versions[s.number - 1] + 1;
  } else if (r < 78) {
    s.kind = StepKind::kDuplicateAdd;
  } else if (r < 88) {
    s.kind = StepKind::kLookup;
  } else if (r < 95) {
    s.kind = StepKind::kWalk;
  } else {
    s.kind = StepKind::kSetWalk;
  }
  return s;
}

bool Workload::Expect(int t, const std::string& got, uint32_t number, std::string* wrong,
                      const char* what) {
  const TableShape& shape = model_->shapes[t];
  std::string want = MakeImage(shape, number, model_->tables[t].versions[number - 1]);
  // Only the image's length is compared, because the shared buffer may be longer than this table's
  // records and hold older bytes after them.
  if (got.compare(0, want.size(), want) == 0) return true;
  *wrong = std::string(kTableFiles[t].name) + ": " + what + " of record " + std::to_string(number) +
           " delivered wrong bytes";
  return false;
}

int16_t Workload::Run(const Step& s, std::string* wrong) {
  const int t = s.table;
  const TableShape& shape = model_->shapes[t];
  TableModel& m = model_->tables[t];
  const int16_t tn = catalog_.number(t);
  // Key files are numbered straight after their data file: key k of the table is tn + 1 + k, and
  // key 0 finds a record by its number.
  const auto key1 = static_cast<int16_t>(tn + 1);
  auto* p = reinterpret_cast<uint8_t*>(buf_.data());
  switch (s.kind) {
    case StepKind::kAdd: {
      std::string img = MakeImage(shape, s.number, 0);
      const int16_t st =
          writer_.add ? static_cast<int16_t>(writer_.add(t, img.data())) : ADDREC(tn, img.data());
      if (st == ISAM_OK) m.versions.push_back(0);
      return st;
    }
    case StepKind::kRewrite: {
      std::string old = MakeImage(shape, s.number, m.versions[s.number - 1]);
      std::string key = KeyValue(shape, 0, old, s.number);
      // The read does two jobs: it checks the stored version and makes the record current, which
      // RWTREC relies on since it is given no key.
      int16_t st = EQLREC(key1, key.data(), p);
      if (st != ISAM_OK) return st;
      // A mismatch stops before the write and leaves the model as it was; the caller learns of it
      // from *wrong, not from the status.
      if (!Expect(t, buf_, s.number, wrong, "read before rewrite")) return ISAM_OK;
      std::string img = MakeImage(shape, s.number, s.version);
      st = writer_.rewrite ? static_cast<int16_t>(writer_.rewrite(t, img.data()))
                           : RWTREC(tn, img.data());
      if (st == ISAM_OK) m.versions[s.number - 1] = s.version;
      return st;
    }
    case StepKind::kDuplicateAdd: {
      // The image of a stored record with another tag: every unique key
      // repeats, so the engine must refuse it and change nothing.
      std::string img = MakeImage(shape, s.number, m.versions[s.number - 1]);
      img[shape.tag_offset + 7] = static_cast<char>(img[shape.tag_offset + 7] ^ 0x80);
      const int16_t st =
          writer_.add ? static_cast<int16_t>(writer_.add(t, img.data())) : ADDREC(tn, img.data());
      // Refusal is the expected result, so it is turned into success; any other failure goes back
      // unchanged.
      if (st == ISAM_DUPLICATE_KEY) return ISAM_OK;
      if (st == ISAM_OK) *wrong = std::string(kTableFiles[t].name) + ": duplicate add accepted";
      return st;
    }
    case StepKind::kLookup: {
      std::string key =
          KeyValue(shape, 0, MakeImage(shape, s.number, m.versions[s.number - 1]), s.number);
      int16_t st = EQLREC(key1, key.data(), p);
      if (st == ISAM_OK) Expect(t, buf_, s.number, wrong, "lookup");
      return st;
    }
    case StepKind::kWalk:
      return Walk(s, wrong);
    case StepKind::kSetWalk:
      return SetWalk(s, wrong);
    case StepKind::kSync:
      return isam_sync(tn);
    case StepKind::kReopen: {
      int16_t st = catalog_.CloseOne(t);
      if (st != ISAM_OK) return st;
      return catalog_.OpenOne(t, base_);
    }
    case StepKind::kCompact:
      return isam_compact(tn);
    case StepKind::kDelete: {
      std::string key =
          KeyValue(shape, 0, MakeImage(shape, s.number, m.versions[s.number - 1]), s.number);
      int16_t st = EQLREC(key1, key.data(), p);
      if (st != ISAM_OK) return st;
      if (!Expect(t, buf_, s.number, wrong, "read before delete")) return ISAM_OK;
      // DELREC acts on the current record, so no other read of this table may come between it and
      // the EQLREC above.
      st = DELREC(tn);
      // The entry is marked, not erased, so that later records keep their place at number - 1.
      if (st == ISAM_OK) m.versions[s.number - 1] = kDeleted;
      return st;
    }
  }
  return ISAM_OK;
}

// Reads up to 16 records along a randomly chosen key, from its first entry or from the key value
// of the step's record.
int16_t Workload::Walk(const Step& s, std::string* wrong) {
  const int t = s.table;
  const TableShape& shape = model_->shapes[t];
  const size_t k = rng_.Below(static_cast<uint32_t>(shape.keys.size()));
  const auto kn = static_cast<int16_t>(catalog_.number(t) + 1 + static_cast<int16_t>(k));
  auto* p = reinterpret_cast<uint8_t*>(buf_.data());
  std::string start = KeyValue(
      shape, k, MakeImage(shape, s.number, model_->tables[t].versions[s.number - 1]), s.number);
  int16_t st = rng_.Percent(50) ? FRSREC(kn, p) : GTEREC(kn, start.data(), p);
  std::string last;
  for (int i = 0; st == ISAM_OK && i < 16; ++i) {
    uint32_t number, version;
    // The range test comes before the version test because the number from the record is used as
    // an index.
    if (!ParseImage(shape, p, &number, &version) || number > model_->tables[t].count() ||
        version != model_->tables[t].versions[number - 1]) {
      *wrong = std::string(kTableFiles[t].name) + ": walk delivered a wrong record";
      return ISAM_OK;
    }
    std::string kv = KeyValue(shape, k, buf_.substr(0, shape.record_length), number);
    // Key values must rise strictly, so a record delivered twice in a row fails too.
    if (i > 0 && !(last < kv)) {
      *wrong = std::string(kTableFiles[t].name) + ": walk out of order";
      return ISAM_OK;
    }
    last = kv;
    st = NXTREC(kn, p);
  }
  // Running off the end of the key is a normal finish for a short walk.
  return st == ISAM_NO_RECORD ? static_cast<int16_t>(ISAM_OK) : st;
}

int16_t Workload::SetWalk(const Step& s, std::string* wrong) {
  const int t = s.table;
  const TableShape& shape = model_->shapes[t];
  std::vector<size_t> dups;
  for (size_t k = 0; k < shape.keys.size(); ++k)
    if (shape.keys[k].duplicates) dups.push_back(k);
  // A table whose keys are all unique has no sets to walk, and the step counts as done.
  if (dups.empty()) return ISAM_OK;
  const size_t k = dups[rng_.Below(static_cast<uint32_t>(dups.size()))];
  const KeyShape& ks = shape.keys[k];
  const auto kn = static_cast<int16_t>(catalog_.number(t) + 1 + static_cast<int16_t>(k));
  std::string image = MakeImage(shape, s.number, model_->tables[t].versions[s.number - 1]);
  std::string key = image.substr(ks.offset, ks.length) + std::string(4, '\0');
  auto* p = reinterpret_cast<uint8_t*>(buf_.data());
  uint32_t previous = 0;
  bool found_self = false;
  // Only the first ks.length bytes select the set; the four zero bytes added to the key lie beyond
  // that length.
  int16_t st = FRSSET(kn, key.data(), p, static_cast<int16_t>(ks.length));
  for (; st == ISAM_OK; st = NXTSET(kn, p)) {
    uint32_t number, version;
    // Records sharing a key value must come in rising number order. As previous starts at 0, this
    // also rejects number 0 before it can index versions[number - 1].
    if (!ParseImage(shape, p, &number, &version) || number <= previous ||
        number > model_->tables[t].count() || version != model_->tables[t].versions[number - 1] ||
        buf_.compare(ks.offset, ks.length, key, 0, ks.length) != 0) {
      *wrong = std::string(kTableFiles[t].name) + ": set walk delivered a wrong record";
      return ISAM_OK;
    }
    found_self = found_self || number == s.number;
    previous = number;
  }
  // The step's record is live and its own key value chose the set, so a walk that reaches the end
  // without it has lost a record. After an error status the walk is incomplete and proves nothing.
  if (st == ISAM_NO_RECORD && !found_self)
    *wrong =
        std::string(kTableFiles[t].name) + ": set walk missed record " + std::to_string(s.number);
  return st == ISAM_NO_RECORD ? static_cast<int16_t>(ISAM_OK) : st;
}

}  // namespace reliability
