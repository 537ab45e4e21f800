#include "open_report.h"

#include "exit_codes.h"
#include "status_text.h"

namespace drcat {
namespace {

// The engine's own text names the file that failed; without it, both
// files of the table are named.
std::string OpenFailure(const MaintenanceSession& session, size_t i) {
  const drcatalog::SessionTable& t = session.tables()[i];
  if (t.open_error.empty()) return "(" + session.FilesOf(i) + "): " + StatusText(t.open_status);
  return t.open_error + " (status " + std::to_string(t.open_status) + ")";
}

void NoCatalogue(const std::string& base, const Io& io) {
  io.err << "drcat: no catalogue at " << base << " (none of its eight files exists)\n";
}

}  // namespace

bool ReportOpens(const MaintenanceSession& session, const Io& io) {
  if (session.start_status() == DR_BAD_ARGUMENT) {
    // The library named no catalogue by the path, or one is open already.
    if (NoFileOfTheCatalogue(session.base())) {
      NoCatalogue(session.base(), io);
    } else {
      io.err << "drcat: cannot open the catalogue " << session.base() << ": "
             << StatusText(session.start_status()) << '\n';
    }
    return false;
  }
  if (session.start_status() != ISAM_OK) {
    io.err << "drcat: cannot start the engine: " << StatusText(session.start_status()) << '\n';
    return false;
  }
  bool any_not_found = false;
  for (const drcatalog::SessionTable& t : session.tables()) {
    if (t.open_status == ISAM_FILE_NOT_FOUND) any_not_found = true;
  }
  if (any_not_found && NoFileOfTheCatalogue(session.base())) {
    NoCatalogue(session.base(), io);
    return false;
  }
  // Another opener holds the whole catalogue: one line for it, not one
  // per table.
  bool all_locked = !session.tables().empty();
  for (const drcatalog::SessionTable& t : session.tables()) {
    if (t.open_status != ISAM_LOCKED) all_locked = false;
  }
  if (all_locked) {
    io.err << "drcat: cannot open the catalogue " << session.base() << ": "
           << StatusText(ISAM_LOCKED) << " (another process has it open)\n";
    return false;
  }
  for (size_t i = 0; i < session.tables().size(); ++i) {
    const drcatalog::SessionTable& t = session.tables()[i];
    if (t.open_status == ISAM_OK) continue;
    io.err << "drcat: cannot open table " << t.table->name << (t.open_error.empty() ? " " : ": ")
           << OpenFailure(session, i) << '\n';
  }
  return session.AllOpen();
}

int OpenFailedExit(const MaintenanceSession& session) {
  bool no_memory = session.start_status() == ISAM_NO_MEMORY;
  for (const drcatalog::SessionTable& t : session.tables()) {
    if (t.open_status == ISAM_NO_MEMORY) no_memory = true;
  }
  return no_memory ? kExitFailed : kExitOpenFailed;
}

bool CloseSession(MaintenanceSession& session, const Io& io) {
  const auto failures = session.Close();
  for (const MaintenanceSession::CloseFailure& f : failures) {
    io.err << "drcat: close table " << session.tables()[f.table].table->name << ": " << f.text
           << " (status " << f.status << ")\n";
  }
  return failures.empty();
}

bool IsDamage(int status) {
  return status == ISAM_CORRUPT || status == ISAM_BAD_VERSION || status == ISAM_NOT_PAIRED;
}

}  // namespace drcat
