/*
 * Switches the catalogue definitions to read-only and back, keeping the old modes by table
 * position.
 */
#include "read_only_guard.h"

#include "tables.h"

namespace drcat {

ReadOnlyGuard::ReadOnlyGuard(bool enable) : enabled_(enable) {
  if (!enabled_) return;
  const auto& tables = CatalogTables();
  for (size_t i = 0; i < tables.size(); ++i) {
    // The whole mode is saved, so a definition that was already read-only stays so afterwards.
    saved_modes_[i] = tables[i].definition->data_mode;
    tables[i].definition->data_mode =
        static_cast<int16_t>(tables[i].definition->data_mode | ISAM_MODE_READONLY);
  }
}

ReadOnlyGuard::~ReadOnlyGuard() {
  if (!enabled_) return;
  const auto& tables = CatalogTables();
  for (size_t i = 0; i < tables.size(); ++i) tables[i].definition->data_mode = saved_modes_[i];
}

}  // namespace drcat
