/*
 * Plays a run of backup days against one backend and reports a set of figures for each day. A day
 * adds its afiles, deletes the day that falls out of retention, then does random restore walks and
 * name lookups, with a backup or a compaction on the days set for them. What the backend returns
 * is compared with what the Season object computes for the same day and afile. On the kill day a
 * child process does the adding and is killed, and the season ends early if afiles were lost.
 * Counts of live records are carried from day to day.
 */
#include "driver/season.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "driver/killed_child.h"
#include "driver/process_stats.h"
#include "workload/records.h"
#include "workload/workload.h"

namespace drbench {
namespace {

constexpr uint32_t kAfilesPerBatch = 20;  // at most 20 x 403 operations
constexpr uint32_t kAfilesPerDeleteBatch = 100;
constexpr uint32_t kWalksPerDay = 2000;
constexpr uint32_t kLookupsPerDay = 2000;
// Walks of a day whose chunks' info records are read too (untimed).
constexpr uint32_t kWalksWithChunkInfo = 100;

void Expect(bool ok, const std::string& what) {
  if (!ok) throw BackendError("wrong answer: " + what);
}

// Copies every regular file of `from` into the new directory `to`, each
// synced, the directory too: what a plain copy of a backup's bytes costs.
void CopyAndSync(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to);
  std::vector<char> buf(1 << 20);
  for (const auto& e : fs::directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    const int in = ::open(e.path().c_str(), O_RDONLY);
    const int out = ::open((to + "/" + e.path().filename().string()).c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = in >= 0 && out >= 0;
    for (ssize_t n; ok && (n = ::read(in, buf.data(), buf.size())) != 0;) {
      // A short write counts as a failure, as does a read error. The loop ends normally when read
      // returns 0 at the end of the file.
      ok = n > 0 && ::write(out, buf.data(), static_cast<size_t>(n)) == n;
    }
    ok = ok && ::fsync(out) == 0;
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (!ok) throw BackendError("copy of the backup failed: " + e.path().string());
  }
  // Syncing the directory makes the names of the new files durable, not just their contents.
  const int d = ::open(to.c_str(), O_RDONLY | O_DIRECTORY);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

// Runs one season. The counts of live records have to move in step with the adds and deletes,
// since each day's raw size is worked out from them. The Season is held by reference and has to
// outlive the runner.
class SeasonRunner {
 public:
  SeasonRunner(Backend& b, const Season& s, uint64_t seed, const std::string& dir, Sink& sink)
      : b_(b), s_(s), dir_(dir), sink_(sink), rng_(seed + 5) {}

  void Run() {
    const SeasonConfig& c = s_.config();
    sink_.Meta("season_days", c.days);
    sink_.Meta("season_afiles_per_day", c.afiles_per_day);
    sink_.Meta("season_retention", c.retention);
    sink_.Meta("season_compact_every", c.compact_every);
    sink_.Meta("season_kill_day", s_.kill_day());
    sink_.Meta("season_backup_day", s_.backup_day());
    sink_.Meta("anon_before_open_kib", ResidentNow().anon_kib);
    b_.Create(dir_);
    // The work is done by Day in the loop condition. A false return ends the season early, and the
    // catalogue, still open at that point, is closed below.
    for (uint32_t day = 1; day <= c.days && Day(day); ++day) {
    }
    b_.Close();
    sink_.Meta("season_anon_closed_kib", ResidentNow().anon_kib);
  }

 private:
  // False when the season stops: the backend lost afiles in the kill, so
  // the days after it would be judged against records it does not have.
  bool Day(uint32_t day) {
    std::map<std::string, double> f;
    if (day == s_.kill_day()) {
      KillWhileAdding(day);
      const double start = Now();
      b_.Open(dir_);
      f["reopen_seconds"] = Now() - start;
      const uint32_t lost = LostAfiles(day);
      f["kill_lost_afiles"] = lost;
      if (lost > 0) {
        sink_.Day(day, f);
        sink_.Meta("season_stopped", "day " + std::to_string(day) + ": " + std::to_string(lost) +
                                         " of " + std::to_string(s_.config().afiles_per_day) +
                                         " afiles added before the kill are missing or incomplete");
        return false;
      }
      CheckDay(day);
    } else {
      f["add_afiles"] = s_.config().afiles_per_day;
      f["add_seconds"] = AddDay(day);
    }
    // Counted here and not in AddDay, because on the kill day AddDay runs in the child, whose
    // memory is gone with it.
    AddCounts(day);
    // With a retention of 30, day 31 deletes day 1. The day's adds have to come first: with a
    // retention of 1, the chunks the old day shares with today would otherwise not yet be named by
    // a stored afile.
    if (day > s_.config().retention) DeleteDay(day - s_.config().retention, &f);
    Walks(day, &f);
    Lookups(day, &f);
    SampleMemory(&f);
    f["disk_bytes"] = static_cast<double>(DiskBytes(dir_));
    f["raw_live_bytes"] = static_cast<double>(live_metadata_ * metadata::kLength +
                                              live_chunk_map_ * chunkmap::kLength +
                                              live_chunk_info_ * chunkinfo::kLength);
    f["live_afiles"] = static_cast<double>(live_metadata_);
    f["live_chunk_map"] = static_cast<double>(live_chunk_map_);
    f["live_chunk_info"] = static_cast<double>(live_chunk_info_);
    if (day == s_.backup_day()) BackupNow(&f);
    if (s_.IsCompactionDay(day)) {
      const double start = Now();
      b_.Compact();
      f["compact_seconds"] = Now() - start;
      f["disk_after_compact"] = static_cast<double>(DiskBytes(dir_));
      CheckDay(day);
    }
    sink_.Day(day, f);
    return true;
  }

  // The process's memory, its parts apart: the anonymous resident set
  // (what the process holds of its own), the pages of mapped files (the
  // kernel's cache, which it may drop), the general allocator's memory in
  // use and held, and the engine's page cache where the backend tells it.
  void SampleMemory(std::map<std::string, double>* f) {
    const Resident r = ResidentNow();
    const MallocMemory m = MallocNow();
    (*f)["anon_kib"] = static_cast<double>(r.anon_kib);
    (*f)["file_kib"] = static_cast<double>(r.file_kib);
    (*f)["malloc_in_use_kib"] = static_cast<double>(m.in_use_kib);
    (*f)["malloc_held_kib"] = static_cast<double>(m.held_kib);
    uint64_t cache = 0;
    // cache_kib is left out, not set to 0, when the backend gives no figure. This value comes in
    // bytes, the ones above in KiB.
    if (b_.CacheBytes(&cache)) (*f)["cache_kib"] = static_cast<double>(cache) / 1024;
  }

  // Afiles of the day without their metadata record, catalogFlag or every
  // chunk map record.
  uint32_t LostAfiles(uint32_t day) {
    std::vector<uint8_t> meta(metadata::kLength);
    std::vector<ChunkImage> chunks;
    uint32_t lost = 0;
    b_.BeginBatch(false);
    for (uint32_t i = 0; i < s_.config().afiles_per_day; ++i) {
      chunks.clear();
      // AddDay sets catalogFlag after the last chunk of an afile, so a flag of 1 marks an afile
      // whose adds were finished. The chunk list is compared by length alone here; CheckDay
      // compares the ids once nothing is lost.
      const bool there = b_.ReadMetadata(s_.AfileId(day, i), meta.data()) &&
                         GetU32(meta.data(), metadata::kCatalogFlag) == 1;
      if (there) b_.ChunksToRestore(s_.AfileId(day, i), &chunks);
      lost += !there || chunks.size() != s_.ChunkCount(day, i);
    }
    b_.EndBatch();
    return lost;
  }

  // Adds the day's afiles; returns the seconds taken.
  double AddDay(uint32_t day) {
    // The rec buffer holds chunk map and chunk info records in turn, so chunkinfo::kLength has to
    // cover both.
    std::vector<uint8_t> meta(metadata::kLength), back(metadata::kLength), rec(chunkinfo::kLength);
    const uint32_t n = s_.config().afiles_per_day;
    const double start = Now();
    for (uint32_t i = 0; i < n;) {
      const uint32_t end = std::min(n, i + kAfilesPerBatch);
      b_.BeginBatch(true);
      for (; i < end; ++i) {
        s_.Metadata(day, i, meta.data());
        b_.AddMetadata(meta.data());
        const uint32_t chunks = s_.ChunkCount(day, i);
        for (uint32_t q = 1; q <= chunks; ++q) {
          s_.ChunkMap(day, i, q, rec.data());
          b_.AddChunkMap(rec.data());
          // A chunk shared with the previous day has its info record already, so it gets only a
          // chunk map record that names it for this afile.
          if (!s_.SharedWithPreviousDay(day, i, q)) {
            s_.ChunkInfo(day, i, q, rec.data());
            b_.AddChunkInfo(rec.data());
          }
        }
        // The read runs inside the batch that added the record, so a backend has to show a batch
        // its own writes. The flag is then set on the copy read back, not on the generated record.
        Expect(b_.ReadMetadata(s_.AfileId(day, i), back.data()) &&
                   std::equal(meta.begin(), meta.end(), back.begin()),
               "metadata read back after its add");
        PutU32(back.data(), metadata::kCatalogFlag, 1);
        b_.RewriteMetadata(back.data());
      }
      b_.EndBatch();
    }
    return Now() - start;
  }

  // The live counts after day's adds.
  void AddCounts(uint32_t day) {
    for (uint32_t i = 0; i < s_.config().afiles_per_day; ++i) {
      const uint32_t chunks = s_.ChunkCount(day, i);
      ++live_metadata_;
      live_chunk_map_ += chunks;
      // An afile of 100 chunks, 90 of them shared, adds 100 to the chunk map count and 10 to the
      // chunk info count.
      for (uint32_t q = 1; q <= chunks; ++q)
        live_chunk_info_ += !s_.SharedWithPreviousDay(day, i, q);
    }
  }

  // Every afile of the day is there, catalogued, with all its chunks.
  void CheckDay(uint32_t day) {
    std::vector<uint8_t> meta(metadata::kLength);
    std::vector<ChunkImage> chunks;
    b_.BeginBatch(false);
    for (uint32_t i = 0; i < s_.config().afiles_per_day; ++i) {
      Expect(b_.ReadMetadata(s_.AfileId(day, i), meta.data()) &&
                 GetU32(meta.data(), metadata::kCatalogFlag) == 1,
             "an afile of the day is there and catalogued");
      chunks.clear();
      b_.ChunksToRestore(s_.AfileId(day, i), &chunks);
      CheckChunks(day, i, chunks);
    }
    b_.EndBatch();
  }

  // `chunks` is afile (day, i)'s whole chunk list in restore order.
  void CheckChunks(uint32_t day, uint32_t i, const std::vector<ChunkImage>& chunks) {
    const uint32_t n = s_.ChunkCount(day, i);
    // The length is checked first, then order and owner, then the ids. The walk has to come in
    // ascending id order, so sorting the expected ids makes the lists comparable: expected 7, 5, 6
    // matches a walk of 5, 6, 7. An id that repeats has to repeat equally often in both.
    Expect(chunks.size() == n, "restore walk length");
    std::vector<uint32_t> want, got;
    for (uint32_t q = 1; q <= n; ++q) want.push_back(s_.ChunkId(day, i, q));
    for (size_t k = 0; k < chunks.size(); ++k) {
      const uint32_t id = GetU32(chunks[k].data(), chunkmap::kChunkId);
      Expect(k == 0 || GetU32(chunks[k - 1].data(), chunkmap::kChunkId) <= id, "restore order");
      Expect(GetU32(chunks[k].data(), chunkmap::kAfileId) == s_.AfileId(day, i),
             "restore walk afile");
      got.push_back(id);
    }
    std::sort(want.begin(), want.end());
    Expect(got == want, "restore walk chunks");
  }

  // Works in three stages: list and delete the day's afiles, drop the chunk info no afile names
  // any more, then verify. The expected figures are worked out before the clock starts, and the
  // checks on chunks and chunk info run after it stops, so they do not add to the times.
  void DeleteDay(uint32_t old, std::map<std::string, double>* f) {
    const uint32_t n = s_.config().afiles_per_day;
    std::vector<uint32_t> ids, want;
    for (uint32_t i = 0; i < n; ++i) want.push_back(s_.AfileId(old, i));
    std::vector<std::vector<ChunkImage>> chunks(n);
    uint64_t unnamed = 0, chunk_map = 0;
    for (uint32_t i = 0; i < n; ++i) {
      for (uint32_t q = 1; q <= s_.ChunkCount(old, i); ++q) {
        // The deleted day is the oldest one left, so a chunk stays named only if the next day
        // shares it. Of 100 chunks with 90 shared, 10 lose their info record.
        unnamed += !s_.SharedWithNextDay(old, i, q);
        ++chunk_map;
      }
    }
    const double start = Now();
    b_.BeginBatch(false);
    b_.AfilesForJob(s_.JobId(old), &ids);
    b_.EndBatch();
    std::sort(ids.begin(), ids.end());
    Expect(ids == want, "afiles of the oldest job");
    for (uint32_t i = 0; i < n;) {
      const uint32_t end = std::min(n, i + kAfilesPerDeleteBatch);
      b_.BeginBatch(false);
      // The lists have to be read before the deletes, which take them as an argument; the sweep
      // and the checks below still use them when the records are gone. Unlike in the phase runner,
      // this reading is part of the delete time.
      for (uint32_t k = i; k < end; ++k) b_.ChunksToRestore(want[k], &chunks[k]);
      b_.EndBatch();
      b_.BeginBatch(true);
      for (; i < end; ++i) {
        if (!b_.DeleteAfileKeepInfo(want[i], chunks[i])) {
          b_.EndBatch();
          throw BackendError(b_.name() + ": deletes nothing, so it has no season");
        }
      }
      b_.EndBatch();
    }
    const double sweep_start = Now();
    uint64_t swept = 0;
    b_.BeginBatch(true);
    // False means that the backend has no sweep. The keys then come from the chunk lists read
    // above, and the clock covers that path too.
    const bool own_sweep = b_.SweepChunkInfo(&swept);
    b_.EndBatch();
    if (!own_sweep) {
      // No sweep of the engine's own: the records no afile names any more
      // go one by one, as the season knows them.
      std::vector<std::array<uint8_t, 16>> keys;
      for (uint32_t i = 0; i < n; ++i) {
        for (const ChunkImage& c : chunks[i]) {
          if (s_.SharedWithNextDay(old, i, GetU32(c.data(), chunkmap::kChunkSeq))) continue;
          keys.emplace_back();
          ChunkInfoKeyOf(c, keys.back().data());
        }
      }
      for (size_t k = 0; k < keys.size();) {
        const size_t end = std::min(keys.size(), k + 10000);
        b_.BeginBatch(true);
        for (; k < end; ++k) b_.DeleteChunkInfo(keys[k].data());
        b_.EndBatch();
      }
      swept = keys.size();
    }
    const double done = Now();
    Expect(swept == unnamed, "chunk info records swept: " + std::to_string(swept) + ", expected " +
                                 std::to_string(unnamed));
    for (uint32_t i = 0; i < n; ++i) CheckChunks(old, i, chunks[i]);
    CheckGone(old);
    // The sweep took the chunk info of exactly the chunks no afile names.
    b_.BeginBatch(false);
    for (uint32_t i = 0; i < n; ++i) {
      for (const ChunkImage& c : chunks[i]) {
        const bool named = s_.SharedWithNextDay(old, i, GetU32(c.data(), chunkmap::kChunkSeq));
        Expect(HasChunkInfo(c) == named, named ? "chunk info of a chunk still named is there"
                                               : "chunk info of a chunk no afile names is gone");
      }
    }
    b_.EndBatch();
    // The counts are lowered only after the checks have passed. The delete time stored below
    // includes the sweep, which is also given by itself.
    live_metadata_ -= n;
    live_chunk_map_ -= chunk_map;
    live_chunk_info_ -= unnamed;
    (*f)["delete_afiles"] = n;
    (*f)["delete_seconds"] = done - start;
    (*f)["sweep_seconds"] = done - sweep_start;
    (*f)["swept_records"] = static_cast<double>(swept);
  }

  // Whether the chunk's info record is there (and is the chunk's).
  bool HasChunkInfo(const ChunkImage& chunk) {
    // The info_ buffer is reused by each call, so its content lasts until the next one. An absent
    // record gives false; a record of another chunk under this key throws.
    uint8_t key[16];
    ChunkInfoKeyOf(chunk, key);
    if (!b_.ReadChunkInfo(key, info_.data())) return false;
    Expect(
        GetU32(info_.data(), chunkinfo::kChunkId) == GetU32(chunk.data(), chunkmap::kChunkId) &&
            GetU32(info_.data(), chunkinfo::kChunkSeq) == GetU32(chunk.data(), chunkmap::kChunkSeq),
        "chunk info read by its key");
    return true;
  }

  // The afiles of the deleted day are gone: no metadata, no chunks, not in
  // the job's list.
  void CheckGone(uint32_t old) {
    std::vector<uint8_t> meta(metadata::kLength);
    std::vector<ChunkImage> chunks;
    std::vector<uint32_t> ids;
    b_.BeginBatch(false);
    // Metadata is tried for each afile of the day, the chunk walk for the first one alone.
    for (uint32_t i = 0; i < s_.config().afiles_per_day; ++i) {
      Expect(!b_.ReadMetadata(s_.AfileId(old, i), meta.data()), "a deleted afile is gone");
    }
    b_.ChunksToRestore(s_.AfileId(old, 0), &chunks);
    b_.AfilesForJob(s_.JobId(old), &ids);
    b_.EndBatch();
    Expect(chunks.empty() && ids.empty(), "a deleted afile's chunks and job are gone");
  }

  // With a retention of 30, day 30 gives 1, day 31 gives 2 and day 40 gives 11. The test keeps the
  // unsigned subtraction from wrapping. The result holds once DeleteDay has run for the day.
  uint32_t FirstLiveDay(uint32_t day) const {
    return day > s_.config().retention ? day - s_.config().retention + 1 : 1;
  }

  void Walks(uint32_t day, std::map<std::string, double>* f) {
    const uint32_t first = FirstLiveDay(day), span = day - first + 1;
    std::vector<ChunkImage> chunks;
    double seconds = 0;
    b_.BeginBatch(false);
    for (uint32_t w = 0; w < kWalksPerDay; ++w) {
      const auto d = static_cast<uint32_t>(first + rng_.Below(span));
      const auto i = static_cast<uint32_t>(rng_.Below(s_.config().afiles_per_day));
      chunks.clear();
      // Only the walk itself is on the clock; drawing the afile and checking the answer stay
      // outside it.
      const double start = Now();
      b_.ChunksToRestore(s_.AfileId(d, i), &chunks);
      seconds += Now() - start;
      CheckChunks(d, i, chunks);
      if (w < kWalksWithChunkInfo) {
        for (const ChunkImage& c : chunks) Expect(HasChunkInfo(c), "chunk info of a live chunk");
      }
    }
    b_.EndBatch();
    (*f)["walks"] = kWalksPerDay;
    (*f)["walk_seconds"] = seconds;
  }

  // A name is every day's afile i: the lookup finds today's.
  void Lookups(uint32_t day, std::map<std::string, double>* f) {
    std::vector<uint8_t> meta(metadata::kLength);
    double seconds = 0;
    b_.BeginBatch(false);
    for (uint32_t l = 0; l < kLookupsPerDay; ++l) {
      const auto i = static_cast<uint32_t>(rng_.Below(s_.config().afiles_per_day));
      const std::string name = s_.Name(i);
      const double start = Now();
      const bool found = b_.LookupByName(name, meta.data());
      seconds += Now() - start;
      Expect(found && GetU32(meta.data(), metadata::kAfileId) == s_.AfileId(day, i) &&
                 GetU32(meta.data(), metadata::kCatalogFlag) == 1,
             "lookup by name finds the newest afile");
    }
    b_.EndBatch();
    (*f)["lookups"] = kLookupsPerDay;
    (*f)["lookup_seconds"] = seconds;
  }

  // A backup of the open catalogue where the backend has one, then a plain
  // copy of its bytes with every file synced.
  void BackupNow(std::map<std::string, double>* f) {
    // Day calls this after taking disk_bytes. Both directories are removed at the end, also when
    // the backend has no backup, in which case no backup figures enter the day.
    const std::string backup = dir_ + "/backup", copy = dir_ + "/copy";
    std::filesystem::create_directories(backup);
    const double start = Now();
    const bool has = b_.Backup(backup);
    const double seconds = Now() - start;
    if (has) {
      (*f)["backup_seconds"] = seconds;
      (*f)["backup_bytes"] = static_cast<double>(DiskBytes(backup));
      const double cstart = Now();
      CopyAndSync(backup, copy);
      (*f)["copy_seconds"] = Now() - cstart;
    }
    std::filesystem::remove_all(backup);
    std::filesystem::remove_all(copy);
  }

  // The catalogue is closed; a child process opens it, adds the day and is
  // killed with SIGKILL once every add is acknowledged.
  void KillWhileAdding(uint32_t day) {
    // The parent closes first so that it does not hold the catalogue open beside the child; Day
    // opens it again after the kill. The time AddDay returns in the child is not used.
    b_.Close();
    RunKilledChild("season child", [&] {
      b_.Open(dir_);
      AddDay(day);
    });
  }

  Backend& b_;
  const Season& s_;
  std::string dir_;
  Sink& sink_;
  // Walks and Lookups draw from this one generator, so a change to the number of draws in either
  // moves the choices that follow.
  Rng rng_;
  uint64_t live_metadata_ = 0, live_chunk_map_ = 0, live_chunk_info_ = 0;
  std::array<uint8_t, chunkinfo::kLength> info_{};
};

}  // namespace

void RunSeason(Backend& backend, const SeasonConfig& config, uint64_t seed, const std::string& dir,
               Sink& sink) {
  const Season season(config, seed);
  SeasonRunner(backend, season, seed, dir, sink).Run();
}

}  // namespace drbench
