/*
 * Opens the catalogue for one query and, when that fails, opens it again to explain why.
 */
#include "query_session.h"

#include "drcatalog_maintenance.h"
#include "open_report.h"

namespace drcat {

QuerySession::QuerySession(const std::string& base, const Io& io) {
  ok_ = db_.Init() && drcatalog::OpenCatalogueReadOnly(db_, base);
  if (ok_) return;
  // Close whatever did open before the diagnosis opens the tables again.
  db_.Done();
  MaintenanceSession diagnosis(base, drcatalog::TableAccess::kReadOnly);
  if (ReportOpens(diagnosis, io)) {
    io.err << "drcat: cannot open the catalogue " << base << '\n';
  }
}

QuerySession::~QuerySession() { db_.Done(); }

}  // namespace drcat
