// CDRDatabase::BackupTo and drcatalog::BackupCatalogue: the four tables of
// the catalogue this object holds, in the order the library opens them,
// handed to the engine's backup with the eight target names.
#include <array>
#include <string>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "store/catalog_files.h"
#include "store/open_guard.h"

// The public signature takes the path by value; it is only read here.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
int CDRDatabase::BackupTo(std::string path) {
  return drcatalog::BackupCatalogue(*this, path, nullptr, nullptr);
}

namespace drcatalog {

int BackupCatalogue(CDRDatabase& db, const std::string& path, isam_progress_fn fn, void* context) {
  const std::string base(path.c_str());
  if (!HoldsCatalogue(&db) || !IsCatalogueBase(base)) return DR_BAD_ARGUMENT;
  // A held catalogue has all four pointers set at its definitions (its
  // open tried every table); one that did not open has a number the
  // engine answers ISAM_NOT_OPEN.
  const std::array<std::string, 8> files = CatalogFilePaths(base);
  const auto& tables = CatalogueTables();
  std::array<isam_backup_table, 4> pieces{};
  for (size_t i = 0; i < tables.size(); ++i) {
    pieces[i].table_number = tables[i].definition->table_number;
    pieces[i].data_path = files[2 * i].c_str();
    pieces[i].index_path = files[2 * i + 1].c_str();
  }
  return isam_backup(pieces.data(), static_cast<int16_t>(pieces.size()), fn, context);
}

}  // namespace drcatalog
