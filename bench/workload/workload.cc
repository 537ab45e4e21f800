#include "workload/workload.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "workload/records.h"

namespace drbench {
namespace {

// A bijection on 32-bit values (the finaliser of MurmurHash3), so scrambled
// numbers stay unique.
uint32_t Mix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// Cheap filler for the bytes no key covers: different per record, so no
// backend gains from identical images.
void Fill(uint8_t* p, size_t n, uint64_t salt) {
  Rng rng(salt);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng.Next();
    std::memcpy(p + i, &v, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(rng.Next());
}

}  // namespace

Workload::Workload(const WorkloadConfig& config)
    : seed_(config.seed),
      afiles_(
          static_cast<uint32_t>(std::max<uint64_t>(1, config.chunk_map_records / kChunksPerAfile))),
      window_(config.load == AddLoad::kClustered ? kWindow : kSpreadWindow),
      id_key_(static_cast<uint32_t>(Rng(config.seed).Next())) {}

// A small table is read many times over (up to 100 reads a record), so
// that its phases last long enough to time: 10^4 reads of a table that
// fits in the CPU caches take a few milliseconds.
uint64_t Workload::exact_reads() const {
  return std::min<uint64_t>(100 * chunk_map_records(), 1000000);
}
uint64_t Workload::metadata_reads() const {
  return std::min<uint64_t>(10ull * metadata_records(), 200000);
}
uint32_t Workload::restore_walks() const {
  return static_cast<uint32_t>(std::min<uint64_t>(100 * uint64_t{afiles_}, 10000));
}
uint32_t Workload::name_lookups() const { return std::min<uint32_t>(metadata_records(), 20000); }

uint32_t Workload::AfileId(uint32_t a) const { return Mix32(a ^ id_key_); }

uint32_t Workload::ChunkId(uint32_t a, uint32_t seq) const {
  return Mix32(a * kChunksPerAfile + (seq - 1) + id_key_);
}

void Workload::AddOrderToChunk(uint64_t i, uint32_t* a, uint32_t* seq) const {
  const uint64_t group_span = uint64_t{window_} * kChunksPerAfile;
  const uint32_t group = static_cast<uint32_t>(i / group_span);
  const uint32_t first = group * window_;
  const uint32_t width = std::min(window_, afiles_ - first);
  const uint64_t r = i - uint64_t{group} * group_span;
  *a = first + static_cast<uint32_t>(r % width);
  *seq = static_cast<uint32_t>(r / width) + 1;
}

void Workload::ChunkMap(uint32_t a, uint32_t seq, uint8_t* out) const {
  Fill(out, chunkmap::kLength, seed_ ^ (uint64_t{a} << 8) ^ seq);
  PutU32(out, chunkmap::kAfileId, AfileId(a));
  PutU32(out, chunkmap::kChunkGroupId, a % 7 + 1);
  PutU32(out, chunkmap::kChunkId, ChunkId(a, seq));
  PutU32(out, chunkmap::kChunkSeq, seq);
}

void Workload::ChunkMapKey(uint32_t a, uint32_t seq, uint8_t key[16]) const {
  PutU32(key, 0, AfileId(a));
  PutU32(key, 4, a % 7 + 1);
  PutU32(key, 8, ChunkId(a, seq));
  PutU32(key, 12, seq);
}

void Workload::ChunkMapInAddOrder(uint64_t i, uint8_t* out) const {
  uint32_t a, seq;
  AddOrderToChunk(i, &a, &seq);
  ChunkMap(a, seq, out);
}

void Workload::ExtraChunkMap(uint64_t i, uint8_t* out) const {
  ChunkMap(afiles_ + static_cast<uint32_t>(i / kChunksPerAfile),
           static_cast<uint32_t>(i % kChunksPerAfile) + 1, out);
}

void Workload::ChunkInfoInAddOrder(uint64_t i, uint8_t* out) const {
  uint32_t a, seq;
  AddOrderToChunk(i, &a, &seq);
  Fill(out, chunkinfo::kLength, ~seed_ ^ i);
  std::snprintf(reinterpret_cast<char*>(out + chunkinfo::kNameText), 128, "chunk %u of afile %u",
                seq, AfileId(a));
  PutU32(out, chunkinfo::kChunkGroupId, a % 7 + 1);
  PutU32(out, chunkinfo::kChunkId, ChunkId(a, seq));
  PutU32(out, chunkinfo::kAfileId, 0);
  PutU32(out, chunkinfo::kChunkSeq, seq);
  PutU32(out, chunkinfo::kDetailValue, static_cast<uint32_t>(i));
  std::snprintf(reinterpret_cast<char*>(out + chunkinfo::kDetailText), 128,
                "stored in group %u at offset %llu", a % 7 + 1,
                static_cast<unsigned long long>(i) * 65536);
}

uint64_t Workload::JobId(uint32_t job) const {
  return (uint64_t{job + 1} << 32) | Mix32(job + id_key_);
}

std::string Workload::MetadataName(uint32_t j) const {
  // Every 50th afile repeats its predecessor's name in capitals, so a
  // lookup by name has to tell case variants apart.
  const bool variant = j % kNameVariantEvery == kNameVariantEvery - 1;
  const uint32_t n = variant ? j - 1 : j;
  char name[64];
  int len = std::snprintf(name, sizeof name, "/vol/data/dir%05u/file%07u", n / 100, n);
  std::string s(name, static_cast<size_t>(len));
  if (variant) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  s.resize(metadata::kNameLength, '\0');
  return s;
}

uint32_t Workload::NameLookupAnswer(uint32_t j) const {
  const uint32_t first = j % kNameVariantEvery == kNameVariantEvery - 1 ? j - 1 : j;
  const uint32_t second = first + 1;
  const bool pair =
      second % kNameVariantEvery == kNameVariantEvery - 1 && second < metadata_records();
  return pair ? std::max(AfileId(first), AfileId(second)) : AfileId(first);
}

void Workload::Metadata(uint32_t j, uint8_t* out) const {
  // The large caller-defined tail is one repeated pattern: generating
  // 19 KB of random bytes per record would time the generator, not the
  // backend.
  std::memset(out, static_cast<int>(j & 0xFF), metadata::kLength);
  Fill(out, 64, seed_ + j);
  PutU32(out, metadata::kAfileId, AfileId(j));
  Rng rng(seed_ * 31 + j);
  PutU32(out, metadata::kAppType, AppType(static_cast<uint32_t>(rng.Below(kAppTypes))));
  PutU32(out, metadata::kCatalogFlag, 0);
  const uint64_t job = JobId(static_cast<uint32_t>(rng.Below(kJobs)));
  PutU32(out, metadata::kJobIdHigh, static_cast<uint32_t>(job >> 32));
  PutU32(out, metadata::kJobIdLow, static_cast<uint32_t>(job));
  const std::string name = MetadataName(j);
  std::memcpy(out + metadata::kName, name.data(), metadata::kNameLength);
}

void Workload::Oml(uint32_t k, uint8_t* out) const {
  Fill(out, oml::kLength, seed_ ^ (0x0DD0ull << 40) ^ k);
  std::memset(out, 0, oml::kNameLength);
  std::snprintf(reinterpret_cast<char*>(out + oml::kName), oml::kNameLength, "oml/%08u", k);
}

}  // namespace drbench
