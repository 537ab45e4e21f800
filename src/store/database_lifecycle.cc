// CDRDatabase: construction, the engine's start and stop, open and create
// of the four tables, close, and removal of the files.
//
// Invariants:
//   1. A table pointer is null or the address of that table's definition.
//   2. A pointer is set before its table's open or create and stays set
//      when that fails, until Done().
//   3. While any pointer is set, this object holds the process's catalogue
//      (open_guard.h).
//   4. A definition's file_name, once this object set it, points into
//      dbPath; dbPath changes only at an open or create that passed the
//      guard, so it stays valid for every engine call until Done().
#include <unistd.h>

#include <climits>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "isam/engine_calls.h"
#include "store/catalog_files.h"
#include "store/file_modes.h"
#include "store/open_guard.h"
#include "store/read_only_open.h"

namespace {

// Written into a definition's table number before its open or create, so
// a failed open leaves a number that names no table (with any key offset
// it stays negative) rather than a stale number that the engine may have
// given to another table since.
constexpr int16_t kNoTable = INT16_MIN;

// Points the definition at the base path and opens or creates its table.
int OpenOneTable(const drcatalog::CatalogueTable& t, std::string& path, bool open) {
  t.definition->file_name = path.data();
  t.definition->table_number = kNoTable;
  return drcatalog::engine::OpenTable(t.definition, t.data_ext, t.index_ext, open);
}

}  // namespace

CDRDatabase::CDRDatabase()
    : chunkMapTable(nullptr),
      chunkInfoTable(nullptr),
      metaDataTable(nullptr),
      omlDataTable(nullptr),
      displayFirstChunk(false) {}

CDRDatabase::~CDRDatabase() { Done(); }

bool CDRDatabase::Init() { return drcatalog::engine::Start(); }

bool CDRDatabase::Init(std::string path) {
  // A refused open makes no engine call at all, the start included.
  if (drcatalog::CatalogueHeld()) return false;
  if (!drcatalog::IsCatalogueBase(std::string(path.c_str()))) return false;
  if (!Init()) return false;
  return OpenDb(std::move(path));
}

bool CDRDatabase::OpenDb(std::string path) { return CreateOpenDb(std::move(path), true); }

bool CDRDatabase::CreateDb(std::string path) { return CreateOpenDb(std::move(path), false); }

// The public signature takes the path by value; it is only read here.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool CDRDatabase::CreateOpenDb(std::string path, bool open) {
  // No catalogue is named, so neither the files nor the hold are touched.
  if (!drcatalog::IsCatalogueBase(std::string(path.c_str()))) return false;
  if (!drcatalog::TryHoldCatalogue(this)) return false;
  bool result = true;
  dbPath = std::string(path.c_str());
  // What a create killed half-way left is finished by this one.
  if (!open) static_cast<void>(drcatalog::TakeBackInterruptedCreate(dbPath, true));

  ifil** const pointers[] = {&chunkMapTable, &chunkInfoTable, &metaDataTable, &omlDataTable};
  const auto& tables = drcatalog::CatalogueTables();
  for (size_t i = 0; i < tables.size(); ++i) {
    *pointers[i] = tables[i].definition;
    const int st = OpenOneTable(tables[i], dbPath, open);
    if (i == 0) {
      // Once, after the first table: when opening, all eight files exist now.
      drcatalog::ApplyCatalogFileModes(dbPath);
      if (st != ISAM_OK) return false;
    } else if (st != ISAM_OK) {
      result = false;
    }
  }
  // A crash's recovery cuts the four tables at one point of the host's
  // writes, which needs all four open; with one missing it waits (a write
  // forces it with the tables open then).
  if (result && drcatalog::engine::RecoverTables() != ISAM_OK) result = false;
  return result;
}

void CDRDatabase::Done() { static_cast<void>(Close(nullptr)); }

int CDRDatabase::Close(std::string* why) {
  int first = 0;
  // The engine's text is read only for a caller that asks for it: Done()
  // also runs from destructors at exit, when it may no longer be there.
  auto keep = [&](int st) {
    if (st == 0 || first != 0) return;
    first = st;
    if (why != nullptr) *why = isam_last_error();
  };
  if (why != nullptr) why->clear();
  for (ifil** table : {&chunkMapTable, &chunkInfoTable, &metaDataTable, &omlDataTable}) {
    if (*table == nullptr) continue;
    const int st = drcatalog::engine::CloseTableChecked(*table);
    // A table whose open failed, or with the engine never started, had
    // nothing to close.
    if (st != ISAM_NOT_OPEN && st != ISAM_NOT_STARTED) keep(st);
    *table = nullptr;
  }
  keep(drcatalog::engine::StopChecked());
  drcatalog::EndReadOnlyOpen(this);
  drcatalog::ReleaseCatalogue(this);
  return first;
}

int CDRDatabase::DeleteDatabaseFiles() {
  // With no path the names would be the bare extensions in the current
  // directory: files of no catalogue of ours.
  if (dbPath.empty()) return 0;
  for (const std::string& file : drcatalog::CatalogFilePaths(dbPath)) {
    static_cast<void>(::unlink(file.c_str()));
  }
  return 0;
}
