#include "query_session.h"

#include <sys/stat.h>

#include "open_report.h"
#include "table_session.h"

namespace drcat {
namespace {

std::string FileOf(const std::string& base, size_t i) {
  const TableRef& t = CatalogTables()[i / 2];
  return base + (i % 2 == 0 ? t.data_ext : t.index_ext);
}

}  // namespace

QuerySession::QuerySession(const std::string& base, const Io& io) : base_(base), guard_(true) {
  for (size_t i = 0; i < modes_.size(); ++i) {
    struct stat st {};
    present_[i] = ::lstat(FileOf(base_, i).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    modes_[i] = st.st_mode & 07777;
  }
  ok_ = db_.Init() && db_.OpenDb(base_);
  if (ok_) return;
  db_.Done();
  TableSession diagnosis(base_, TableSession::Access::kReadOnly);
  if (ReportOpens(diagnosis, io)) {
    io.err << "drcat: cannot open the catalogue " << base_ << '\n';
  }
}

QuerySession::~QuerySession() {
  db_.Done();
  for (size_t i = 0; i < modes_.size(); ++i) {
    // Best effort, as the library's own chmod: a file we may not chmod was
    // not changed by it either.
    struct stat st {};
    if (!present_[i] || ::lstat(FileOf(base_, i).c_str(), &st) != 0) continue;
    if ((st.st_mode & 07777) != modes_[i]) (void)::chmod(FileOf(base_, i).c_str(), modes_[i]);
  }
}

}  // namespace drcat
