/*
 * Keeps the catalogue's layout as constants and runs engine calls over its four tables as a group.
 * EngineCatalog expands the layout into definitions held in its own arrays and exposes them
 * through a Catalog, whose methods hand them to the engine. Layout rows, definitions and
 * kTableFiles share one index, so their order must stay the same.
 */
#include "reliability/catalog_tables.h"

namespace reliability {
namespace {

struct KeyLayout {
  uint16_t offset;
  uint16_t length;
  bool duplicates;
};
struct TableLayout {
  uint16_t record_length;
  int key_count;
  KeyLayout keys[5];
};

// Record lengths and keys of the catalogue's tables; every key is one
// segment, a key with duplicates 4 bytes longer than its segment.
constexpr TableLayout kLayouts[kTables] = {
    {56, 2, {{4, 16, false}, {4, 4, true}}},
    {1380, 1, {{128, 16, false}}},
    {19280, 5, {{4, 4, false}, {8, 4, true}, {60, 8, true}, {68, 256, true}, {60, 264, true}}},
    {312, 1, {{0, 32, false}}},
};

// The call passed as st has run before the choice is made, so one failure does not stop the tables
// after it.
int16_t FirstFailure(int16_t so_far, int16_t st) { return so_far != ISAM_OK ? so_far : st; }

}  // namespace

int16_t Catalog::CreateAll(char* base) const {
  int16_t result = ISAM_OK;
  for (int t = 0; t < kTables; ++t) {
    tables[t]->file_name = base;
    result = FirstFailure(result, CREIFILX(tables[t], kTableFiles[t].data_ext,
                                           kTableFiles[t].index_ext, 0, nullptr, nullptr));
  }
  return result;
}

int16_t Catalog::OpenOne(int t, char* base) const {
  tables[t]->file_name = base;
  return OPNIFILX(tables[t], kTableFiles[t].data_ext, kTableFiles[t].index_ext, nullptr);
}

// A failed open skips recovery, and the tables that did open are left for the caller to close.
int16_t Catalog::OpenAll(char* base) const {
  int16_t result = ISAM_OK;
  for (int t = 0; t < kTables; ++t) result = FirstFailure(result, OpenOne(t, base));
  // As the library does: the group's recovery once all four are open.
  if (result == ISAM_OK) result = isam_recover();
  return result;
}

int16_t Catalog::CloseAll() const {
  int16_t result = ISAM_OK;
  for (int t = 0; t < kTables; ++t) result = FirstFailure(result, CLIFIL(tables[t]));
  return result;
}

EngineCatalog::EngineCatalog() {
  // Runs on across tables, giving them slots 0-1, 2, 3-7 and 8; another key needs larger arrays.
  size_t next = 0;
  for (int t = 0; t < kTables; ++t) {
    const TableLayout& l = kLayouts[t];
    ifil& d = defs_[t];
    d.file_name = nullptr;
    d.file_number = -1;
    d.record_length = l.record_length;
    d.data_extent = 4096;
    d.data_mode = ISAM_MODE_SHARED;
    d.key_count = static_cast<int16_t>(l.key_count);
    d.index_extent = 4096;
    d.index_mode = ISAM_MODE_SHARED;
    d.keys = &keys_[next];
    for (int k = 0; k < l.key_count; ++k, ++next) {
      segments_[next] = {l.keys[k].offset, l.keys[k].length, 0};
      isam_keydef& kd = keys_[next];
      kd.key_length = static_cast<int16_t>(l.keys[k].length + (l.keys[k].duplicates ? 4 : 0));
      kd.duplicates = l.keys[k].duplicates ? 1 : 0;
      kd.segment_count = 1;
      kd.segments = &segments_[next];
    }
    // Points into this object, so the Catalog is usable only while it lives.
    catalog_.tables[t] = &d;
  }
}

}  // namespace reliability
