/*
 * Times the benchmark's operations done straight on files and arrays: pwrite, memcpy, sort and
 * binary search. RunFloors builds one object whose constructor lays all chunk map images end to
 * end in a buffer, and the chunk map phases then copy or write from it. An index is a vector of
 * fixed-size byte keys with record numbers, sorted once and then searched with Find. Each timed
 * stretch hands its count and elapsed time to the sink, and file errors are thrown as
 * BackendError.
 */
#include "driver/floors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "backends/backend.h"
#include "driver/process_stats.h"

namespace drbench {
namespace {

// Results of the floors' copies land here, so no copy is optimised away.
volatile uint64_t g_keep;

// A key value with the number of its record in the in-memory table.
template <size_t N>
struct Entry {
  std::array<uint8_t, N> key;
  uint32_t slot;
  // Compares key bytes as unsigned values, first byte first, and leaves slot out. Integers copied
  // in little-endian form therefore sort by their low byte, which is enough to group equal ids and
  // find them, but is not numeric order.
  bool operator<(const Entry& o) const { return key < o.key; }
};

// Returns the position of the first entry not less than key, or index.size() if there is none. A
// result is no proof of a match, so callers compare the bytes unless the key is known to be
// present. The index must be sorted and key must point at N bytes.
template <size_t N>
size_t Find(const std::vector<Entry<N>>& index, const uint8_t* key) {
  Entry<N> probe{};
  std::memcpy(probe.key.data(), key, N);
  return static_cast<size_t>(std::lower_bound(index.begin(), index.end(), probe) - index.begin());
}

// Holds references to the workload and the sink, so both must outlive it.
class Floors {
 public:
  Floors(const Workload& w, const std::string& dir, Sink& sink) : w_(w), dir_(dir), sink_(sink) {
    records_.resize(w.chunk_map_records() * chunkmap::kLength);
    for (uint64_t i = 0; i < w.chunk_map_records(); ++i) {
      w.ChunkMapInAddOrder(i, &records_[i * chunkmap::kLength]);
    }
  }

  void Writes() {
    const size_t bytes = records_.size();
    const uint64_t n = w_.chunk_map_records();
    const int fd = OpenScratch("floor_pwrite");
    double start = Now();
    for (uint64_t i = 0; i < n; ++i) {
      Pwrite(fd, &records_[i * chunkmap::kLength], chunkmap::kLength, i * chunkmap::kLength);
    }
    sink_.Result("add_chunkmap", n, Now() - start, "one pwrite per record");
    start = Now();
    constexpr size_t kLarge = 1 << 20;
    // Starts again at offset 0 and overwrites the records just written. The last piece is cut to
    // what is left: 1,000,000 records of 56 bytes make 53 full pieces and one of 425,472 bytes.
    for (size_t off = 0; off < bytes; off += kLarge) {
      Pwrite(fd, &records_[off], std::min(kLarge, bytes - off), off);
    }
    sink_.Result("add_chunkmap_large", n, Now() - start, "1 MiB pwrites");
    close(fd);

    // The zero fill touches the destination before the clock starts, which keeps first-use page
    // faults out of the memcpy time.
    std::vector<uint8_t> copy(bytes);
    start = Now();
    std::memcpy(copy.data(), records_.data(), bytes);
    sink_.Result("memcpy_chunkmap", n, Now() - start, std::to_string(bytes) + " bytes");
  }

  void ChunkMapIndexes() {
    const uint64_t n = w_.chunk_map_records();
    std::vector<Entry<16>> k1(n);
    for (uint64_t i = 0; i < n; ++i) {
      std::memcpy(k1[i].key.data(), &records_[i * chunkmap::kLength + 4], 16);
      k1[i].slot = static_cast<uint32_t>(i);
    }
    double start = Now();
    std::sort(k1.begin(), k1.end());
    sink_.Result("sort_keys", n, Now() - start, "key 1 with record numbers");

    Rng rng(w_.seed() + 1);
    uint8_t key[16], rec[chunkmap::kLength];
    const uint64_t reads = w_.exact_reads();
    start = Now();
    uint64_t hits = 0;  // keeps the copies from being optimised away
    for (uint64_t r = 0; r < reads; ++r) {
      const auto a = static_cast<uint32_t>(rng.Below(w_.afiles_with_chunks()));
      const auto seq = static_cast<uint32_t>(rng.Below(Workload::kChunksPerAfile)) + 1;
      w_.ChunkMapKey(a, seq, key);
      const size_t at = Find(k1, key);
      if (at < k1.size() && std::memcmp(k1[at].key.data(), key, 16) == 0) {
        std::memcpy(rec, &records_[uint64_t{k1[at].slot} * chunkmap::kLength], sizeof rec);
        // Or-ing in 1 makes a found record count even when its byte is 0, so hits stays 0 only if
        // no key was found.
        hits += rec[16] | 1u;
      }
    }
    const double elapsed = Now() - start;
    if (hits == 0 && reads > 0) throw BackendError("floor: no read found its key");
    sink_.Result("read_chunkmap", reads, elapsed, "binary search + record copy");

    // Key 2: afileId, then the record number, so equal ids stay in add order.
    std::vector<Entry<8>> k2(n);
    for (uint64_t i = 0; i < n; ++i) {
      std::memcpy(k2[i].key.data(), &records_[i * chunkmap::kLength + 4], 4);
      // Keys compare byte by byte, so the record number needs its high byte first. Unswapped,
      // record 256 (00 01 00 00) would sort before record 1 (01 00 00 00); swapped, 00 00 01 00
      // follows 00 00 00 01.
      const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(i));
      std::memcpy(k2[i].key.data() + 4, &be, 4);
      k2[i].slot = static_cast<uint32_t>(i);
    }
    std::sort(k2.begin(), k2.end());
    Rng walks(w_.seed() + 2);
    std::vector<ChunkImage> chunks;
    const uint32_t nw = w_.restore_walks();
    start = Now();
    for (uint32_t r = 0; r < nw; ++r) {
      const uint32_t id = w_.AfileId(static_cast<uint32_t>(walks.Below(w_.afiles_with_chunks())));
      // The last four bytes stay zero, the lowest record number, so Find lands on the afile's
      // first entry and the loop runs while the id bytes match.
      uint8_t probe[8] = {};
      std::memcpy(probe, &id, 4);
      chunks.clear();
      for (size_t at = Find(k2, probe);
           at < k2.size() && std::memcmp(k2[at].key.data(), probe, 4) == 0; ++at) {
        chunks.emplace_back();
        std::memcpy(chunks.back().data(), &records_[uint64_t{k2[at].slot} * chunkmap::kLength],
                    chunkmap::kLength);
      }
      SortRestoreOrder(&chunks, 0);
    }
    sink_.Result("restore_walk", nw, Now() - start, "binary search + copy + sort");
  }

