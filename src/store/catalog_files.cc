#include "store/catalog_files.h"

#include "drcatalog.h"
#include "drcatalog_maintenance.h"

namespace drcatalog {

const std::array<CatalogueTable, 4>& CatalogueTables() {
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

}  // namespace drcatalog
