// An interrupted create: which files are one, and taking them back.
#include <sys/stat.h>

#include <cerrno>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "isam/engine_calls.h"

namespace drcatalog {

bool TakeBackInterruptedCreate(const std::string& base, bool remove) {
  if (NoCatalogueFiles(base)) return false;
  bool one_missing = false;
  for (const CatalogueTable& t : CatalogueTables()) {
    for (const char* ext : {t.data_ext, t.index_ext}) {
      struct stat st {};
      if (::lstat((base + ext).c_str(), &st) == 0) continue;
      // A name that cannot be looked up is not known to be missing.
      if (errno != ENOENT) return false;
      one_missing = true;
    }
  }
  if (!one_missing) return false;
  // Every table is judged before any file goes, so a catalogue with one
  // table holding records keeps all of its files.
  for (const bool removing : {false, true}) {
    if (removing && !remove) break;
    for (const CatalogueTable& t : CatalogueTables()) {
      if (engine::TakeBackCreate(base + t.data_ext, base + t.index_ext, removing) != ISAM_OK)
        return false;
    }
  }
  return true;
}

}  // namespace drcatalog
