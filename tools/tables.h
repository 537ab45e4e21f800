// The four tables of a catalogue as the tool names them: the library's
// list (drcatalog_maintenance.h), with look-ups by the user-facing name.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "drcatalog_maintenance.h"

namespace drcat {

// name ("chunkmap", "chunkinfo", "metadata", "oml"), the library's
// process-wide definition and the two file extensions.
using TableRef = drcatalog::CatalogueTable;

// The tables in the order the library opens them.
inline const std::array<TableRef, 4>& CatalogTables() { return drcatalog::CatalogueTables(); }

// The table called `name`, or null.
const TableRef* FindTable(std::string_view name);

// "chunkmap, chunkinfo, metadata, oml", for help texts and messages.
std::string TableNames();

}  // namespace drcat
