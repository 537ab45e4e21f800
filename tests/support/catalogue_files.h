// The eight file extensions of a catalogue, from the library's table list
// (drcatalog_maintenance.h): data file then index file of each table, in
// the order the library opens the tables.  Header only, so tests that
// drive the engine without the library can use it too.
#pragma once

#include <array>

#include "drcatalog_maintenance.h"

namespace isam::testing {

inline constexpr std::array<const char*, 2 * drcatalog::kCatalogueTableFiles.size()>
    kCatalogueExtensions = [] {
      std::array<const char*, 2 * drcatalog::kCatalogueTableFiles.size()> e{};
      size_t i = 0;
      for (const drcatalog::CatalogueTableFiles& t : drcatalog::kCatalogueTableFiles) {
        e[i++] = t.data_ext;
        e[i++] = t.index_ext;
      }
      return e;
    }();

}  // namespace isam::testing
