// The leaves of `drcat query BASE ...`.  Each registers itself on the query
// group; `base` is filled by the group's BASE argument before any leaf runs.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "io.h"

namespace drcat {

using BasePath = std::shared_ptr<const std::string>;

void AddQueryAfile(CLI::App& query, const BasePath& base, const Io& io, int* exit_code);
void AddQueryAfiles(CLI::App& query, const BasePath& base, const Io& io, int* exit_code);
void AddQueryJobs(CLI::App& query, const BasePath& base, const Io& io, int* exit_code);
void AddQueryChunks(CLI::App& query, const BasePath& base, const Io& io, int* exit_code);
void AddQueryCatalogued(CLI::App& query, const BasePath& base, const Io& io, int* exit_code);
void AddQueryDisplay(CLI::App& query, const BasePath& base, const Io& io, int* exit_code);
void AddQueryOml(CLI::App& query, const BasePath& base, const Io& io, int* exit_code);

}  // namespace drcat
