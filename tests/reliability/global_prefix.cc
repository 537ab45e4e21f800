/*
 * Works out, from the ordered log of writes and the records read back, whether the recovered
 * tables fit together. JudgeCut first splits the log into one list of positions per table, and
 * OwnPrefix turns each list into a count of kept writes. The global prefix and the time bound are
 * both derived from those counts, so they are skipped as soon as one table has none. The afile
 * check reads the recovered records directly and runs either way.
 */
#include "reliability/global_prefix.h"

#include <algorithm>
#include <map>

namespace reliability {
namespace {

// The text counts writes from 1 while `i` counts from 0, so log index 4 reads "write 5". `i` must
// be below the size of the log.
std::string Describe(const HostLog& log, size_t i) {
  const HostOp& op = log.ops[i];
  std::string s = "write " + std::to_string(i + 1) + " (" + kTableFiles[op.table].name +
                  " record " + std::to_string(op.number) +
                  (op.version == 0 ? " added" : " version " + std::to_string(op.version));
  if (op.acknowledged) {
    s += ", acknowledged at " + std::to_string(op.ack_micros) + " us";
  } else {
    s += ", in flight";
  }
  return s + ")";
}

// The number of the table's own writes whose state is `got`, or -1.
long OwnPrefix(const HostLog& log, const std::vector<size_t>& mine, const TableState& got) {
  std::map<uint32_t, uint32_t> s;
  // A record present on one side only counts as a difference, as does one with unequal versions.
  auto differs = [&](uint32_t n) {
    auto a = s.find(n);
    auto b = got.find(n);
    if (a == s.end() || b == got.end()) return (a == s.end()) != (b == got.end());
    return a->second != b->second;
  };
  // Replay starts from an empty table, so at first every found record is a mismatch. Each write
  // touches one record, so comparing that record before and after keeps the count exact without
  // rescanning the maps. With record 1 found at version 1, the add leaves the count at 1, the
  // rewrite brings it to 0, and the result is 2.
  size_t mismatches = got.size();
  for (size_t j = 0;; ++j) {
    if (mismatches == 0) return static_cast<long>(j);
    if (j == mine.size()) return -1;
    const HostOp& op = log.ops[mine[j]];
    const bool before = differs(op.number);
    s[op.number] = op.version;
    const bool after = differs(op.number);
    mismatches = mismatches + (after ? 1 : 0) - (before ? 1 : 0);
  }
}

}  // namespace

PrefixVerdict JudgeCut(const HostLog& log, const std::array<TableState, kTables>& got,
                       uint64_t cut_micros, uint64_t bound_micros) {
  PrefixVerdict v;
  const size_t total = log.ops.size();
  std::array<std::vector<size_t>, kTables> mine;  // each table's writes, by position
  for (size_t i = 0; i < total; ++i) mine[log.ops[i].table].push_back(i);

  // 1: each table on its own.
  std::array<long, kTables> kept{};
  bool each = true;
  for (int t = 0; t < kTables; ++t) {
    kept[t] = OwnPrefix(log, mine[t], got[t]);
    if (kept[t] < 0) {
      each = false;
      v.findings.push_back(std::string(kTableFiles[t].name) + " holds " +
                           std::to_string(got[t].size()) +
                           " records that are no prefix of its own writes");
    }
  }

  // 2: one global prefix.  Table t allows every p with
  //   (position of its last kept write) < p <= (position of its first lost write).
  if (each) {
    size_t lo = 0, hi = total;
    int lo_table = 0, hi_table = 0;
    for (int t = 0; t < kTables; ++t) {
      const auto j = static_cast<size_t>(kept[t]);
      const size_t t_lo = j == 0 ? 0 : mine[t][j - 1] + 1;
      const size_t t_hi = j == mine[t].size() ? total : mine[t][j];
      if (t_lo > lo) lo = t_lo, lo_table = t;
      if (t_hi < hi) hi = t_hi, hi_table = t;
    }
    if (lo <= hi) {
      v.consistent = true;
      // Here `lo` equals `hi`: the write at `lo` is either kept, which would push `lo` past it, or
      // lost, which pulls `hi` down to it.
      v.prefix = lo;
      v.dropped = total - lo;
    } else {
      // With chunkinfo's last kept write at index 4 and chunkmap's first lost one at 2, `lo` is 5
      // and `hi` is 2, so indexes 4 and 2 are named.
      v.findings.push_back(std::string("no single prefix: ") + kTableFiles[lo_table].name +
                           " kept " + Describe(log, lo - 1) + " but " + kTableFiles[hi_table].name +
                           " lost the earlier " + Describe(log, hi));
    }
  }

  // 3: the time bound, table by table (the same as i < p when 2 holds).
  if (each) {
    std::array<size_t, kTables> seen{};
    for (size_t i = 0; i < total; ++i) {
      const HostOp& op = log.ops[i];
      // Must advance for every write, even those skipped below, because `k` is the write's place
      // among its own table's writes.
      const size_t k = seen[op.table]++;
      // Adding the bound to the acknowledgement avoids the unsigned wrap that subtracting it from
      // an early cut would cause.
      if (!op.acknowledged || op.ack_micros + bound_micros >= cut_micros) continue;
      if (k < static_cast<size_t>(kept[op.table])) continue;
      if (v.bound_lost++ == 0)
        v.findings.push_back("lost " + Describe(log, i) + ", " +
                             std::to_string(cut_micros - op.ack_micros) + " us before the cut at " +
                             std::to_string(cut_micros) + " us");
    }
    if (v.bound_lost > 1)
      v.findings.push_back(std::to_string(v.bound_lost) +
                           " writes lost that were acknowledged more than " +
                           std::to_string(bound_micros) + " us before the cut");
  }

  // 4: complete afiles have their chunks.
  for (const Afile& a : log.afiles) {
    if (a.flag_op == kNoOp) continue;
    auto m = got[kMetaData].find(a.meta);
    if (m == got[kMetaData].end() || m->second < kFlagged) continue;
    for (const Afile::Chunk& c : a.chunks) {
      if (c.op >= a.flag_op || got[c.table].count(c.number) != 0) continue;
      if (v.broken_afiles++ == 0)
        v.findings.push_back("the afile of metadata record " + std::to_string(a.meta) +
                             " is complete but " + kTableFiles[c.table].name + " record " +
                             std::to_string(c.number) + " (" + Describe(log, c.op) +
                             ") added before its flag is gone");
      // One missing chunk settles the afile, so the figure counts afiles and not chunks.
      break;
    }
  }
  return v;
}

}  // namespace reliability
