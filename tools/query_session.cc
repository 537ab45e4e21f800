#include "query_session.h"

#include "open_report.h"
#include "table_session.h"

namespace drcat {

QuerySession::QuerySession(const std::string& base, const Io& io) : guard_(true) {
  ok_ = db_.Init() && db_.OpenDb(base);
  if (ok_) return;
  db_.Done();
  TableSession diagnosis(base, TableSession::Access::kReadOnly);
  if (ReportOpens(diagnosis, io)) {
    io.err << "drcat: cannot open the catalogue " << base << '\n';
  }
}

QuerySession::~QuerySession() { db_.Done(); }

}  // namespace drcat
