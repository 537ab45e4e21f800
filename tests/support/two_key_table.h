// TwoKeyTable: the definition of a small table that many engine tests
// use: records of a given length, key 1 unique over bytes 0-3, key 2 with
// duplicates over bytes 4-7.  The object owns the definition's key and
// segment arrays and its file name, so it must outlive every engine call
// made with def.
#pragma once

#include <cstdint>
#include <string>

#include "isam.h"
#include "support/start_engine.h"

namespace isam::testing {

struct TwoKeyTable {
  TwoKeyTable(std::string base_path, uint16_t record_length) : base(std::move(base_path)) {
    segs[0] = {0, 4, 0};
    segs[1] = {4, 4, 0};
    keys[0] = {};
    keys[0].key_length = 4;
    keys[0].segment_count = 1;
    keys[0].segments = &segs[0];
    keys[1] = {};
    keys[1].key_length = 8;
    keys[1].duplicates = 1;
    keys[1].segment_count = 1;
    keys[1].segments = &segs[1];
    def = {};
    def.file_name = base.data();
    def.file_number = -1;
    def.record_length = record_length;
    def.data_extent = 4096;
    def.data_mode = ISAM_MODE_SHARED;
    def.key_count = 2;
    def.index_extent = 4096;
    def.index_mode = ISAM_MODE_SHARED;
    def.keys = keys;
  }
  TwoKeyTable(const TwoKeyTable&) = delete;
  TwoKeyTable& operator=(const TwoKeyTable&) = delete;

  int16_t Create() { return CREIFILX(&def, ".dat", ".idx", 0, nullptr, nullptr); }
  int16_t Open() { return OPNIFILX(&def, ".dat", ".idx", nullptr); }

  std::string base;
  isam_segdef segs[2];
  isam_keydef keys[2];
  ifil def{};
};

}  // namespace isam::testing
