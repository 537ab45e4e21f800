// The one workload every backend runs: a seeded, fully deterministic
// description of the catalogue's records and of the random choices of the
// read phases.  Nothing is stored: each record is computed from its number
// when it is needed, so the generator adds nothing to a backend's peak RSS
// and two processes with the same seed see the same bytes.
//
// Shape, for a table of N chunk map records (N = 1,000,000 by default):
//   - N / 100 afiles of 100 chunks each; afile ids are a scramble of the
//     afile number, chunk ids a scramble of the global chunk number, so both
//     are random-looking and unique; chunkSeq runs 1..100.
//   - chunk map records are added interleaved across a window of 16 afiles,
//     as a cataloguer writing several archives at once would (the clustered
//     load); the spread load interleaves them across every afile (up to
//     kSpreadWindow at once: chunk 1 of each, then chunk 2 of each, ...), so
//     that each add lands somewhere else in the key space;
//   - 2 x N / 100 metadata records (afiles 0 .. N/100-1 have chunks), names
//     /vol/data/dirNNNNN/fileNNNNNNN (every 50th the name before it in
//     capitals), 50 jobs, 8 application types;
//   - one chunk info record per chunk, added in the chunk map order;
//   - 4,000 OML records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace drbench {

// splitmix64: a small, fast, seedable generator for the random choices.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  uint64_t Below(uint64_t n) { return static_cast<uint64_t>((__uint128_t{Next()} * n) >> 64); }

 private:
  uint64_t state_;
};

// The order chunk map records (and their chunk info) are added in.
enum class AddLoad { kClustered, kSpread };

struct WorkloadConfig {
  uint64_t seed = 20261218;
  uint64_t chunk_map_records = 1000000;  // rounded down to whole afiles
  AddLoad load = AddLoad::kClustered;
};

class Workload {
 public:
  static constexpr uint32_t kChunksPerAfile = 100;
  static constexpr uint32_t kWindow = 16;             // afiles written at once, clustered
  static constexpr uint32_t kSpreadWindow = 1000000;  // the same, spread
  static constexpr uint32_t kJobs = 50;
  static constexpr uint32_t kAppTypes = 8;
  static constexpr uint32_t kOmlRecords = 4000;
  static constexpr uint32_t kNameVariantEvery = 50;

  explicit Workload(const WorkloadConfig& config);

  uint64_t seed() const { return seed_; }
  AddLoad load() const { return window_ == kWindow ? AddLoad::kClustered : AddLoad::kSpread; }
  uint32_t afiles_with_chunks() const { return afiles_; }
  uint64_t chunk_map_records() const { return uint64_t{afiles_} * kChunksPerAfile; }
  uint32_t metadata_records() const { return 2 * afiles_; }
  uint64_t chunk_info_records() const { return chunk_map_records(); }
  uint32_t oml_records() const { return kOmlRecords; }

  // Counts of the read phases: exact reads and restore walks up to 100 per
  // record or afile (10^6 reads and 10^4 walks from 10^4 records), the
  // metadata phases scaled down for small tables.
  uint64_t exact_reads() const;
  uint64_t metadata_reads() const;
  uint32_t restore_walks() const;
  uint32_t name_lookups() const;

  // The afile id of afile number a (0-based); unique.
  uint32_t AfileId(uint32_t a) const;
  // The chunk map record of afile number a, sequence number seq (1-based).
  void ChunkMap(uint32_t a, uint32_t seq, uint8_t* out) const;
  // Key 1 of that record (afileId, chunkGroupId, chunkId, chunkSeq).
  void ChunkMapKey(uint32_t a, uint32_t seq, uint8_t key[16]) const;
  // The i-th chunk map record in add order (0 <= i < chunk_map_records()).
  void ChunkMapInAddOrder(uint64_t i, uint8_t* out) const;
  // Records of chunk map key 1 beyond the table, for the kill test: afile
  // numbers from afiles_with_chunks() on, which no other record uses.
  void ExtraChunkMap(uint64_t i, uint8_t* out) const;
  // The chunk info record of the i-th chunk in add order.
  void ChunkInfoInAddOrder(uint64_t i, uint8_t* out) const;
  // Metadata record j (0 <= j < metadata_records()); catalogFlag is 0.
  void Metadata(uint32_t j, uint8_t* out) const;
  // The name of metadata record j, as stored (NUL-padded to 256 bytes).
  // Record j = 49, 99, ... carries the name of record j - 1 in capitals.
  std::string MetadataName(uint32_t j) const;
  // The afileId a lookup by MetadataName(j) must find: the highest among
  // the records whose names equal it without regard to case.
  uint32_t NameLookupAnswer(uint32_t j) const;
  uint64_t JobId(uint32_t job) const;
  uint32_t AppType(uint32_t type) const { return type + 1; }
  void Oml(uint32_t k, uint8_t* out) const;

 private:
  void AddOrderToChunk(uint64_t i, uint32_t* a, uint32_t* seq) const;
  uint32_t ChunkId(uint32_t a, uint32_t seq) const;

  uint64_t seed_;
  uint32_t afiles_;
  uint32_t window_;  // afiles written at once
  uint32_t id_key_;
};

}  // namespace drbench
