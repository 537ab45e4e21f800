// The library's side of OpenCatalogueReadOnly and OpenCatalogueForWriting
// (drcatalog_maintenance.h): the data modes they replaced, kept until the
// holder's Done().
#pragma once

namespace drcatalog {

// Puts back the four definitions' data modes if `holder` opened with one of
// them and has not put them back yet; otherwise nothing.  Done() calls it after
// the tables are closed, since the engine reads the definition at close.
void EndReadOnlyOpen(const void* holder);

}  // namespace drcatalog
