// drcatalog_maintenance.h - opens of a catalogue for maintenance tools.
//
// What a host does with a catalogue goes through CDRDatabase (drcatalog.h).
// Tools that only look at a catalogue (drcat's queries, for one) need an
// open that guarantees to change nothing on disk, which OpenDb does not:
// it recovers and writes back an unclean table, and it runs the permission
// pass over the eight files.  The open here does neither.
#ifndef DRCATALOG_MAINTENANCE_H
#define DRCATALOG_MAINTENANCE_H

#include <string>

#include "drcatalog.h"

namespace drcatalog {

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

}  // namespace drcatalog

#endif  // DRCATALOG_MAINTENANCE_H
