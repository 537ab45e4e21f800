// MaintenanceSession (drcatalog_maintenance.h): the tables of one
// catalogue opened one by one, each through its own copy of the library's
// definition.
//
// Invariants:
//   1. state_->copies[i] is the definition table i was opened with; its
//      file_name points into state_->base, which never changes, so the
//      copy stays valid for every engine call until Close().
//   2. state_->open[i] is true exactly while table i is open in the engine.
//   3. While state_->held, this session holds the process's catalogue
//      (open_guard.h); it lets go only in its destructor.
#include <climits>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "isam/engine_calls.h"
#include "store/catalog_files.h"
#include "store/open_guard.h"

namespace drcatalog {
namespace {

// As CreateOpenDb: a failed open leaves a table number that names no table.
constexpr int16_t kNoTable = INT16_MIN;

int16_t ModeBits(TableAccess access) {
  switch (access) {
    case TableAccess::kReadOnly:
      return ISAM_MODE_READONLY;
    case TableAccess::kRepair:
      return ISAM_MODE_REPAIR;
    case TableAccess::kReadWrite:
      break;
  }
  return 0;
}

// Registers a sink (or none) for the length of one call and removes it
// afterwards, so that no report reaches a sink whose owner has gone.  The
// registration is made for every call, an empty sink included, so that
// even a removal that failed cannot leave an old sink to a later call.
class ProgressScope {
 public:
  ProgressScope(const ifil& table, ProgressSink sink) : table_(table) {
    set_ = engine::SetProgress(table_, sink.fn, sink.fn != nullptr ? sink.context : nullptr) ==
               ISAM_OK &&
           sink.fn != nullptr;
  }
  ~ProgressScope() {
    if (set_) static_cast<void>(engine::SetProgress(table_, nullptr, nullptr));
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  const ifil& table_;
  bool set_ = false;
};

}  // namespace

struct MaintenanceSession::State {
  std::string base;
  TableAccess access = TableAccess::kReadOnly;
  int start_status = ISAM_OK;
  bool held = false;
  bool closed = false;
  std::vector<SessionTable> tables;
  std::vector<ifil> copies;
  std::vector<bool> open;

  // The copy of table i when it is open; null otherwise.
  ifil* Open(size_t i) {
    if (closed || i >= tables.size() || !open[i]) return nullptr;
    return &copies[i];
  }
};

MaintenanceSession::MaintenanceSession(const std::string& base, TableAccess access,
                                       std::string_view only)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.base = std::string(base.c_str());
  s.access = access;
  if (!IsCatalogueBase(s.base) || !TryHoldCatalogue(this)) {
    s.start_status = DR_BAD_ARGUMENT;
    s.closed = true;
    return;
  }
  s.held = true;
  s.start_status = StartEngine();
  if (s.start_status != ISAM_OK) return;
  const auto& all = CatalogueTables();
  // Reserved once: the copies must not move while the engine may read them.
  s.copies.reserve(all.size());
  for (const CatalogueTable& t : all) {
    if (!only.empty() && only != t.name) continue;
    ifil copy = *t.definition;
    copy.file_name = s.base.data();
    copy.data_mode = static_cast<int16_t>(copy.data_mode | ModeBits(access));
    copy.table_number = kNoTable;
    s.copies.push_back(copy);
    // A writing session is maintenance: it has the table to itself.
    const int st = access == TableAccess::kReadOnly
                       ? engine::OpenTable(&s.copies.back(), t.data_ext, t.index_ext, true)
                       : engine::OpenTableExclusive(&s.copies.back(), t.data_ext, t.index_ext);
    s.tables.push_back({&t, st, st == ISAM_OK ? std::string() : LastError()});
    s.open.push_back(st == ISAM_OK);
  }
  // The cut after a crash needs every table of the catalogue: with one
  // missing, or only one asked for, each table shows what its own header
  // vouches for (a write forces the recovery with the tables open then).
  // A table that fails to recover answers every later call with the
  // failure, so the command working on it reports it.
  bool all_open = only.empty();
  for (bool open : s.open) all_open = all_open && open;
  if (all_open) static_cast<void>(engine::RecoverTables());
}

MaintenanceSession::~MaintenanceSession() {
  static_cast<void>(Close());
  if (state_->held) ReleaseCatalogue(this);
}

int MaintenanceSession::start_status() const { return state_->start_status; }
TableAccess MaintenanceSession::access() const { return state_->access; }
const std::string& MaintenanceSession::base() const { return state_->base; }
const std::vector<SessionTable>& MaintenanceSession::tables() const { return state_->tables; }

std::string MaintenanceSession::FilesOf(size_t i) const {
  const CatalogueTable& t = *state_->tables.at(i).table;
  return state_->base + t.data_ext + " / " + state_->base + t.index_ext;
}

bool MaintenanceSession::AllOpen() const {
  if (state_->start_status != ISAM_OK) return false;
  for (const SessionTable& t : state_->tables) {
    if (t.open_status != ISAM_OK) return false;
  }
  return true;
}

std::string MaintenanceSession::LastError() { return isam_last_error(); }

int MaintenanceSession::Info(size_t i, isam_table_info* info) const {
  ifil* t = state_->Open(i);
  if (t == nullptr || info == nullptr) return DR_BAD_ARGUMENT;
  return engine::Info(*t, info);
}

int MaintenanceSession::Refresh() {
  if (state_->closed || state_->access != TableAccess::kReadOnly) return DR_BAD_ARGUMENT;
  return engine::Refresh();
}

int MaintenanceSession::Verify(size_t i, isam_finding_fn fn, void* context, ProgressSink progress) {
  ifil* t = state_->Open(i);
  if (t == nullptr) return DR_BAD_ARGUMENT;
  const ProgressScope scope(*t, progress);
  return engine::Verify(*t, fn, context);
}

int MaintenanceSession::Salvage(size_t i, isam_finding_fn fn, void* context,
                                ProgressSink progress) {
  ifil* t = state_->Open(i);
  if (t == nullptr) return DR_BAD_ARGUMENT;
  const ProgressScope scope(*t, progress);
  return engine::Salvage(*t, fn, context);
}

int MaintenanceSession::Compact(size_t i, ProgressSink progress) {
  ifil* t = state_->Open(i);
  if (t == nullptr) return DR_BAD_ARGUMENT;
  const ProgressScope scope(*t, progress);
  return engine::Compact(*t);
}

int MaintenanceSession::First(size_t i, void* record) {
  ifil* t = state_->Open(i);
  if (t == nullptr || record == nullptr) return DR_BAD_ARGUMENT;
  return engine::ReadFirst(*t, 1, record);
}

int MaintenanceSession::Next(size_t i, void* record) {
  ifil* t = state_->Open(i);
  if (t == nullptr || record == nullptr) return DR_BAD_ARGUMENT;
  return engine::ReadNext(*t, 1, record);
}

int MaintenanceSession::Add(size_t i, const void* record) {
  ifil* t = state_->Open(i);
  if (t == nullptr || record == nullptr) return DR_BAD_ARGUMENT;
  return engine::Add(*t, record);
}

std::vector<MaintenanceSession::CloseFailure> MaintenanceSession::Close() {
  std::vector<CloseFailure> failures;
  State& s = *state_;
  if (s.closed) return failures;
  s.closed = true;
  for (size_t i = 0; i < s.tables.size(); ++i) {
    if (!s.open[i]) continue;
    s.open[i] = false;
    const int st = engine::CloseTableChecked(&s.copies[i]);
    if (st != ISAM_OK) failures.push_back({i, st, LastError()});
  }
  engine::Stop();
  return failures;
}

}  // namespace drcatalog
