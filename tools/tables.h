// The four tables of a catalogue as the tool names them: the user-facing
// name, the library's exported definition and the two file extensions.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "drcatalog.h"

namespace drcat {

struct TableRef {
  const char* name;       // "chunkmap", "chunkinfo", "metadata", "oml"
  ifil* definition;       // the library's process-wide definition
  const char* data_ext;   // ".dat", ...
  const char* index_ext;  // ".idx", ...
};

// The tables in the order the library opens them.
const std::array<TableRef, 4>& CatalogTables();

// The table called `name`, or null.
const TableRef* FindTable(std::string_view name);

// "chunkmap, chunkinfo, metadata, oml", for help texts and messages.
std::string TableNames();

}  // namespace drcat
