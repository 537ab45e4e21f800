#include "table_session.h"

namespace drcat {

TableSession::TableSession(std::string base, Access access, const std::string& only)
    : base_(std::move(base)), guard_(access == Access::kReadOnly) {
  for (const TableRef& t : CatalogTables()) saved_names_.push_back(t.definition->file_name);
  start_status_ = drcatalog::StartEngine();
  if (start_status_ != ISAM_OK) return;
  for (const TableRef& t : CatalogTables()) {
    if (!only.empty() && only != t.name) continue;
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
}

TableSession::~TableSession() {
  for (const Entry& e : entries_) {
    // A close status cannot change what the command already reported.
    if (e.open_status == ISAM_OK) (void)CLIFIL(e.table->definition);
  }
  (void)CLISAM();
  const auto& tables = CatalogTables();
  for (size_t i = 0; i < tables.size(); ++i) tables[i].definition->file_name = saved_names_[i];
}

std::string TableSession::FilesOf(const TableRef& table) const {
  return base_ + table.data_ext + " / " + base_ + table.index_ext;
}

}  // namespace drcat
