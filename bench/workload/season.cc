/*
 * Computes the season's ids, names and record images on demand from the configuration and the
 * seed. Hash draws set the chunk counts and which chunks carry over from the day before, ChunkId
 * follows those carry-overs back, and the record builders lay down filler before writing fields
 * over it. No call changes state, so order does not matter.
 */
#include "workload/season.h"

#include <cstdio>
#include <cstring>

#include "workload/records.h"
#include "workload/workload.h"

namespace drbench {
namespace {

// Bytes no key covers: different per record, as in workload.cc.
void Fill(uint8_t* p, size_t n, uint64_t salt) {
  Rng rng(salt);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng.Next();
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(rng.Next());
}

}  // namespace

Season::Season(const SeasonConfig& config, uint64_t seed) : config_(config), seed_(seed) {}

uint32_t Season::backup_day() const {
  if (config_.compact_every == 0 || config_.compact_every > config_.days) return 0;
  const uint32_t target = config_.days * 3 / 4;
  // Rounds to the nearest multiple: 60 days compacted every 7 give target 45, then 48 / 7 = 6, so
  // day 42.
  uint32_t day =
      (target + config_.compact_every / 2) / config_.compact_every * config_.compact_every;
  if (day == 0) day = config_.compact_every;
  while (day > config_.days) day -= config_.compact_every;
  return day;
}

// c keeps the draws apart: 0 for chunk counts, 1..200 for sharing, and offsets from 1 << 10 up for
// filler.
uint64_t Season::Hash(uint64_t a, uint64_t b, uint64_t c) const {
  Rng rng(seed_ ^ (a * 0x9E3779B97F4A7C15ull) ^ (b << 20) ^ (c << 44));
  return rng.Next();
}

uint32_t Season::AfileId(uint32_t day, uint32_t i) const {
  return (day - 1) * config_.afiles_per_day + i + 1;
}

uint32_t Season::ChunkCount(uint32_t day, uint32_t i) const {
  return kMinChunks + static_cast<uint32_t>(Hash(day, i, 0) % (kMaxChunks - kMinChunks + 1));
}

// Does not check s against this day's own count; the caller must.
bool Season::SharedWithPreviousDay(uint32_t day, uint32_t i, uint32_t s) const {
  return day > 1 && s <= ChunkCount(day - 1, i) && (Hash(day, i, s) & 1) == 0;
}

// Each day of a shared run steps back to the same origin and so gets the same id; day 1 is never
// shared, which ends the loop.
uint32_t Season::ChunkId(uint32_t day, uint32_t i, uint32_t s) const {
  while (SharedWithPreviousDay(day, i, s)) --day;
  // (origin, i, s) numbered densely, then scrambled by an odd multiplier:
  // a bijection on 32 bits, so distinct chunks keep distinct ids.
  const uint64_t n = (uint64_t{day - 1} * config_.afiles_per_day + i) * (kMaxChunks + 1) + s;
  // Ids stay distinct only while n fits 32 bits; the default season stays below 60 * 200 * 201 =
  // 2,412,000.
  return static_cast<uint32_t>(n * 0x9E3779B1u) ^ static_cast<uint32_t>(seed_);
}

void Season::Metadata(uint32_t day, uint32_t i, uint8_t* out) const {
  Fill(out, metadata::kLength, Hash(day, i, 1u << 10));
  PutU32(out, 0, 0);
  PutU32(out, metadata::kAfileId, AfileId(day, i));
  PutU32(out, metadata::kAppType, i % Workload::kAppTypes + 1);
  PutU32(out, metadata::kCatalogFlag, 0);
  const uint64_t job = JobId(day);
  PutU32(out, metadata::kJobIdHigh, static_cast<uint32_t>(job >> 32));
  PutU32(out, metadata::kJobIdLow, static_cast<uint32_t>(job));
  const std::string name = Name(i);
  std::memcpy(out + metadata::kName, name.data(), metadata::kNameLength);
}

void Season::ChunkMap(uint32_t day, uint32_t i, uint32_t s, uint8_t* out) const {
  Fill(out, chunkmap::kLength, Hash(day, i, s + (1u << 11)));
  PutU32(out, chunkmap::kAfileId, AfileId(day, i));
  PutU32(out, chunkmap::kChunkGroupId, ChunkGroup(i));
  PutU32(out, chunkmap::kChunkId, ChunkId(day, i, s));
  PutU32(out, chunkmap::kChunkSeq, s);
}

void Season::ChunkInfo(uint32_t day, uint32_t i, uint32_t s, uint8_t* out) const {
  Fill(out, chunkinfo::kLength, Hash(day, i, s + (1u << 12)));
  std::snprintf(reinterpret_cast<char*>(out + chunkinfo::kNameText), 128, "chunk %u of afile %u", s,
                AfileId(day, i));
  PutU32(out, chunkinfo::kChunkGroupId, ChunkGroup(i));
  PutU32(out, chunkinfo::kChunkId, ChunkId(day, i, s));
  // Zero rather than an afile id, so the key is the same from whichever day of the run it is
  // built; the text and filler still differ by day.
  PutU32(out, chunkinfo::kAfileId, 0);
  PutU32(out, chunkinfo::kChunkSeq, s);
}

std::string Season::Name(uint32_t i) const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/vol/season/dir%05u/file%07u", i / 100, i);
  std::string name(metadata::kNameLength, '\0');
  std::memcpy(name.data(), buf, std::strlen(buf));
  return name;
}

}  // namespace drbench
