// The season's part of the report: its section of latest.md and its plot,
// from the day lines of the season runs (driver/season.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "report/report.h"

namespace drbench::report {
namespace {

using Day = std::map<std::string, double>;

// A missing figure reads as 0, the same as a figure recorded as 0. Where the difference matters,
// the caller must ask the map itself, as SeasonFiguresOf does for reopen_seconds.
double Get(const Day& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? 0 : it->second;
}
// The pointer leads into r.days, so it is good only while r lives. Null means the backend has no
// line for that day.
const Day* DayOf(const BackendResults& r, uint64_t day) {
  auto it = r.days.find(day);
  return it == r.days.end() ? nullptr : &it->second;
}
// ops / seconds of a day's figures, 0 when either is missing.
double Rate(const Day* d, const char* ops, const char* seconds) {
  if (d == nullptr) return 0;
  const double s = Get(*d, seconds);
  return s > 0 ? Get(*d, ops) / s : 0;
}

// Fixed formats of the section's figures.
enum class As { kTimes, kSeconds, kMs, kLost, kOne, kTwo, kWhole };
// Fixes the decimals and the unit for each kind of figure, so a column reads evenly: 1.234 as
// kTimes gives "1.23x", as kOne "1.2".
std::string Fmt(As as, double v) {
  char buf[64];
  switch (as) {
    case As::kTimes:
      std::snprintf(buf, sizeof buf, "%.2fx", v);
      break;
    case As::kSeconds:
      std::snprintf(buf, sizeof buf, "%.2f s", v);
      break;
    case As::kMs:
      std::snprintf(buf, sizeof buf, "%.1f ms", v);
      break;
    case As::kLost:
      std::snprintf(buf, sizeof buf, "%.0f lost", v);
      break;
    case As::kOne:
      std::snprintf(buf, sizeof buf, "%.1f", v);
      break;
    case As::kTwo:
      std::snprintf(buf, sizeof buf, "%.2f", v);
      break;
    case As::kWhole:
      std::snprintf(buf, sizeof buf, "%.0f", v);
      break;
  }
  return buf;
}
// Takes KiB, the unit of the anon figures: 2560 gives "2.5 MiB". Callers holding bytes must divide
// by 1024 first.
std::string MiB(double kib) { return Fmt(As::kOne, kib / 1024) + " MiB"; }

// "measured" and whether it meets the target; "-" when not measured.
std::string Cell(double v, bool known, bool met, const std::string& text) {
  // An unknown, infinite or NaN value gets no verdict at all, so a missing figure is not counted
  // as met or missed.
  if (!known || !std::isfinite(v)) return "-";
  return text + (met ? " met" : " **missed**");
}

}  // namespace

// Reduces one backend in a single pass over its days, then compares speeds at the two ends of the
// season. Figures that are missing stay 0, and RenderSeason relies on that to print "-" for the
// ratios.
SeasonFigures SeasonFiguresOf(const BackendResults& r) {
  SeasonFigures f;
  const auto retention = static_cast<uint64_t>(r.MedianMeta("season_retention"));
  // The map is ordered by day, so its last key is the latest day recorded.
  f.last_day = r.days.empty() ? 0 : r.days.rbegin()->first;
  f.days = static_cast<uint64_t>(r.MedianMeta("season_days"));
  // With a retention of 30, days 1 to 30 fill the catalogue and day 31 is the first to delete a
  // job.
  f.first_delete_day = retention + 1;
  // If the season stopped before this day, the base stays 0 and so does memory_growth.
  if (const Day* d = DayOf(r, retention)) f.anon_base_kib = Get(*d, "anon_kib");
  for (const auto& [day, d] : r.days) {
    // The retention day itself counts, so once there is a base the growth is at least 1.
    if (day >= retention) f.anon_max_kib = std::max(f.anon_max_kib, Get(d, "anon_kib"));
    const double raw = Get(d, "raw_live_bytes");
    // The strict comparison keeps the earliest day when two share the largest ratio, and raw > 0
    // guards the division.
    if (raw > 0 && Get(d, "disk_bytes") / raw > f.disk_over_raw) {
      f.disk_over_raw = Get(d, "disk_bytes") / raw;
      f.disk_over_raw_day = day;
    }
    f.compact_max_seconds = std::max(f.compact_max_seconds, Get(d, "compact_seconds"));
    // These four are taken together from one day, so the backup is compared with the compaction
    // and the copy of that same day. If several days have a backup, the last one stands.
    if (Get(d, "backup_bytes") > 0) {
      f.backup_seconds = Get(d, "backup_seconds");
      f.backup_bytes = Get(d, "backup_bytes");
      f.copy_seconds = Get(d, "copy_seconds");
      f.compacted_bytes = Get(d, "disk_after_compact");
    }
    // Tests for the key, not its value, so days without a kill leave the figures alone.
    if (d.count("reopen_seconds")) {
      f.kill_reopen_seconds = Get(d, "reopen_seconds");
      f.kill_lost_afiles = Get(d, "kill_lost_afiles");
    }
  }
  if (f.anon_base_kib > 0) f.memory_growth = f.anon_max_kib / f.anon_base_kib;
  const double before = r.MedianMeta("anon_before_open_kib");
  const double closed = r.MedianMeta("season_anon_closed_kib");
  // Clamped at 0, as a process may hold less after the close than before the open.
  if (closed > 0) f.anon_kept_after_close_kib = std::max(0.0, closed - before);
  // Speeds of the last days over the first days with deletes, each the
  // median of up to three days (one day's figure moves with the machine's
  // load); none for a season that stopped early.
  const uint64_t first = f.first_delete_day;
  // Halving the span keeps the two windows from overlapping. With first = 31 and last_day = 100
  // the span is 70 and the window 3: days 31-33 against 98-100. With last_day = 34 the span is 4
  // and the window 2: days 31-32 against 33-34. A span of 1 gives window 0, and no ratios.
  const uint64_t span = f.last_day >= first ? f.last_day - first + 1 : 0;
  f.window = std::min<uint64_t>(3, span / 2);
  auto median_rate = [&](uint64_t from, const char* ops, const char* seconds) {
    std::vector<double> rates;
    for (uint64_t d = from; d < from + f.window; ++d) {
      const double v = Rate(DayOf(r, d), ops, seconds);
      // A day without a usable rate is left out, not counted as 0, which would drag the median
      // down. If no day is left, Median gives 0 and the ratio becomes 0 too.
      if (v > 0) rates.push_back(v);
    }
    return Median(rates);
  };
  auto ratio = [&](const char* ops, const char* seconds) {
    // A season that ended before its planned last day gets no speed ratios, because its last days
    // are not those the target is about.
    if (f.window == 0 || f.last_day != f.days) return 0.0;
    const double a = median_rate(first, ops, seconds);
    const double b = median_rate(f.last_day - f.window + 1, ops, seconds);
    // Late speed over early speed, so below 1 means slower: 900 walks/s at the end against 1000 at
    // the start gives 0.9.
    return a > 0 && b > 0 ? b / a : 0;
  };
  f.walks = ratio("walks", "walk_seconds");
  f.lookups = ratio("lookups", "lookup_seconds");
  f.adds = ratio("add_afiles", "add_seconds");
  f.deletes = ratio("delete_afiles", "delete_seconds");
  return f;
}

// Appends to o and leaves it untouched when no listed backend has a season. Columns run in the
// order of ours, then peers, and the tables below keep that order, so headers and cells line up.
void RenderSeason(const ReportInput& in, std::ostringstream& o) {
  std::vector<std::string> all = in.ours;
  all.insert(all.end(), in.peers.begin(), in.peers.end());
  std::vector<std::pair<std::string, SeasonFigures>> cols;
  for (const auto& name : all) {
    auto b = in.season.find(name);
    if (b != in.season.end()) cols.emplace_back(name, SeasonFiguresOf(b->second));
  }
  if (cols.empty()) return;
  // The settings quoted in the text, and the days picked for the second table, come from the first
  // column's backend; they describe the others only if those ran with the same settings.
  const BackendResults& any = in.season.at(cols[0].first);
  const auto days = static_cast<uint64_t>(any.MedianMeta("season_days"));
  const auto retention = static_cast<uint64_t>(any.MedianMeta("season_retention"));
  o << "\n## Season\n\n"
    << "Produced by `" << in.command << "`. " << days << " days, one job a day of "
    << any.Meta("season_afiles_per_day") << " afiles of 20-200 chunks (about half of each "
    << "afile's chunks carried on from the day before, names repeated every day), a retention "
    << "of " << retention << " jobs (the oldest job's afiles deleted, then the chunk info no afile "
    << "names: ours by the library's PruneChunkInfo, the peers record by record), compaction "
    << "every " << any.Meta("season_compact_every") << " days (ours closed, as drcat compact; the "
    << "peers their own way), a backup on day " << any.Meta("season_backup_day") << " just "
    << "before that day's compaction (ours BackupTo, SQLite its backup API, LMDB mdb_env_copy; "
    << "Berkeley DB none here), and on day " << any.Meta("season_kill_day")
    << " the catalogue closed, a child process adding the day killed with SIGKILL, then "
       "reopened. Memory is the process's anonymous resident set at the end of each day; the "
       "raw live bytes are the live records times their record lengths, summed over the "
       "tables. Speeds compare the last days with the first days with deletes "
       "(from day "
    << retention + 1
    << "), the median of three days each. Every answer is checked on every day.\n\n";
  o << "| figure | target |";
  for (const auto& [name, f] : cols) o << " " << name << " |";
  o << "\n|---|---|";
  for (size_t i = 0; i < cols.size(); ++i) o << "---|";
  o << "\n";
  // Writes one table row, calling cell once per column with that backend's figures. The calls
  // happen before row returns, so a cell may capture locals by reference.
  auto row = [&](const std::string& what, const std::string& target, auto cell) {
    o << "| " << what << " | " << target << " |";
    for (const auto& [name, f] : cols) o << " " << cell(f) << " |";
    o << "\n";
  };
  row("anonymous memory, day " + std::to_string(retention) + " -> largest after it", "<= 1.2x",
      [](const SeasonFigures& f) {
        // A growth of 0 stands for a missing base, so it prints "-" and does not pass as under the
        // limit.
        return Cell(f.memory_growth, f.memory_growth > 0, f.memory_growth <= 1.2,
                    MiB(f.anon_base_kib) + " -> " + MiB(f.anon_max_kib) + " = " +
                        Fmt(As::kTimes, f.memory_growth));
      });
  row("anonymous memory kept after the close", "<= 5 MiB", [](const SeasonFigures& f) {
    return Cell(f.anon_kept_after_close_kib, f.last_day > 0,
                f.anon_kept_after_close_kib <= 5 * 1024, MiB(f.anon_kept_after_close_kib));
  });
  row("bytes on disk / raw live bytes, largest day", "<= 1.3x", [](const SeasonFigures& f) {
    const std::string text =
        Fmt(As::kTimes, f.disk_over_raw) + " (day " + std::to_string(f.disk_over_raw_day) + ")";
    // Files smaller than the live records on every day: the engine keeps
    // them in its memory until the close, so the disk says nothing.
    if (f.disk_over_raw > 0 && f.disk_over_raw < 1) return text + ", records held in memory";
    // Ratios between 0 and 1 have already returned without a verdict, so "met" here means a ratio
    // from 1 to 1.3.
    return Cell(f.disk_over_raw, f.disk_over_raw > 0, f.disk_over_raw <= 1.3, text);
  });
  // Pairing each label with a pointer to its member lets one loop write the four speed rows, which
  // share a target and a format.
  const struct {
    const char* what;
    double SeasonFigures::*field;
  } speeds[] = {{"restore walks/s", &SeasonFigures::walks},
                {"name lookups/s", &SeasonFigures::lookups},
                {"adds (afiles catalogued/s)", &SeasonFigures::adds},
                {"deletes (afiles/s, with the sweep)", &SeasonFigures::deletes}};
  const SeasonFigures& first = cols[0].second;
  // Names the days compared, using the first column's figures. With first_delete_day 31, last_day
  // 100 and window 3 it reads "days 98-100 / days 31-33 (medians)"; a window of 1 names single
  // days, and 0 falls back to a general wording.
  const std::string windows = first.window == 0 ? std::string("last days / first days with deletes")
                              : first.window == 1
                                  ? "day " + std::to_string(first.last_day) + " / day " +
                                        std::to_string(first.first_delete_day)
                                  : "days " + std::to_string(first.last_day - first.window + 1) +
                                        "-" + std::to_string(first.last_day) + " / days " +
                                        std::to_string(first.first_delete_day) + "-" +
                                        std::to_string(first.first_delete_day + first.window - 1) +
                                        " (medians)";
  for (const auto& s : speeds) {
    row(std::string(s.what) + ", " + windows, ">= 0.9x", [&](const SeasonFigures& f) {
      const double v = f.*(s.field);
      return Cell(v, v > 0, v >= 0.9, Fmt(As::kTimes, v));
    });
  }
  row("backup size / the compacted catalogue", "<= 1.0x", [](const SeasonFigures& f) {
    // Stays 0 without a compacted size, which avoids the division and shows as "-".
    const double r = f.compacted_bytes > 0 ? f.backup_bytes / f.compacted_bytes : 0;
    return Cell(r, r > 0, r <= 1.0,
                Fmt(As::kTimes, r) + " (" + MiB(f.backup_bytes / 1024) + " / " +
                    MiB(f.compacted_bytes / 1024) + ")");
  });
  row("backup time / copying and syncing its bytes", "<= 1.5x", [](const SeasonFigures& f) {
    // Compares the backup with a plain copy measured in the same season, so the disk's own speed
    // largely cancels out: 3 s against 2 s gives 1.5, just within the target.
    const double r = f.copy_seconds > 0 ? f.backup_seconds / f.copy_seconds : 0;
    return Cell(r, r > 0, r <= 1.5,
                Fmt(As::kTimes, r) + " (" + Fmt(As::kSeconds, f.backup_seconds) + " / " +
                    Fmt(As::kSeconds, f.copy_seconds) + ")");
  });
  row("longest compaction (the catalogue's pause)", "-", [](const SeasonFigures& f) {
    // This row has no target, so it bypasses Cell and prints the time without a verdict.
    return f.compact_max_seconds > 0 ? Fmt(As::kSeconds, f.compact_max_seconds) : std::string("-");
  });
  row("open after the kill; afiles lost", "nothing lost", [](const SeasonFigures& f) {
    // Without a reopen time there was no kill to judge, and the default of 0 lost would otherwise
    // show as met.
    if (f.kill_reopen_seconds <= 0) return std::string("-");
    // The verdict rests on the lost count alone; the time is shown for information. A reopen of
    // 0.0123 s with nothing lost prints "12.3 ms; 0 lost met".
    return Cell(
        f.kill_lost_afiles, true, f.kill_lost_afiles == 0,
        Fmt(As::kMs, f.kill_reopen_seconds * 1e3) + "; " + Fmt(As::kLost, f.kill_lost_afiles));
  });
  row("days run", std::to_string(days),
      [](const SeasonFigures& f) { return std::to_string(f.last_day); });
  o << "\n";
  if (!in.season_plot.empty()) {
    o << "![memory, bytes on disk over raw live bytes and walks/s by day](" << in.season_plot
      << ")\n\n";
  }
  // Every compaction day and the last, before the compaction.
  o << "| day |";
  for (const auto& [name, f] : cols) o << " " << name << ": anon MiB, disk/raw, walks/s |";
  o << "\n|---:|";
  for (size_t i = 0; i < cols.size(); ++i) o << "---|";
  o << "\n";
  const auto every = static_cast<uint64_t>(any.MedianMeta("season_compact_every"));
  for (uint64_t day = 1; day <= days; ++day) {
    // Keeps the retention day, the last day and the multiples of the compaction interval. With
    // retention 30, 100 days and an interval of 20, the rows are 20, 30, 40, 60, 80 and 100. The
    // every == 0 test comes first so that a missing interval does not lead to a modulo by zero.
    if (day != retention && day != days && (every == 0 || day % every != 0)) continue;
    o << "| " << day << " |";
    for (const auto& [name, f] : cols) {
      // at() cannot throw here, since cols holds only names found in in.season.
      const Day* d = DayOf(in.season.at(name), day);
      // A backend that stopped early has no line for later days; the cell is still written so that
      // the row keeps its column count. The test also guards the division by raw_live_bytes.
      if (d == nullptr || Get(*d, "raw_live_bytes") <= 0) {
        o << " - |";
        continue;
      }
      o << " " << Fmt(As::kOne, Get(*d, "anon_kib") / 1024) << ", "
        << Fmt(As::kTwo, Get(*d, "disk_bytes") / Get(*d, "raw_live_bytes")) << ", "
        << Fmt(As::kWhole, Rate(d, "walks", "walk_seconds")) << " |";
    }
    o << "\n";
  }
  o << "\n";
  for (const auto& [name, f] : cols) {
    const BackendResults& r = in.season.at(name);
    // Meta gives "" for an absent key, so a backend that recorded neither adds no line.
    for (const char* key : {"season_stopped", "error"}) {
      if (!r.Meta(key).empty()) o << "- " << name << ": " << key << ": " << r.Meta(key) << "\n";
    }
  }
}

// Builds its files the way WritePlot does, but against the day on linear axes, and without
// "floor".
bool WriteSeasonPlot(const ReportInput& in, const std::string& dir, const std::string& png) {
  std::vector<std::string> all = in.ours;
  all.insert(all.end(), in.peers.begin(), in.peers.end());
  std::ofstream dat(dir + "/season.dat");
  std::vector<std::string> plotted;
  for (const auto& name : all) {
    auto b = in.season.find(name);
    // Skipped before anything is written, so block numbers in the data file still match positions
    // in plotted.
    if (b == in.season.end() || b->second.days.empty()) continue;
    dat << "# " << name << ": day, anon MiB, disk / raw live, walks/s\n";
    for (const auto& [day, d] : b->second.days) {
      const double raw = Get(d, "raw_live_bytes");
      // Without live bytes there is no ratio to draw, so the whole day is left out.
      if (raw <= 0) continue;
      dat << day << " " << Get(d, "anon_kib") / 1024 << " " << Get(d, "disk_bytes") / raw << " ";
      const double w = Rate(&d, "walks", "walk_seconds");
      // Rate gives 0 for a missing figure; "?" is what the script declares as missing, so it is
      // not drawn as a fall to 0.
      if (w > 0) {
        dat << w;
      } else {
        dat << "?";
      }
      dat << "\n";
    }
    dat << "\n\n";
    plotted.push_back(name);
  }
  dat.close();
  // A plot command with no curves would be an error in gnuplot, so this stops before writing the
  // script. season.dat has been created by then and stays behind, empty.
  if (plotted.empty()) return false;
  std::ofstream gp(dir + "/season.gp");
  gp << "set terminal pngcairo size 1500,560\n"
     << "set output '" << dir << "/" << png << "'\n"
     << "set datafile missing '?'\n"
     << "set grid\nset key bmargin center horizontal\nset xlabel 'day'\n"
     << "set multiplot layout 1,3\n";
  const char* titles[] = {"anonymous memory (MiB)", "bytes on disk / raw live bytes",
                          "restore walks (walks/s)"};
  for (int col = 0; col < 3; ++col) {
    gp << "set title '" << titles[col] << "'\nplot ";
    for (size_t i = 0; i < plotted.size(); ++i) {
      // Panel col reads column col + 2, as column 1 is the day: panel 2 reads column 4, walks/s.
      gp << (i ? ", " : "") << "'" << dir << "/season.dat' index " << i << " using 1:" << col + 2
         << " with linespoints lw 2 title '" << plotted[i] << "'";
    }
    gp << "\n";
  }
  gp << "unset multiplot\n";
  // Closing flushes the script to disk, which must happen before gnuplot opens it.
  gp.close();
  const std::string cmd = "gnuplot '" + dir + "/season.gp'";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace drbench::report
