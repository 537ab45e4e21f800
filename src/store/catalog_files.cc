/*
 * Pairs the names and extensions of kCatalogueTableFiles with the process-wide table definitions.
 * File paths, name lookup and the check for existing files follow from that list, while table
 * information also needs the catalogue to be held. Creation runs through a temporary CDRDatabase,
 * whose Done() closes the new tables again.
 */
#include "store/catalog_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "isam/engine_calls.h"
#include "store/open_guard.h"

namespace drcatalog {

const std::array<CatalogueTable, 4>& CatalogueTables() {
  // Paired by index with kCatalogueTableFiles, so both must keep one order; a swap would open a
  // table under another's extensions.
  static constexpr std::array<ifil*, 4> kDefinitions = {&AFileChunkMap, &Chunks, &AFileMetaData,
                                                        &OMLData};
  static const std::array<CatalogueTable, 4> tables = [] {
    std::array<CatalogueTable, 4> t{};
    for (size_t i = 0; i < t.size(); ++i) {
      const CatalogueTableFiles& f = kCatalogueTableFiles[i];
      t[i] = {f.name, kDefinitions[i], f.data_ext, f.index_ext};
    }
    return t;
  }();
  return tables;
}

std::array<std::string, 8> CatalogFilePaths(const std::string& base) {
  std::array<std::string, 8> paths;
  size_t i = 0;
  for (const CatalogueTableFiles& t : kCatalogueTableFiles) {
    paths[i++] = base + t.data_ext;
    paths[i++] = base + t.index_ext;
  }
  return paths;
}

bool IsCatalogueBase(const std::string& base) { return !base.empty() && base.back() != '/'; }

const CatalogueTable* FindCatalogueTable(std::string_view name) {
  for (const CatalogueTable& t : CatalogueTables()) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

std::string CatalogueTableNames() {
  std::string names;
  for (const CatalogueTableFiles& t : kCatalogueTableFiles) {
    if (!names.empty()) names += ", ";
    names += t.name;
  }
  return names;
}

bool NoCatalogueFiles(const std::string& base) {
  for (const std::string& path : CatalogFilePaths(base)) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as a file, and so does a
    // failed lookup other than ENOENT, such as EACCES.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  }
  return true;
}

int OpenTableInfo(const ifil* table, isam_table_info* info) {
  if (info == nullptr) return DR_BAD_ARGUMENT;
  for (const CatalogueTable& t : CatalogueTables()) {
    // Matched by address, so a copy of a definition is refused even when its contents are equal.
    if (t.definition != table) continue;
    if (!CatalogueHeld()) return ISAM_NOT_OPEN;
    return engine::Info(*table, info);
  }
  return DR_BAD_ARGUMENT;
}

bool CreateCatalogue(const std::string& base, std::string* why) {
  std::string text;
  bool created = false;
  // Tested before Init(), because the Done() below would stop the engine under the catalogue's
  // holder.
  if (CatalogueHeld()) {
    text = "a catalogue is open in this process";
  } else if (!IsCatalogueBase(std::string(base.c_str()))) {
    text = "no catalogue can be named by an empty path or one ending in '/'";
  } else {
    CDRDatabase db;
    created = db.Init() && db.CreateDb(base);
    if (!created) text = isam_last_error();
    db.Done();
  }
  if (why != nullptr) *why = text;
  return created;
}

}  // namespace drcatalog
