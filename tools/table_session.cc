/*
 * Opens a catalogue's tables by lending the library's shared definitions this session's path, and
 * gives them back at the end. The constructor saves the file names, starts the engine and records
 * an entry for each table it tries, opened or not. Close goes through those entries, and the
 * destructor runs it if nobody has, then restores the names.
 */
#include "table_session.h"

#include <sstream>

namespace drcat {

TableSession::TableSession(std::string base, Access access, const std::string& only)
    : base_(std::move(base)), guard_(access == Access::kReadOnly) {
  // Saved before the early return below, because the destructor restores every table's name even
  // when the engine did not start.
  for (const TableRef& t : CatalogTables()) saved_names_.push_back(t.definition->file_name);
  start_status_ = drcatalog::StartEngine();
  if (start_status_ != ISAM_OK) return;
  for (const TableRef& t : CatalogTables()) {
    if (!only.empty() && only != t.name) continue;
    // Points into the member, not the parameter, which has been moved from; base_ must not change
    // while the session lives.
    t.definition->file_name = base_.data();
    const int16_t mode = t.definition->data_mode;
    if (access == Access::kRepair)
      t.definition->data_mode = static_cast<int16_t>(mode | ISAM_MODE_REPAIR);
    Entry e{&t, OPNIFILX(t.definition, t.data_ext, t.index_ext, nullptr), 0, {}};
    t.definition->data_mode = mode;
    if (e.open_status == ISAM_OK) e.table_number = t.definition->table_number;
    if (e.open_status != ISAM_OK) e.open_error = isam_last_error();
    entries_.push_back(e);
  }
  // The cut after a crash needs every table of the catalogue: with one
  // missing, or only one asked for, each table shows what its own header
  // vouches for (a write forces the recovery with the tables open then).
  bool all_open = only.empty();
  for (const Entry& e : entries_) all_open = all_open && e.open_status == ISAM_OK;
  if (all_open) (void)isam_recover();
}

bool TableSession::Close(const Io& io) {
  if (closed_) return true;
  // Set before the closes, so a second call returns true even if this one fails.
  closed_ = true;
  bool all_closed = true;
  for (const Entry& e : entries_) {
    if (e.open_status != ISAM_OK) continue;
    const int16_t st = CLIFIL(e.table->definition);
    if (st == ISAM_OK) continue;
    all_closed = false;
    io.err << "drcat: close table " << e.table->name << ": " << isam_last_error() << " (status "
           << st << ")\n";
  }
  (void)CLISAM();
  return all_closed;
}

TableSession::~TableSession() {
  if (!closed_) {
    std::ostringstream unreported;
    const Io quiet{unreported, unreported};
    (void)Close(quiet);
  }
  const auto& tables = CatalogTables();
  for (size_t i = 0; i < tables.size(); ++i) tables[i].definition->file_name = saved_names_[i];
}

std::string TableSession::FilesOf(const TableRef& table) const {
  return base_ + table.data_ext + " / " + base_ + table.index_ext;
}

}  // namespace drcat
