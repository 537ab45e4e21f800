// drcat query BASE WHAT ...: questions answered by the catalogue library,
// from a read-only open.
#include "query.h"

#include "commands.h"

namespace drcat {

void AddQueryCommand(CLI::App& app, const Io& io, int* exit_code) {
  auto base = std::make_shared<std::string>();
  CLI::App* query = app.add_subcommand("query", "Ask the catalogue (read-only)");
  query->add_option("BASE", *base, "Base path of the catalogue")->required();
  query->require_subcommand(1);
  AddQueryAfile(*query, base, io, exit_code);
  AddQueryAfiles(*query, base, io, exit_code);
  AddQueryJobs(*query, base, io, exit_code);
  AddQueryChunks(*query, base, io, exit_code);
  AddQueryCatalogued(*query, base, io, exit_code);
  AddQueryDisplay(*query, base, io, exit_code);
  AddQueryOml(*query, base, io, exit_code);
}

}  // namespace drcat
