// The four tables of a catalogue as the tool names them: the library's
// list (drcatalog_maintenance.h), with look-ups by the user-facing name.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "drcatalog_maintenance.h"

namespace drcat {

// name ("chunkmap", "chunkinfo", "metadata", "oml"), the library's
// definition (read, never changed, by the tool) and the two extensions.
using TableRef = drcatalog::CatalogueTable;

// The tables in the order the library opens them.
inline const std::array<TableRef, 4>& CatalogTables() { return drcatalog::CatalogueTables(); }

// The table called `name`, or null.
inline const TableRef* FindTable(std::string_view name) {
  return drcatalog::FindCatalogueTable(name);
}

// "chunkmap, chunkinfo, metadata, oml", for help texts and messages.
inline std::string TableNames() { return drcatalog::CatalogueTableNames(); }

}  // namespace drcat
