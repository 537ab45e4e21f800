#include "tables.h"

namespace drcat {

const std::array<TableRef, 4>& CatalogTables() {
  static const std::array<TableRef, 4> tables = {{
      {"chunkmap", &AFileChunkMap, ".dat", ".idx"},
      {"chunkinfo", &Chunks, ".cdb", ".cdx"},
      {"metadata", &AFileMetaData, ".mdb", ".mdx"},
      {"oml", &OMLData, ".odb", ".odx"},
  }};
  return tables;
}

const TableRef* FindTable(std::string_view name) {
  for (const TableRef& t : CatalogTables()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

std::string TableNames() {
  std::string names;
  for (const TableRef& t : CatalogTables()) {
    if (!names.empty()) names += ", ";
    names += t.name;
  }
  return names;
}

}  // namespace drcat
