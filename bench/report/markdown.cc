/*
 * Turns a ReportInput, the gathered results of our engines, the peers and the floors, into the
 * markdown text of the report. RenderMarkdown drives it: one string stream is handed from section
 * to section, so the order of those calls is the order of the page. The sections look results up
 * by backend and phase name and take a missing entry as normal, which ends up as a "-" cell, a
 * "not measured" or an omitted row. Ratios are computed with 0 standing for "unknown", and the
 * formatting helpers rely on that convention.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "report/report.h"

namespace drbench::report {

// Fixes the rows of the phase table and their order. Each entry gives the phase name used for
// lookup, the row's heading, its unit, and the floor phase to set beside it, or null for none. The
// unit is more than a label: exactly "ms" makes the row print median times, anything else prints a
// rate. The floor name may differ from the phase name, as recover is set against sort_keys.
const std::vector<PhaseInfo> kPhases = {
    {"add_chunkmap", "bulk add, chunk map (2 keys)", "records/s", "add_chunkmap"},
    {"add_chunkinfo", "bulk add, chunk info (1 key)", "records/s", nullptr},
    {"add_metadata", "bulk add, metadata (5 keys)", "records/s", "add_metadata"},
    {"add_oml", "bulk add, OML (1 key)", "records/s", nullptr},
    {"read_chunkmap", "exact read, chunk map key 1", "reads/s", "read_chunkmap"},
    {"read_metadata", "metadata read by afileId", "reads/s", "read_metadata"},
    {"restore_walk", "restore walk (an afile's 100 chunks, key 2)", "walks/s", "restore_walk"},
    {"walk_metadata", "full walk of metadata, key 1", "records/s", "walk_metadata"},
    {"rewrite_metadata", "metadata rewrite (catalogFlag)", "records/s", "rewrite_metadata"},
    {"lookup_name", "metadata lookup by name", "lookups/s", nullptr},
    {"job_lists", "afiles of a job, job lists", "queries/s", nullptr},
    {"close", "close", "ms", nullptr},
    {"reopen", "reopen after a clean close", "ms", nullptr},
    {"recover", "open after kill -9 while adding (index rebuild)", "ms", "sort_keys"},
    {"delete_afiles", "delete afiles of 100 chunks (metadata, chunk map, chunk info)", "afiles/s",
     nullptr},
    {"compact_after_delete", "compaction after deleting half the afiles", "ms", nullptr},
};

namespace {

// The pointer points into the set itself, so it holds as long as the set is alive and unchanged.
// Null covers both a backend that is absent and one that lacks this phase.
const Phase* Find(const ResultSet& set, const std::string& backend, const std::string& phase) {
  auto b = set.find(backend);
  if (b == set.end()) return nullptr;
  auto p = b->second.phases.find(phase);
  return p == b->second.phases.end() ? nullptr : &p->second;
}

// Rounds to a whole number and puts a comma wherever the count of digits still to come is a
// multiple of three. For 1234567 the commas follow the digits at index 0 (6 left) and 3 (3 left),
// giving 1,234,567. Expects a value that is not negative, since a minus sign would be counted as a
// digit.
std::string Group(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  std::string s = buf, out;
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    out += s[i];
    // The second condition stops a trailing comma after the last digit, where 0 digits are left
    // and 0 % 3 is also 0.
    if ((n - i - 1) % 3 == 0 && i + 1 < n) out += ',';
  }
  return out;
}

// With ms set the figure is the median time of the phase as a whole; otherwise it is the rate of
// operations, rounded and grouped.
std::string Figure(const Phase& p, bool ms) {
  char buf[64];
  if (ms) {
    std::snprintf(buf, sizeof buf, "%.2f ms", p.MedianSeconds() * 1e3);
    return buf;
  }
  return Group(p.OpsPerSecond());
}

// Speedup returns 0 when one side is missing, and a division by zero gives infinity or NaN; all of
// these become "-" here, so callers can pass a quotient without checking it first.
std::string Ratio(double r) {
  if (!std::isfinite(r) || r <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", r);
  return buf;
}

// Takes bytes, so callers holding a KiB figure multiply by 1024 first: 1536 KiB is passed as
// 1572864 and prints as 1.5.
std::string Mib(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / (1024.0 * 1024.0));
  return buf;
}

// For the recover phase: whether the backend kept every record that was
// acknowledged before the kill (its note reads "found/added ...").
bool KeptEverything(const Phase& p) {
  unsigned long long found = 0, added = 0;
  // Both numbers must parse and be equal. A note that is empty or in another form counts as
  // records lost, so that a backend without proof is not credited; text after the second number is
  // ignored.
  return std::sscanf(p.note.c_str(), "%llu/%llu", &found, &added) == 2 && found == added;
}

// The fastest peer in a phase, or null.  A peer that lost acknowledged
// records in the kill test does not count as the best at recovering.
const Phase* BestPeer(const ReportInput& in, const ResultSet& set, const std::string& phase,
                      std::string* who) {
  // Ranks by the median time of the whole phase, not by time per operation, so it presumes that
  // the peers ran the same amount of work. On a tie the earlier entry in in.peers stays. *who is
  // written only together with best, so it keeps the caller's value when null is returned.
  const Phase* best = nullptr;
  for (const auto& peer : in.peers) {
    const Phase* p = Find(set, peer, phase);
    if (p != nullptr && phase == "recover" && !KeptEverything(*p)) continue;
    if (p != nullptr && (best == nullptr || p->MedianSeconds() < best->MedianSeconds())) {
      best = p;
      *who = peer;
    }
  }
  return best;
}

// Speed of a over speed of b in the same phase (time b / time a, ops
// alike); >1 means a is faster.
double Speedup(const Phase* a, const Phase* b) {
  // 0 means "no ratio" to the callers: Ratio prints it as "-" and the targets take it as not
  // measured.
  if (a == nullptr || b == nullptr) return 0;
  // Time per operation, so phases with different operation counts can still be compared. If a
  // takes 2 s and b takes 3 s for 1,000,000 operations each, that is 2 us against 3 us, and the
  // result is 1.5.
  const double ta = a->MedianSeconds() / static_cast<double>(a->ops);
  const double tb = b->MedianSeconds() / static_cast<double>(b->ops);
  return ta > 0 ? tb / ta : 0;
}

// The header, the alignment row and the body rows each build their columns separately, in the same
// order: our engines, peers, floor, one ratio to the best peer per engine of ours, then the first
// engine's ratio to the floor. A column added to one must be added to all three.
void PhaseTable(const ReportInput& in, std::ostringstream& o) {
  std::vector<std::string> cols = in.ours;
  cols.insert(cols.end(), in.peers.begin(), in.peers.end());
  o << "| phase | unit |";
  for (const auto& c : cols) o << " " << c << " |";
  o << " floor |";
  for (const auto& u : in.ours) o << " " << u << " / best peer |";
  if (!in.ours.empty()) o << " " << in.ours[0] << " / floor |";
  o << "\n|---|---|";
  // Counts the right-aligned columns after phase and unit. With two engines of ours and three
  // peers that is 5 + 1 + 2 + 1 = 9; without an engine of ours the ratio columns drop out.
  for (size_t i = 0; i < cols.size() + 1 + in.ours.size() + (in.ours.empty() ? 0 : 1); ++i) {
    o << "---:|";
  }
  o << "\n";
  for (const PhaseInfo& ph : kPhases) {
    const bool ms = std::string(ph.unit) == "ms";
    bool any = false;
    for (const auto& c : cols) any = any || Find(in.runs, c, ph.name) != nullptr;
    // The floor is not among cols, so a phase that has just a floor figure gets no row.
    if (!any) continue;
    o << "| " << ph.what << " | " << ph.unit << " |";
    for (const auto& c : cols) {
      const Phase* p = Find(in.runs, c, ph.name);
      o << " " << (p ? Figure(*p, ms) : "-") << " |";
    }
    // Looked up under the floor's own phase name but printed in this row's unit, so recover shows
    // the time of sort_keys in ms.
    const Phase* floor = ph.floor ? Find(in.runs, "floor", ph.floor) : nullptr;
    o << " " << (floor ? Figure(*floor, ms) : "-") << " |";
    std::string who;
    const Phase* best = BestPeer(in, in.runs, ph.name, &who);
    for (const auto& u : in.ours) {
      o << " " << Ratio(Speedup(Find(in.runs, u, ph.name), best));
      // The peer's name is valid only when a best peer was found; without one the ratio is already
      // "-".
      if (best != nullptr) o << " (" << who << ")";
      o << " |";
    }
    if (!in.ours.empty()) {
      o << " " << Ratio(Speedup(Find(in.runs, in.ours[0], ph.name), floor)) << " |";
    }
    o << "\n";
  }
}

// A figure that is not known is reported as "not measured" whatever met says, so callers may pass
// false for it.
void Target(std::ostringstream& o, const std::string& what, const std::string& measured, bool known,
            bool met) {
  o << "| " << what << " | " << measured << " | "
    << (!known ? "not measured"
        : met  ? "met"
               : "**missed**")
    << " |\n";
}

// Judges the first engine in in.ours alone; a second one appears in the other tables but has no
// targets.
void Targets(const ReportInput& in, std::ostringstream& o) {
  if (in.ours.empty()) return;
  const std::string& u = in.ours[0];
  o << "\n## Targets (" << u << ", ratios to the best peer of the same run)\n\n";
  o << "| target | measured | |\n|---|---|---|\n";
  auto peer_ratio = [&](const char* phase, double need, const char* what) {
    std::string who;
    const Phase* best = BestPeer(in, in.runs, phase, &who);
    // A missing peer or a missing result of ours gives 0 here, which r > 0 below turns into "not
    // measured" instead of a miss.
    const double r = Speedup(Find(in.runs, u, phase), best);
    Target(o, what, Ratio(r) + (best ? " of " + who : ""), r > 0, r >= need);
  };
  auto floor_ratio = [&](const char* phase, double need, const char* what) {
    const double r = Speedup(Find(in.runs, u, phase), Find(in.runs, "floor", phase));
    Target(o, what, Ratio(r) + " of the floor", r > 0, r >= need);
  };
  peer_ratio("add_chunkmap", 1.5, "chunk map bulk add >= 1.5x best peer");
  peer_ratio("read_chunkmap", 1.0, "exact reads >= 1.0x best peer");
  // "Within 1.5x" is a limit on slowness, while the ratio is a speed, hence the inverse: against a
  // floor of 3,000,000 reads/s, 2,000,000 reads/s is just enough.
  floor_ratio("read_chunkmap", 1 / 1.5, "exact reads within 1.5x of the floor (>= 0.67x)");
  peer_ratio("restore_walk", 1.0, "restore walks >= 1.0x best peer");
  floor_ratio("restore_walk", 1 / 1.5, "restore walks within 1.5x of the floor (>= 0.67x)");
  peer_ratio("add_metadata", 1.0, "metadata add >= 1.0x best peer");
  peer_ratio("read_metadata", 1.0, "metadata read by id >= 1.0x best peer");
  peer_ratio("walk_metadata", 1.0, "metadata full walk >= 1.0x best peer");
  peer_ratio("rewrite_metadata", 1.0, "rewrites >= 1.0x best peer");
  // Without a reopen result the row is left out, unlike the ratio targets above, which stay in the
  // table as "not measured".
  if (const Phase* p = Find(in.runs, u, "reopen")) {
    const double ms = p->MedianSeconds() * 1e3;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", ms);
    Target(o, "reopen after a clean close < 5 ms", buf, true, ms < 5);
  }
  const Phase* rec = Find(in.runs, u, "recover");
  const Phase* sort = Find(in.runs, "floor", "sort_keys");
  if (rec != nullptr && sort != nullptr) {
    // Divides the whole times of the two events, not times per operation as Speedup does, and has
    // ours on top, so here a smaller number is better.
    const double x = rec->MedianSeconds() / sort->MedianSeconds();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f ms = %.2fx the sort", rec->MedianSeconds() * 1e3, x);
    Target(o, "recovery after a kill < 2x the sort floor", buf, true, x < 2);
  }
  // Peak RSS two ways: ru_maxrss, and the anonymous part sampled at phase
  // ends (mapped file pages are the kernel's cache, not the backend's).
  for (const char* key : {"peak_rss_kib", "sampled_anon_kib"}) {
    // 0 marks that no peer has given a figure yet. Medians of 0 are passed over below, since a
    // missing figure would otherwise win as the smallest.
    double best_rss = 0;
    std::string who;
    for (const auto& peer : in.peers) {
      auto b = in.runs.find(peer);
      if (b == in.runs.end()) continue;
      const double r = b->second.MedianMeta(key);
      if (r > 0 && (best_rss == 0 || r < best_rss)) {
        best_rss = r;
        who = peer;
      }
    }
    auto b = in.runs.find(u);
    if (b == in.runs.end() || best_rss <= 0) continue;
    const double r = b->second.MedianMeta(key);
    const bool anon = std::string(key) == "sampled_anon_kib";
    Target(o,
           anon ? "anonymous RSS at phase ends <= the best peer's" : "peak RSS <= the best peer's",
           Mib(r * 1024) + " MiB vs " + Mib(best_rss * 1024) + " MiB (" + who + ")", true,
           r <= best_rss);
  }
  // Growth from 10^6 to 10^7 records, from the scaling runs.
  auto at = [&](uint64_t size) -> const BackendResults* {
    auto s = in.scale.find(size);
    if (s == in.scale.end()) return nullptr;
    auto b = s->second.find(u);
    return b == s->second.end() ? nullptr : &b->second;
  };
  const BackendResults* m6 = at(1000000);
  const BackendResults* m7 = at(10000000);
  if (m6 != nullptr && m7 != nullptr) {
    // Larger run over smaller, so 1.0 means no growth: 130 MiB at 10^7 against 100 MiB at 10^6
    // gives 1.3, the limit.
    const double grow = m7->MedianMeta("peak_rss_kib") / m6->MedianMeta("peak_rss_kib");
    Target(o, "peak RSS flat from 10^6 to 10^7 (<= 1.3x)", Ratio(grow), true, grow <= 1.3);
    const double anon = m7->MedianMeta("sampled_anon_kib") / m6->MedianMeta("sampled_anon_kib");
    Target(o, "anonymous RSS flat from 10^6 to 10^7 (<= 1.3x)", Ratio(anon), true, anon <= 1.3);
    for (const char* phase : {"add_chunkmap", "read_chunkmap"}) {
      auto p6 = m6->phases.find(phase), p7 = m7->phases.find(phase);
      if (p6 == m6->phases.end() || p7 == m7->phases.end()) continue;
      // Rates go the other way from memory: the larger table's rate is on top, so a slowdown gives
      // a value below 1 and the limit is a minimum.
      const double r = p7->second.OpsPerSecond() / p6->second.OpsPerSecond();
      Target(o, std::string(phase) + " at 10^7 within 1.5x of 10^6 (>= 0.67x)", Ratio(r), true,
             r >= 1 / 1.5);
    }
  } else {
    Target(o, "scaling from 10^6 to 10^7", "-", false, false);
  }
  // The largest point, where `bench/run --scale-max 1e8` ran it.
  const BackendResults* m8 = at(100000000);
  // Does not depend on the 10^7 run. When the 10^8 point is absent no row is written, because that
  // size is optional.
  if (m6 != nullptr && m8 != nullptr) {
    for (const char* phase : {"add_chunkmap", "read_chunkmap"}) {
      auto p6 = m6->phases.find(phase), p8 = m8->phases.find(phase);
      if (p6 == m6->phases.end() || p8 == m8->phases.end()) continue;
      const double r = p8->second.OpsPerSecond() / p6->second.OpsPerSecond();
      Target(o, std::string(phase) + " at 10^8 within 3x of 10^6 (>= 0.33x)", Ratio(r), true,
             r >= 1 / 3.0);
    }
  }
}

void Backends(const ReportInput& in, std::ostringstream& o) {
  o << "\n## Backends: memory, disk, settings\n\n"
    << "Peak RSS is getrusage's ru_maxrss: it counts the pages of memory-mapped files a "
       "backend touched as well as its own memory. The two columns after it split the "
       "largest resident set sampled at the end of a phase into anonymous memory and "
       "file-backed pages (which the kernel can drop and read again).\n\n"
    << "| backend | runs | peak RSS (MiB) | anon at phase ends (MiB) | file-backed at phase ends "
       "(MiB) | on disk (MiB) | durability and cache |\n"
    << "|---|---:|---:|---:|---:|---:|---|\n";
  std::vector<std::string> all = in.ours;
  all.insert(all.end(), in.peers.begin(), in.peers.end());
  all.push_back("floor");
  // Backends without results in the main runs are skipped, so the floor, which is appended last
  // without a check, does no harm when it did not run.
  for (const auto& name : all) {
    auto b = in.runs.find(name);
    if (b == in.runs.end()) continue;
    const BackendResults& r = b->second;
    // The resident set figures are in KiB and are scaled to bytes for Mib; disk_bytes is in bytes
    // already and goes in as it is.
    o << "| " << name << " | " << r.runs() << " | " << Mib(r.MedianMeta("peak_rss_kib") * 1024)
      << " | " << Mib(r.MedianMeta("sampled_anon_kib") * 1024) << " | "
      << Mib(r.MedianMeta("sampled_file_kib") * 1024) << " | "
      << (name == "floor" ? "-" : Mib(r.MedianMeta("disk_bytes"))) << " | " << r.Meta("settings")
      << " |\n";
  }
  o << "\nNotes from the last run:\n\n";
  for (const auto& name : all) {
    auto b = in.runs.find(name);
    if (b == in.runs.end()) continue;
    for (const char* phase : {"reopen", "recover", "delete_afiles", "compact_after_delete"}) {
      auto p = b->second.phases.find(phase);
      if (p != b->second.phases.end() && !p->second.note.empty()) {
        o << "- " << name << ", " << phase << ": " << p->second.note << "\n";
      }
    }
    // A backend that failed can still have a row of figures above, so its error is listed here to
    // qualify them.
    if (!b->second.Meta("error").empty()) {
      o << "- " << name << ": **failed**: " << b->second.Meta("error") << "\n";
    }
  }
}

void FloorTable(const ReportInput& in, std::ostringstream& o) {
  auto f = in.runs.find("floor");
  if (f == in.runs.end()) return;
  o << "\n## Floors\n\n| floor | figure | how |\n|---|---:|---|\n";
  for (const auto& [name, p] : f->second.phases) {
    // These two are single events, for which a time says more than a rate; the other floors are
    // printed as operations per second.
    const bool single = name == "sort_keys" || name == "memcpy_chunkmap";
    char buf[64];
    if (single) {
      std::snprintf(buf, sizeof buf, "%.3f ms", p.MedianSeconds() * 1e3);
    } else {
      std::snprintf(buf, sizeof buf, "%s /s", Group(p.OpsPerSecond()).c_str());
    }
    o << "| " << name << " | " << buf << " | " << p.note << " |\n";
  }
}

// The scaling tables of one add order: a table per figure, a row per size.
void ScaleTables(const ReportInput& in, const std::map<uint64_t, ResultSet>& scale,
                 std::ostringstream& o) {
  std::vector<std::string> all = in.ours;
  all.insert(all.end(), in.peers.begin(), in.peers.end());
  all.push_back("floor");
  // Selects how a row's key is read: kRate and kMs look up a phase and print its rate or its
  // median time, kMeta looks up a backend's meta value and prints it in MiB.
  enum class Kind { kRate, kMs, kMeta };
  struct Row {
    const char* title;
    Kind kind;
    const char* key;  // the phase, or the meta key
    // Used by kMeta rows alone: 1024 for values kept in KiB, 1 for bytes. The phase rows leave it
    // at 0.
    double scale;     // of a meta value, to bytes
  };
  const Row rows[] = {
      {"add_chunkmap", Kind::kRate, "add_chunkmap", 0},
      {"read_chunkmap", Kind::kRate, "read_chunkmap", 0},
      {"restore_walk", Kind::kRate, "restore_walk", 0},
      {"close (ms)", Kind::kMs, "close", 0},
      {"reopen (ms)", Kind::kMs, "reopen", 0},
      {"recover (ms)", Kind::kMs, "recover", 0},
      {"peak RSS (MiB)", Kind::kMeta, "peak_rss_kib", 1024},
      {"anon RSS at phase ends (MiB)", Kind::kMeta, "sampled_anon_kib", 1024},
      {"on disk (MiB)", Kind::kMeta, "disk_bytes", 1},
  };
  for (const Row& row : rows) {
    o << "| " << row.title << " |";
    for (const auto& name : all) o << " " << name << " |";
    o << "\n|---:|";
    for (size_t i = 0; i < all.size(); ++i) o << "---:|";
    o << "\n";
    // The map is ordered by its numeric key, so the rows run from the smallest table to the
    // largest.
    for (const auto& [size, set] : scale) {
      o << "| " << Group(static_cast<double>(size)) << " |";
      for (const auto& name : all) {
        auto b = set.find(name);
        std::string cell = "-";
        if (b != set.end()) {
          if (row.kind == Kind::kMeta) {
            const double v = b->second.MedianMeta(row.key);
            // A value of 0 is taken as not recorded and leaves the "-". The floor's disk use is
            // left out here as it is in the backends table.
            if (v > 0 && !(name == "floor" && std::string(row.key) == "disk_bytes"))
              cell = Mib(v * row.scale);
          } else if (auto p = b->second.phases.find(row.key); p != b->second.phases.end()) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.1f", p->second.MedianSeconds() * 1e3);
            cell = row.kind == Kind::kMs ? std::string(buf) : Group(p->second.OpsPerSecond());
          }
        }
        o << " " << cell << " |";
      }
      o << "\n";
    }
    // The blank line ends the markdown table; without it the next table's header would be read as
    // another row of this one.
    o << "\n";
  }
  // Failures are gathered after the last table, as a list line between rows would break a table
  // apart. They explain cells that stayed "-".
  for (const auto& [size, set] : scale) {
    for (const auto& name : all) {
      auto b = set.find(name);
      if (b != set.end() && !b->second.Meta("error").empty())
        o << "- " << Group(static_cast<double>(size)) << " records, " << name
          << ": **did not finish**: " << b->second.Meta("error") << "\n";
    }
  }
}

// The two add orders get sections of their own, each present only if it has runs. The plot is
// linked from the first section alone.
void Scaling(const ReportInput& in, std::ostringstream& o) {
  if (!in.scale.empty()) {
    o << "\n## Scaling with the chunk map table (one run per size)\n\n"
      << "The default run has the sizes 10^4 to 10^7; larger ones run only with `bench/run "
         "--scale-max` (10^8: `--scale-max 1e8`), where a backend other than ours and LMDB is "
         "stopped after 20 minutes. Close, reopen and recover are in ms; recover is the open "
         "after a child adding min(size/10, 10,000) records was killed.\n\n";
    if (!in.plot_file.empty()) o << "![throughput against table size](" << in.plot_file << ")\n\n";
    ScaleTables(in, in.scale, o);
  }
  if (!in.scale_spread.empty()) {
    o << "\n## Scaling with the spread load (one run per size)\n\n"
      << "The same phases with the chunk map records added interleaved across every afile (up "
         "to 10^6 at once: chunk 1 of each, then chunk 2 of each, ...) instead of 16 at a time, "
         "so that successive adds land all over the key space (`bench/run --scale-load "
         "spread`, `drbench --load spread`).\n\n";
    ScaleTables(in, in.scale_spread, o);
  }
}

}  // namespace

std::string RenderMarkdown(const ReportInput& in) {
  std::ostringstream o;
  o << "# Benchmarks: our catalogue engine against peer engines\n\n";
  // With season runs and no main runs, the workload text and the tables would have nothing to
  // show, so the page is cut down to the season.
  if (in.runs.empty() && !in.season.empty()) {
    o << "The season alone ran: no main or scaling runs.\n";
    RenderSeason(in, o);
    return o.str();
  }
  // The workload line describes the run as a whole, so it is taken from the first backend that
  // recorded its sizes. The "?" stays if none did.
  std::string size = "?", meta = "?", seed = "?";
  for (const auto& [name, r] : in.runs) {
    if (!r.Meta("chunk_map_records").empty()) {
      size = r.Meta("chunk_map_records");
      meta = r.Meta("metadata_records");
      seed = r.Meta("seed");
      break;
    }
  }
  o << "Produced by `" << in.command << "`. Workload: " << size << " chunk map records, " << meta
    << " metadata records of 19,280 bytes, a chunk info record per chunk, 4,000 OML records; "
    << "seed " << seed << ". Each backend runs in a process of its own; every figure is the "
    << "median of its runs. Throughput is operations per second (higher is better); "
    << "close, reopen and recover are the time of the one event. A ratio is our speed over "
    << "the other's (above 1: ours is faster). No backend fsyncs per operation. In the "
    << "recover phase a peer that lost acknowledged records is not taken as the best.\n\n";
  if (in.ours.empty()) o << "Our engine did not build in this run: peers and floors only.\n\n";
  PhaseTable(in, o);
  Targets(in, o);
  Backends(in, o);
  FloorTable(in, o);
  Scaling(in, o);
  RenderSeason(in, o);
  return o.str();
}

}  // namespace drbench::report
