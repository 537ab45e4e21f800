// drcatalog_maintenance.h - opens of a catalogue for maintenance tools.
//
// What a host does with a catalogue goes through CDRDatabase (drcatalog.h).
// Tools that only look at a catalogue (drcat's queries, for one) need an
// open that guarantees to change nothing on disk, which OpenDb does not:
// it recovers and writes back an unclean table, and it runs the permission
// pass over the eight files.  The open here does neither.
//
// Tools, tests and benchmarks that work on the tables one by one, through
// the engine, take the tables' names and files and the engine's start from
// here, so that they open what the library opens.
#ifndef DRCATALOG_MAINTENANCE_H
#define DRCATALOG_MAINTENANCE_H

#include <array>
#include <cstdint>
#include <string>

#include "drcatalog.h"

namespace drcatalog {

// A table's name ("chunkmap", "chunkinfo", "metadata", "oml") and the
// extensions of its two files, appended to the base path ("dir/cat" gives
// "dir/cat.dat").
struct CatalogueTableFiles {
  const char* name;
  const char* data_ext;
  const char* index_ext;
};

// The four tables in the order the library opens them: chunk map, chunk
// info, metadata, OML.  Defined here, in the header, so that code driving
// the engine without the library (it links libisam alone) names the same
// files.
inline constexpr std::array<CatalogueTableFiles, 4> kCatalogueTableFiles = {{
    {"chunkmap", ".dat", ".idx"},
    {"chunkinfo", ".cdb", ".cdx"},
    {"metadata", ".mdb", ".mdx"},
    {"oml", ".odb", ".odx"},
}};

// One table with the library's process-wide definition of it.
struct CatalogueTable {
  const char* name;
  ifil* definition;
  const char* data_ext;
  const char* index_ext;
};

// kCatalogueTableFiles with the definitions, in the same order.  The
// reference stays valid for the life of the process.
DRCATALOG_API const std::array<CatalogueTable, 4>& CatalogueTables();

// Starts the engine with the catalogue's start-up values and returns the
// engine's status (ISAM_OK when it runs; starting a running engine is
// harmless).  Init() is this call with the status folded into true or
// false.
DRCATALOG_API int16_t StartEngine();

// Opens the four tables of the catalogue at `base` for reading only, in the
// order and with the results of OpenDb: true when all four opened; the
// states of drcatalog.h apply (partly open when one failed: a failure of
// the first table returns at once).  REQUIRES: the engine started (Init()).
//
// Every open carries ISAM_MODE_READONLY in its data mode: the engine
// recovers an unclean table in memory only, writes nothing to either file
// and refuses every add or rewrite (ISAM_ACCESS_DENIED); other read-only
// openers share the lock.  No permission pass runs: no file's mode, owner
// or any other attribute changes.  The definitions' data modes carry the
// flag until db.Done(), which closes the tables and then puts the modes
// back as they were.
//
// Refused (false, nothing changed, no engine call) as OpenDb is: a base
// path that is empty or ends in '/', or a catalogue held by this or another
// object.
DRCATALOG_API bool OpenCatalogueReadOnly(CDRDatabase& db, const std::string& base);

// db.BackupTo(path) with progress: fn (may be null) is called now and
// then with the catalogue's slots copied so far and their total.  Also for
// a catalogue opened with OpenCatalogueReadOnly, whose files it leaves as
// they are.
DRCATALOG_API int BackupCatalogue(CDRDatabase& db, const std::string& path, isam_progress_fn fn,
                                  void* context);

}  // namespace drcatalog

#endif  // DRCATALOG_MAINTENANCE_H
