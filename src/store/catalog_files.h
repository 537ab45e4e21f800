// The eight files of a catalogue: the base path with one extension
// appended, nothing inserted and nothing stripped ("dir/cat" gives
// "dir/cat.dat", "cat.db" gives "cat.db.dat").  The extensions and the
// order of the tables are kCatalogueTableFiles (drcatalog_maintenance.h).
#pragma once

#include <array>
#include <string>

namespace drcatalog {

// The eight paths of the catalogue under base, data file then index file
// of each table, in the order the tables are opened.
std::array<std::string, 8> CatalogFilePaths(const std::string& base);

// True when base can name a catalogue: not empty and not ending in '/'
// (which would make the eight names hidden files ".dat" ... of a directory,
// or of the current one).
bool IsCatalogueBase(const std::string& base);

}  // namespace drcatalog
