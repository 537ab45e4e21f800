// The catalogue's four table definitions, for driving the engine alone
// through isam.h with the same records and keys as the catalogue library.
#pragma once

#include "isam.h"

namespace drbench {

enum IsamTable { kIsamChunkMap, kIsamChunkInfo, kIsamMetadata, kIsamOml, kIsamTableCount };

struct IsamTableDef {
  ifil* definition;
  const char* data_ext;
  const char* index_ext;
};

// The definitions, process-wide like the library's; file names are set by
// the caller before each open or create.
extern const IsamTableDef kIsamTables[kIsamTableCount];

}  // namespace drbench
