#include "open_report.h"

#include "status_text.h"

namespace drcat {

bool ReportOpens(const TableSession& session, const Io& io) {
  if (session.start_status() != ISAM_OK) {
    io.err << "drcat: cannot start the engine: " << StatusText(session.start_status()) << '\n';
    return false;
  }
  bool all_open = true;
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status == ISAM_OK) continue;
    all_open = false;
    io.err << "drcat: cannot open table " << e.table->name << " (" << session.FilesOf(*e.table)
           << "): " << StatusText(e.open_status) << '\n';
    if (!e.open_error.empty()) io.err << "drcat:   " << e.open_error << '\n';
  }
  return all_open;
}

bool IsDamage(int status) {
  return status == ISAM_CORRUPT || status == ISAM_BAD_VERSION || status == ISAM_NOT_PAIRED;
}

}  // namespace drcat
