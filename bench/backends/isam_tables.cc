/*
 * Builds the ISAM engine's table definitions from the key ranges that the record layouts declare.
 * MakeKeys turns ranges into segments and keys, MakeTable links them and adds record length and
 * shared modes, and kIsamTables pairs each resulting global with its data and index file
 * extensions.
 */
#include "backends/isam_tables.h"

#include "drcatalog_maintenance.h"
#include "workload/records.h"

namespace drbench {
namespace {

template <size_t N>
struct Keys {
  isam_segdef segs[N];
  isam_keydef keys[N];
};

template <size_t N>
Keys<N> MakeKeys(const KeyRange (&ranges)[N]) {
  Keys<N> k{};
  for (size_t i = 0; i < N; ++i) {
    k.segs[i] = {ranges[i].offset, ranges[i].length, 0};
    k.keys[i] = {};
    // A key with duplicates is 4 bytes longer than its field: a 16-byte range gives 20 with
    // duplicates and 16 without, while the segment keeps the field's length.
    k.keys[i].key_length = static_cast<int16_t>(ranges[i].length + (ranges[i].duplicates ? 4 : 0));
    k.keys[i].duplicates = ranges[i].duplicates ? 1 : 0;
    k.keys[i].segment_count = 1;
  }
  return k;
}

template <size_t N>
ifil MakeTable(Keys<N>& k, size_t record_length) {
  // Linked here because MakeKeys returns by value, so pointers into its local could dangle; k must
  // outlive the returned definition.
  for (size_t i = 0; i < N; ++i) k.keys[i].segments = &k.segs[i];
  ifil def{};
  def.file_number = -1;
  def.record_length = static_cast<uint16_t>(record_length);
  def.data_extent = 4096;
  def.data_mode = ISAM_MODE_SHARED;
  def.key_count = static_cast<int16_t>(N);
  def.index_extent = 4096;
  def.index_mode = ISAM_MODE_SHARED;
  def.keys = k.keys;
  return def;
}

// Must stay above the ifil globals, which store addresses into these and are initialised in
// declaration order.
Keys<2> chunk_map_keys = MakeKeys(chunkmap::kKeys);
Keys<1> chunk_info_keys = MakeKeys(chunkinfo::kKeys);
Keys<5> metadata_keys = MakeKeys(metadata::kKeys);
Keys<1> oml_keys = MakeKeys(oml::kKeys);

ifil chunk_map = MakeTable(chunk_map_keys, chunkmap::kLength);
ifil chunk_info = MakeTable(chunk_info_keys, chunkinfo::kLength);
ifil metadata_table = MakeTable(metadata_keys, metadata::kLength);
ifil oml_table = MakeTable(oml_keys, oml::kLength);

}  // namespace

// The catalogue's files, in the library's order of its tables.
constexpr const auto& kFiles = drcatalog::kCatalogueTableFiles;
static_assert(kFiles.size() == kIsamTableCount);

const IsamTableDef kIsamTables[kIsamTableCount] = {
    {&chunk_map, kFiles[kIsamChunkMap].data_ext, kFiles[kIsamChunkMap].index_ext},
    {&chunk_info, kFiles[kIsamChunkInfo].data_ext, kFiles[kIsamChunkInfo].index_ext},
    {&metadata_table, kFiles[kIsamMetadata].data_ext, kFiles[kIsamMetadata].index_ext},
    {&oml_table, kFiles[kIsamOml].data_ext, kFiles[kIsamOml].index_ext},
};

}  // namespace drbench
