// The tear-down check of the catalogue and tool test fixtures: the
// engine's verify over the four tables of a catalogue (verify_tables.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "support/verify_tables.h"

namespace drcatalog::testing {

// Verifies each of the four catalogue tables that is open; false (and a
// test failure per table) when one has findings.
inline bool ExpectOpenCatalogueVerifies() {
  bool clean = true;
  for (const ifil* def : {&AFileChunkMap, &Chunks, &AFileMetaData, &OMLData}) {
    if (!isam::testing::ExpectOpenTableVerifies(*def)) clean = false;
  }
  return clean;
}

// Opens the closed catalogue at base for reading only, which changes
// nothing on disk, verifies its four tables and closes it again.  A
// catalogue that does not open is a failure too.  REQUIRES: no catalogue
// open in the process.
inline bool ExpectCatalogueVerifies(const std::string& base) {
  CDRDatabase db;
  if (!db.Init() || !OpenCatalogueReadOnly(db, base)) {
    ADD_FAILURE() << "the catalogue " << base
                  << " does not open for its verify at the end of the test: " << isam_last_error();
    db.Done();
    return false;
  }
  const bool clean = ExpectOpenCatalogueVerifies();
  db.Done();
  return clean;
}

}  // namespace drcatalog::testing
