// The backends this build has: each peer is compiled only when its library
// was found, so the list is decided by CMake (DRBENCH_HAVE_* definitions).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/backend.h"

namespace drbench {

std::unique_ptr<Backend> MakeSqliteBackend();
std::unique_ptr<Backend> MakeBdbBackend();
// Berkeley DB with its environment shared by processes (bdb_backend.cc).
std::unique_ptr<Backend> MakeBdbSharedBackend();
std::unique_ptr<Backend> MakeLmdbBackend();
std::unique_ptr<Backend> MakeIsamBackend();
std::unique_ptr<Backend> MakeCatalogBackend();

// Names of the backends built in, in report order.
std::vector<std::string> BackendNames();
// A backend by name; null if it is not built in.
std::unique_ptr<Backend> MakeBackend(const std::string& name);

}  // namespace drbench
