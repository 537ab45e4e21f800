// The four tables of a restore catalogue as the engine sees them, for the
// reliability harnesses.
//
// A harness works on a Catalog: four table definitions (ifil) and the
// extensions of their files.  EngineCatalog owns a copy of the catalogue's
// layout (record lengths and keys; the names and file extensions are the
// library's header-only list), so the engine-level harnesses link nothing
// but the engine; the catalogue-level harnesses point a
// Catalog at the library's exported definitions instead.  Either way every
// call reads the table number from the definition at the moment of the
// call, as the library does.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "drcatalog_maintenance.h"
#include "isam.h"
#include "support/catalogue_files.h"
#include "support/start_engine.h"

namespace reliability {

inline constexpr int kTables = 4;
enum TableIndex { kChunkMap = 0, kChunkInfo = 1, kMetaData = 2, kOmlData = 3 };

// The library's names and extensions, in the catalogue's order of opening:
// chunk map, chunk info, metadata, OML.
using TableFiles = drcatalog::CatalogueTableFiles;
inline constexpr const auto& kTableFiles = drcatalog::kCatalogueTableFiles;
static_assert(kTableFiles.size() == kTables);
inline constexpr const auto& kFileExtensions = isam::testing::kCatalogueExtensions;

// Four definitions, in kTableFiles order; not owned.
struct Catalog {
  std::array<ifil*, kTables> tables{};

  int16_t number(int t) const { return tables[t]->table_number; }
  // Points every definition's file name at `base` (which must outlive
  // the calls) and creates, or opens, the four tables.  Returns the first
  // failing status (the other tables are still tried) or ISAM_OK.
  int16_t CreateAll(char* base) const;
  int16_t OpenAll(char* base) const;
  // CLIFIL on every table; returns the first failing status.
  int16_t CloseAll() const;
  int16_t CloseOne(int t) const { return CLIFIL(tables[t]); }
  int16_t OpenOne(int t, char* base) const;
};

// The catalogue's layout, owned by the harness.
class EngineCatalog {
 public:
  EngineCatalog();
  EngineCatalog(const EngineCatalog&) = delete;
  EngineCatalog& operator=(const EngineCatalog&) = delete;

  const Catalog& catalog() const { return catalog_; }

 private:
  std::array<ifil, kTables> defs_{};
  std::array<isam_keydef, 9> keys_{};
  std::array<isam_segdef, 9> segments_{};
  Catalog catalog_;
};

// The harnesses over the engine alone cannot call the library's
// StartEngine(), so every harness starts the engine as the engine tests do.
using isam::testing::StartEngine;

}  // namespace reliability
