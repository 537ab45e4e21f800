#include "store/catalog_files.h"

namespace drcatalog {

std::array<std::string, 8> CatalogFilePaths(const std::string& base) {
  std::array<std::string, 8> paths;
  size_t i = 0;
  for (const TableFiles& t : {kChunkMapFiles, kChunkInfoFiles, kMetaDataFiles, kOMLDataFiles}) {
    paths[i++] = base + t.data_ext;
    paths[i++] = base + t.index_ext;
  }
  return paths;
}

bool IsCatalogueBase(const std::string& base) { return !base.empty() && base.back() != '/'; }

}  // namespace drcatalog
