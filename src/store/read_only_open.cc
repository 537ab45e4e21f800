// OpenCatalogueReadOnly and OpenCatalogueForWriting: the tables opened as
// OpenDb opens them, without the permission pass; the read-only open adds
// ISAM_MODE_READONLY to their data modes, the writing open
// ISAM_MODE_EXCLUSIVE.  RefreshCatalogue moves a read-only open's snapshot.
//
// The definitions are process-wide, like the hold on the catalogue
// (open_guard.h), so the modes they had are kept here, beside the holder
// that changed them, and only that holder's Done() puts them back.
#include "store/read_only_open.h"

#include <array>
#include <climits>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "isam/engine_calls.h"
#include "store/catalog_files.h"
#include "store/open_guard.h"

namespace drcatalog {
namespace {

// As CreateOpenDb: a failed open leaves a table number that names no table.
constexpr int16_t kNoTable = INT16_MIN;

struct SavedModes {
  const void* holder = nullptr;  // null: nothing to put back
  bool read_only = false;        // the holder's open was OpenCatalogueReadOnly
  std::array<int16_t, 4> data_modes{};
};
SavedModes g_saved;

}  // namespace

// Befriended by CDRDatabase: sets the object's path and table pointers as
// CreateOpenDb does, so every other operation and Done() work unchanged.
// `read_only` false opens for writing with the tables to itself
// (ISAM_MODE_EXCLUSIVE), and the recovery of an unclean table is written
// back, as OpenDb writes it.
class ReadOnlyOpen {
 public:
  static bool Open(CDRDatabase& db, const std::string& base, bool read_only) {
    const std::string path(base.c_str());
    if (!IsCatalogueBase(path) || !TryHoldCatalogue(&db)) return false;
    const auto& tables = CatalogueTables();
    g_saved.holder = &db;
    g_saved.read_only = read_only;
    for (size_t i = 0; i < tables.size(); ++i) {
      ifil* table = tables[i].definition;
      g_saved.data_modes[i] = table->data_mode;
      if (read_only) table->data_mode = static_cast<int16_t>(table->data_mode | ISAM_MODE_READONLY);
    }
    db.dbPath = path;
    ifil** const pointers[] = {&db.chunkMapTable, &db.chunkInfoTable, &db.metaDataTable,
                               &db.omlDataTable};
    bool result = true;
    for (size_t i = 0; i < tables.size(); ++i) {
      ifil* table = tables[i].definition;
      *pointers[i] = table;
      table->file_name = db.dbPath.data();
      table->table_number = kNoTable;
      const int st =
          read_only ? engine::OpenTable(table, tables[i].data_ext, tables[i].index_ext, true)
                    : engine::OpenTableExclusive(table, tables[i].data_ext, tables[i].index_ext);
      if (st != ISAM_OK) {
        if (i == 0) return false;
        result = false;
      }
    }
    // Read-only, in memory only; for writing, written back.
    if (result && engine::RecoverTables() != ISAM_OK) result = false;
    return result;
  }
};

bool OpenCatalogueReadOnly(CDRDatabase& db, const std::string& base) {
  return ReadOnlyOpen::Open(db, base, true);
}

bool OpenCatalogueForWriting(CDRDatabase& db, const std::string& base) {
  return ReadOnlyOpen::Open(db, base, false);
}

bool RefreshCatalogue(CDRDatabase& db) {
  if (g_saved.holder != &db || !g_saved.read_only || !HoldsCatalogue(&db)) return false;
  return engine::Refresh() == ISAM_OK;
}

void EndReadOnlyOpen(const void* holder) {
  if (g_saved.holder == nullptr || g_saved.holder != holder) return;
  const auto& tables = CatalogueTables();
  for (size_t i = 0; i < tables.size(); ++i)
    tables[i].definition->data_mode = g_saved.data_modes[i];
  g_saved.holder = nullptr;
}

}  // namespace drcatalog
