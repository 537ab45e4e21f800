#include "open_report.h"

#include <sys/stat.h>

#include <cerrno>

#include "status_text.h"

namespace drcat {
namespace {

// The engine's own text names the file that failed; without it, both
// files of the table are named.
std::string OpenFailure(const TableSession& session, const TableSession::Entry& e) {
  if (e.open_error.empty())
    return "(" + session.FilesOf(*e.table) + "): " + StatusText(e.open_status);
  return e.open_error + " (status " + std::to_string(e.open_status) + ")";
}

}  // namespace

// A name that cannot be looked up for another reason (permission, say)
// does not count as missing.
bool NoFileOfTheCatalogue(const std::string& base) {
  for (const TableRef& t : CatalogTables()) {
    for (const char* ext : {t.data_ext, t.index_ext}) {
      struct stat st {};
      if (::lstat((base + ext).c_str(), &st) == 0 || errno != ENOENT) return false;
    }
  }
  return true;
}

bool ReportOpens(const TableSession& session, const Io& io) {
  if (session.start_status() != ISAM_OK) {
    io.err << "drcat: cannot start the engine: " << StatusText(session.start_status()) << '\n';
    return false;
  }
  bool all_open = true;
  bool any_not_found = false;
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status != ISAM_OK) all_open = false;
    if (e.open_status == ISAM_FILE_NOT_FOUND) any_not_found = true;
  }
  if (any_not_found && NoFileOfTheCatalogue(session.base())) {
    io.err << "drcat: no catalogue at " << session.base() << " (none of its eight files exists)\n";
    return false;
  }
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status == ISAM_OK) continue;
    io.err << "drcat: cannot open table " << e.table->name << (e.open_error.empty() ? " " : ": ")
           << OpenFailure(session, e) << '\n';
  }
  return all_open;
}

bool IsDamage(int status) {
  return status == ISAM_CORRUPT || status == ISAM_BAD_VERSION || status == ISAM_NOT_PAIRED;
}

}  // namespace drcat
