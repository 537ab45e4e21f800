// The season: a catalogue run the way an appliance runs it, one backup job
// a day, its afiles added and catalogued, the oldest job deleted once more
// than `retention` jobs are kept.  Like workload.h, nothing is stored:
// every record of the season is computed from (day, afile, seq) when it is
// needed, so the generator adds nothing to the process's memory.
//
// Shape:
//   - day d (1-based) is job JobId(d) of afiles_per_day afiles; afile i of
//     every day has the same name (the same file backed up again), so a
//     lookup by name finds the newest day's afile;
//   - afile (d, i) has 20..200 chunks; its chunk seq s is the same chunk as
//     seq s of afile (d - 1, i) about half the time (an unchanged part of
//     the file), otherwise a chunk of its own.  A chunk is thus named by
//     the afiles of one run of consecutive days, from the day it first
//     appears (its origin) on;
//   - every chunk has one chunk info record (group, chunk, 0, seq), added
//     with the first afile that names it.
// Deleting the oldest day d leaves a chunk without any afile naming it
// exactly when day d + 1 does not carry it on (SharedWithNextDay false).
#pragma once

#include <cstdint>
#include <string>

namespace drbench {

struct SeasonConfig {
  uint32_t days = 60;
  uint32_t afiles_per_day = 200;
  uint32_t retention = 14;     // jobs kept
  uint32_t compact_every = 7;  // days between compactions
};

class Season {
 public:
  static constexpr uint32_t kMinChunks = 20;
  static constexpr uint32_t kMaxChunks = 200;

  Season(const SeasonConfig& config, uint64_t seed);

  const SeasonConfig& config() const { return config_; }
  // Day of the kill and reopen (the middle of the season), and the day of
  // the backup: the compaction day nearest three quarters of the season (0
  // when the season has no compaction day).
  uint32_t kill_day() const { return config_.days / 2; }
  uint32_t backup_day() const;
  bool IsCompactionDay(uint32_t day) const {
    return config_.compact_every > 0 && day % config_.compact_every == 0;
  }

  uint64_t JobId(uint32_t day) const { return (uint64_t{7} << 32) | day; }
  // Ascending with (day, i), as an appliance hands them out; never 0.
  uint32_t AfileId(uint32_t day, uint32_t i) const;
  uint32_t ChunkCount(uint32_t day, uint32_t i) const;
  // Whether seq s of afile (day, i) is the chunk of seq s of (day - 1, i).
  bool SharedWithPreviousDay(uint32_t day, uint32_t i, uint32_t s) const;
  // Whether afile (day + 1, i) has seq s and it is this chunk.
  bool SharedWithNextDay(uint32_t day, uint32_t i, uint32_t s) const {
    return day < config_.days && s <= ChunkCount(day + 1, i) &&
           SharedWithPreviousDay(day + 1, i, s);
  }
  uint32_t ChunkGroup(uint32_t i) const { return i % 7 + 1; }
  uint32_t ChunkId(uint32_t day, uint32_t i, uint32_t s) const;

  // Record images (workload/records.h layouts).  The metadata record has
  // catalogFlag 0.
  void Metadata(uint32_t day, uint32_t i, uint8_t* out) const;
  void ChunkMap(uint32_t day, uint32_t i, uint32_t s, uint8_t* out) const;
  void ChunkInfo(uint32_t day, uint32_t i, uint32_t s, uint8_t* out) const;
  // The name of afile i of every day, NUL-padded to 256 bytes.
  std::string Name(uint32_t i) const;

 private:
  uint64_t Hash(uint64_t a, uint64_t b, uint64_t c) const;

  SeasonConfig config_;
  uint64_t seed_;
};

}  // namespace drbench
