/*
 * Looks up a table by its exact name and joins the names with commas, both in CatalogTables()
 * order.
 */
#include "tables.h"

namespace drcat {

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
