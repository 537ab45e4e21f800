// What the reliability harnesses expect a catalogue to hold, and the
// checks that compare a catalogue with it.
//
// Records are self-describing.  The image of record `number` at `version`
// of a table is a pure function of (table, number, version): a tag with
// the number and version in the first 8 bytes that no key covers, small
// values (1 .. 3) at the start of every key with duplicates so that sets
// have several members, and the record number in the last 4 bytes of
// every unique key so that unique values never clash.  The other bytes are
// pseudo-random.  Any record read back can so be recognised, and a torn,
// mixed or stale image never passes for a good one.
//
// Record numbers are the engine's: the n-th record added to a table is
// number n, a rewrite keeps it, and a deleted record's number is never
// given out again.  A TableModel holds the version of every record ever
// added; version 0 is the image that was added, kDeleted marks a record
// that was deleted.
//
// Nothing here uses GoogleTest: the fuzz targets and the kill -9 child
// use it as well.  Checks return an empty string when they pass, otherwise
// a description of the first failure.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "isam.h"
#include "reliability/catalog_tables.h"

namespace reliability {

struct KeyShape {
  uint16_t offset = 0;
  uint16_t length = 0;      // of the segment
  uint16_t key_length = 0;  // of a key value, suffix included
  bool duplicates = false;
};

struct TableShape {
  int table = 0;  // TableIndex, salts the images
  uint16_t record_length = 0;
  std::vector<KeyShape> keys;
  uint16_t tag_offset = 0;  // 8 bytes no key covers

  static TableShape From(int table, const ifil& definition);
};

std::string MakeImage(const TableShape& shape, uint32_t number, uint32_t version);
// The tag of an image: false if the image is not one of MakeImage's.
bool ParseImage(const TableShape& shape, const uint8_t* image, uint32_t* number, uint32_t* version);
// The value of key k (suffix included) of an image of record `number`.
std::string KeyValue(const TableShape& shape, size_t k, const std::string& image, uint32_t number);

// The version of a deleted record: no image has it.
inline constexpr uint32_t kDeleted = 0xFFFFFFFFu;

struct TableModel {
  std::vector<uint32_t> versions;  // versions[n - 1]: record n, or kDeleted

  // Records ever added: the numbers given out.
  uint32_t count() const { return static_cast<uint32_t>(versions.size()); }
  bool live(uint32_t n) const { return versions[n - 1] != kDeleted; }
  uint32_t live_count() const {
    uint32_t c = 0;
    for (uint32_t v : versions) c += v != kDeleted ? 1 : 0;
    return c;
  }
};

// A table's records as read back: record number -> version.
using TableState = std::map<uint32_t, uint32_t>;

// Reads every record of an open table by walking key 1 and checks that
// each is a good image, once.  Fills `state`.
std::string ReadState(int16_t table_number, const TableShape& shape, TableState* state);

// The full judgement of one open table against what it should hold:
// isam_verify finds nothing; the record count matches; every key walks
// every record exactly once, in strictly increasing key order, with
// exactly its bytes; sets of keys with duplicates hold exactly their
// records in record-number order; exact reads by the unique key deliver
// each record.  Adds the records checked to *verified.
std::string CheckTable(int16_t table_number, const TableShape& shape, const TableModel& model,
                       uint64_t* verified);

struct CatalogModel {
  std::array<TableShape, kTables> shapes;
  std::array<TableModel, kTables> tables;

  explicit CatalogModel(const Catalog& catalog);
  std::string CheckAll(const Catalog& catalog, uint64_t* verified) const;
};

// Small deterministic generator (splitmix64), the same everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
  bool Percent(uint32_t p) { return Below(100) < p; }

 private:
  uint64_t s_;
};

}  // namespace reliability
