/*
 * Finds backends through one static table of names and factory functions. BackendNames and
 * MakeBackend both walk it from the top, so row order sets the report order.
 */
#include "backends/registry.h"

namespace drbench {
namespace {

struct Entry {
  const char* name;
  std::unique_ptr<Backend> (*make)();
};

// The null row keeps the array from being empty when no backend is built in; both loops skip it.
constexpr Entry kEntries[] = {
#ifdef DRBENCH_HAVE_CATALOG
    {"drcatalog", MakeCatalogBackend},
#endif
#ifdef DRBENCH_HAVE_ISAM
    {"isam", MakeIsamBackend},
#endif
#ifdef DRBENCH_HAVE_SQLITE
    {"sqlite", MakeSqliteBackend},
#endif
#ifdef DRBENCH_HAVE_BDB
    {"bdb", MakeBdbBackend},
#endif
#ifdef DRBENCH_HAVE_LMDB
    {"lmdb", MakeLmdbBackend},
#endif
    {nullptr, nullptr},
};

}  // namespace

std::vector<std::string> BackendNames() {
  std::vector<std::string> names;
  for (const Entry& e : kEntries) {
    if (e.name != nullptr) names.emplace_back(e.name);
  }
  return names;
}

std::unique_ptr<Backend> MakeBackend(const std::string& name) {
  for (const Entry& e : kEntries) {
    if (e.name != nullptr && name == e.name) return e.make();
  }
  return nullptr;
}

}  // namespace drbench
