// The eight files of a catalogue: the base path with one extension
// appended, nothing inserted and nothing stripped ("dir/cat" gives
// "dir/cat.dat", "cat.db" gives "cat.db.dat").
#pragma once

#include <array>
#include <string>

namespace drcatalog {

struct TableFiles {
  const char* data_ext;
  const char* index_ext;
};

// In the order the tables are opened: chunk map, chunk info, metadata, OML.
inline constexpr TableFiles kChunkMapFiles = {".dat", ".idx"};
inline constexpr TableFiles kChunkInfoFiles = {".cdb", ".cdx"};
inline constexpr TableFiles kMetaDataFiles = {".mdb", ".mdx"};
inline constexpr TableFiles kOMLDataFiles = {".odb", ".odx"};

// The eight paths of the catalogue under base.
std::array<std::string, 8> CatalogFilePaths(const std::string& base);

// True when base can name a catalogue: not empty and not ending in '/'
// (which would make the eight names hidden files ".dat" ... of a directory,
// or of the current one).
bool IsCatalogueBase(const std::string& base);

}  // namespace drcatalog