  void Metadata() {
    const uint32_t m = w_.metadata_records();
    std::vector<uint8_t> table(uint64_t{m} * metadata::kLength);
    std::vector<Entry<4>> k1(m);
    for (uint32_t j = 0; j < m; ++j) {
      w_.Metadata(j, &table[uint64_t{j} * metadata::kLength]);
      const uint32_t id = w_.AfileId(j);
      std::memcpy(k1[j].key.data(), &id, 4);
      k1[j].slot = j;
    }
    std::sort(k1.begin(), k1.end());

    const int fd = OpenScratch("floor_metadata");
    double start = Now();
    for (uint32_t j = 0; j < m; ++j) {
      Pwrite(fd, &table[uint64_t{j} * metadata::kLength], metadata::kLength,
             uint64_t{j} * metadata::kLength);
    }
    sink_.Result("add_metadata", m, Now() - start, "one pwrite per record");

    std::vector<uint8_t> rec(metadata::kLength);
    Rng rng(w_.seed() + 3);
    const uint64_t nr = w_.metadata_reads();
    start = Now();
    for (uint64_t r = 0; r < nr; ++r) {
      const uint32_t id = w_.AfileId(static_cast<uint32_t>(rng.Below(m)));
      // Needs no match check: the id comes from the same AfileId numbers that filled k1.
      const size_t at = Find(k1, reinterpret_cast<const uint8_t*>(&id));
      std::memcpy(rec.data(), &table[uint64_t{k1[at].slot} * metadata::kLength], metadata::kLength);
      g_keep = rec[metadata::kAfileId];
    }
    sink_.Result("read_metadata", nr, Now() - start, "binary search + copy");

    start = Now();
    uint64_t flags = 0;
    for (const auto& e : k1) {
      std::memcpy(rec.data(), &table[uint64_t{e.slot} * metadata::kLength], metadata::kLength);
      flags += GetU32(rec.data(), metadata::kCatalogFlag);
    }
    g_keep = flags;
    sink_.Result("walk_metadata", m, Now() - start, "copy in key order");

    start = Now();
    for (uint32_t j = 0; j < m; ++j) {
      const uint32_t id = w_.AfileId(j);
      const size_t at = Find(k1, reinterpret_cast<const uint8_t*>(&id));
      uint8_t* image = &table[uint64_t{k1[at].slot} * metadata::kLength];
      PutU32(image, metadata::kCatalogFlag, 1);
      // The new image goes behind the m records already in the file, not over the old one: with m
      // = 500, j = 3 is written at record 503. Only the table in memory changes in place.
      Pwrite(fd, image, metadata::kLength, uint64_t{m + j} * metadata::kLength);
    }
    sink_.Result("rewrite_metadata", m, Now() - start, "binary search + one pwrite per record");
    close(fd);
  }

 private:
  int OpenScratch(const char* name) {
    const std::string path = dir_ + "/" + name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw BackendError("floor: open " + path);
    return fd;
  }
  // A short write is an error and is not retried, so each successful call is exactly one system
  // call.
  static void Pwrite(int fd, const uint8_t* p, size_t n, uint64_t off) {
    if (pwrite(fd, p, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
      throw BackendError("floor: pwrite");
    }
  }

  const Workload& w_;
  std::string dir_;
  Sink& sink_;
  std::vector<uint8_t> records_;
};

}  // namespace

void RunFloors(const Workload& workload, const std::string& dir, PhaseSet set, Sink& sink) {
  Floors f(workload, dir, sink);
  f.Writes();
  f.ChunkMapIndexes();
  if (set == PhaseSet::kAll) f.Metadata();
}

}  // namespace drbench
