// The four tables of a restore catalogue as the engine sees them, for the
// reliability harnesses.
//
// A harness works on a Catalog: four table definitions (ifil) and the
// extensions of their files.  EngineCatalog owns a copy of the catalogue's
// layout (record lengths, keys, file extensions), so the engine-level
// harnesses need nothing but isam.h; the catalogue-level harnesses point a
// Catalog at the library's exported definitions instead.  Either way every
// call reads the table number from the definition at the moment of the
// call, as the library does.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "isam.h"

namespace reliability {

inline constexpr int kTables = 4;
enum TableIndex { kChunkMap = 0, kChunkInfo = 1, kMetaData = 2, kOmlData = 3 };

struct TableFiles {
  const char* name;
  const char* data_ext;
  const char* index_ext;
};
// In the catalogue's order of opening: chunk map, chunk info, metadata, OML.
inline constexpr TableFiles kTableFiles[kTables] = {{"chunkmap", ".dat", ".idx"},
                                                    {"chunkinfo", ".cdb", ".cdx"},
                                                    {"metadata", ".mdb", ".mdx"},
                                                    {"omldata", ".odb", ".odx"}};
inline constexpr const char* kFileExtensions[2 * kTables] = {".dat", ".idx", ".cdb", ".cdx",
                                                             ".mdb", ".mdx", ".odb", ".odx"};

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

// Starts the engine with the catalogue's fixed start-up values.
inline int16_t StartEngine() { return INTISAMX(9, 7, 32, 5, 0, nullptr, nullptr, nullptr); }

}  // namespace reliability
