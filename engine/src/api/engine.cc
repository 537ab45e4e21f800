/*
 * Hands out numbers for open tables and their keys and turns those numbers back into tables.
 * OpenTable checks a definition, reserves a run of consecutive slots in numbers_, opens or creates
 * the files and stores the owning entry in tables_. Record and key calls then go through TableFor
 * or KeyFor, which read numbers_ alone. The slots hold raw pointers into tables_, so closing a
 * table has to clear its slots too. Apart from the constructor, Get, the wake hook and the test
 * hook, the methods here expect the caller to hold mutex_ already.
 */
#include "api/engine.h"

#include <string>

#include "io/env.h"
#include "util/alloc.h"

namespace isam {

namespace {
void WakeSyncThread();
}  // namespace

// Constant-initialized (EngineLock's constructor is constexpr), so it is
// ready before any other static's constructor could call in.
EngineLock Engine::mutex_;

Engine::Engine() : index_cache_(kIndexPageSize, DefaultCacheBudget()) {
  group_.SetWakeHook(&WakeSyncThread);
  options_.index.cache_bytes = kWholeBudget;
}

// The initializer of a function-local static runs once, even when several threads arrive together.
// Nothing the constructor runs may call Get() itself, as that would re-enter the unfinished
// initialization; WakeSyncThread does call it, so the hook must not fire until construction is
// over.
Engine& Engine::Get() {
  // Never destroyed: usable from atexit paths.
  static Engine* engine = [] {
    Engine* e = new Engine();
    RegisterForkHandlers();
    return e;
  }();
  return *engine;
}

namespace {
// The group's wake hook, which it calls under the engine's lock: the
// analysis cannot follow the lock through the function pointer.
void WakeSyncThread() NO_THREAD_SAFETY_ANALYSIS { Engine::Get().WakeSyncThreadLocked(); }
}  // namespace

Status Engine::TEST_TakeDueSyncPoints() {
  EngineLockGuard lock(mutex_);
  return group_.TakeDue();
}

// Closes every table even after a failure and reports only the first error; the engine ends up
// stopped whatever the status. Inherited tables are abandoned, not closed, because their files
// belong to the parent process.
Status Engine::Stop() {
  Status first;
  for (OpenTableEntry& e : tables_) {
    if (e.inherited) {
      e.table->Abandon();
      continue;
    }
    Status st = e.table->Close();
    if (!st.ok() && first.ok()) first = st;
  }
  tables_.clear();
  numbers_.clear();
  started_ = false;
  thread_.Stop();
  ReturnFreedMemory();
  return first;
}

void Engine::SetCacheBudget(uint64_t bytes) {
  index_cache_.SetBudget(bytes == 0 ? DefaultCacheBudget() : static_cast<size_t>(bytes));
}

void Engine::MemoryInfo(isam_memory_info* info) {
  *info = {};
  // The frame count is widened to 64 bits before the multiplication. The result is a whole number
  // of pages, so it can differ from the byte count given to SetCacheBudget.
  info->cache_budget_bytes = uint64_t{index_cache_.budget_frames()} * index_cache_.page_size();
  info->cache_bytes = index_cache_.mapped_bytes();
  info->cached_bytes = index_cache_.cached_bytes();
  info->mapped_bytes = MappedBytes();
}

// Matches only the first number of a table, the one for the table itself; a key's number finds
// nothing. The pointer goes into tables_ and is invalid after the next push_back or erase.
Engine::OpenTableEntry* Engine::Find(int16_t number) {
  for (OpenTableEntry& e : tables_)
    if (e.number == number) return &e;
  return nullptr;
}

// The checks and the choice of numbers come before any file is touched, and numbers_, tables_ and
// the definition change only once the table is open. A failure up to that point therefore leaves
// no number taken.
Status Engine::OpenTable(ifil* def, const char* data_ext, const char* index_ext, bool create) {
  if (def->file_name == nullptr)
    return Status::Error(ISAM_BAD_ARGUMENT, "definition has no file name");
  // Zero and anything below -1 are refused; -1 asks for automatic numbering.
  if (def->file_number != -1 && def->file_number < 1)
    return Status::Error(ISAM_BAD_DEFINITION, "file number must be -1 or a positive number");
  const int allowed = ISAM_MODE_SHARED | ISAM_MODE_READONLY;
  // The repair and exclusive bits are accepted in data_mode only; in index_mode they count as
  // unknown.
  if ((def->data_mode & ~(allowed | ISAM_MODE_REPAIR | ISAM_MODE_EXCLUSIVE)) != 0 ||
      (def->index_mode & ~allowed) != 0)
    return Status::Error(ISAM_BAD_DEFINITION, "unknown file mode bits");
  if ((def->data_mode & ISAM_MODE_EXCLUSIVE) != 0 && (def->data_mode & ISAM_MODE_READONLY) != 0)
    return Status::Error(ISAM_BAD_DEFINITION, "exclusive mode is for writable opens only");
  if ((def->data_mode & ISAM_MODE_REPAIR) != 0 &&
      ((def->data_mode & ISAM_MODE_READONLY) != 0 || create))
    return Status::Error(ISAM_BAD_DEFINITION, "repair mode is for writable opens only");
  TableSchema schema;
  ISAM_RETURN_IF_ERROR(TableSchema::FromDefinition(*def, &schema));
  // One number for the table and one for each key, in a row: a table with 2 keys placed at 5 takes
  // 5, 6 and 7.
  const size_t needed = schema.keys.size() + 1;

  // Numbers: the one the definition asks for, or the lowest free run.
  int first = -1;
  // True when the whole run starting at start fits in 16 bits and is unused. With 3 numbers
  // needed, the highest start is 32765, as 32765 + 3 - 1 = 32767. Numbers past the end of numbers_
  // have never been given out and count as free, while an inherited slot is taken although its
  // table is null.
  auto run_free = [&](int start) REQUIRES(mutex_) {
    if (start < 1 || start + static_cast<int>(needed) - 1 > INT16_MAX) return false;
    for (size_t i = 0; i < needed; ++i) {
      size_t n = static_cast<size_t>(start) + i;
      if (n < numbers_.size() && (numbers_[n].table != nullptr || numbers_[n].inherited))
        return false;
    }
    return true;
  };
  if (def->file_number > 0) {
    if (!run_free(def->file_number))
      return Status::Error(ISAM_NO_NUMBERS, "asked-for table number is in use");
    first = def->file_number;
  } else {
    for (int start = 1; start + static_cast<int>(needed) - 1 <= INT16_MAX; ++start) {
      if (run_free(start)) {
        first = start;
        break;
      }
    }
    if (first < 0) return Status::Error(ISAM_NO_NUMBERS, "no free run of table numbers");
  }

  // A copy, so that the modes of this definition do not leak into the defaults for later tables.
  TableOptions opts = options_;
  opts.group = &group_;
  opts.index.pool = &index_cache_;
  opts.read_only = (def->data_mode & ISAM_MODE_READONLY) != 0;
  opts.repair = (def->data_mode & ISAM_MODE_REPAIR) != 0;
  opts.data.exclusive = opts.index.exclusive = (def->data_mode & ISAM_MODE_EXCLUSIVE) != 0;
  opts.data.extent_bytes = def->data_extent;
  const std::string base = def->file_name;
  const std::string data_path = base + (data_ext ? data_ext : "");
  const std::string index_path = base + (index_ext ? index_ext : "");
  // A null extension counts as empty, so two null or two equal extensions produce the same path
  // twice.
  if (data_path == index_path)
    return Status::Error(ISAM_BAD_ARGUMENT, "data and index file would be the same file");
  std::unique_ptr<Table> table;
  if (create) {
    ISAM_RETURN_IF_ERROR(Table::Create(CurrentEnv(), data_path, index_path, schema, opts, &table));
  } else {
    ISAM_RETURN_IF_ERROR(Table::Open(CurrentEnv(), data_path, index_path, schema, opts, &table));
  }
  // Grows only when the run ends past the vector: first = 5 with 3 numbers needs size 8, for
  // indexes up to 7. Slot 0 exists but is never handed out.
  if (numbers_.size() < static_cast<size_t>(first) + needed) numbers_.resize(first + needed);
  for (size_t i = 0; i < needed; ++i) numbers_[first + i] = {table.get(), static_cast<int16_t>(i)};
  // Taken before the move below empties the unique_ptr.
  Table* opened = table.get();
  tables_.push_back({std::move(table), def, static_cast<int16_t>(first)});
  def->table_number = static_cast<int16_t>(first);
  // Last, as it may run the recovery of the table's old group.
  group_.Add(opened);
  return Status::OK();
}

// The definition must be the same object that opened the table, since the entry is compared by
// address; a copy with the same table_number gets ISAM_NOT_OPEN.
Status Engine::CloseTable(const ifil* def) {
  OpenTableEntry* e = Find(def->table_number);
  if (e == nullptr || e->definition != def)
    return Status::Error(ISAM_NOT_OPEN, "definition's table is not open");
  if (e->inherited) {
    e->table->Abandon();
    // An inherited table's slots no longer hold its pointer, so they are found by position:
    // key_count() + 1 slots from its first number. This must come before the erase, which destroys
    // the table.
    for (size_t i = 0; i <= e->table->key_count(); ++i) numbers_[e->number + i] = {};
    tables_.erase(tables_.begin() + (e - tables_.data()));
    return Status::OK();
  }
  // The entry and its numbers go even when Close fails; the status is kept and returned at the
  // end, so a second close finds nothing.
  Status st = e->table->Close();
  for (Slot& s : numbers_)
    if (s.table == e->table.get()) s = {};
  tables_.erase(tables_.begin() + (e - tables_.data()));
  if (tables_.empty()) ReturnFreedMemory();
  return st;
}

Status Engine::ResolveNumber(int16_t number, const Slot** slot) {
  if (number < 1 || static_cast<size_t>(number) >= numbers_.size() ||
      numbers_[number].table == nullptr) {
    // An inherited slot has a null table just like an unused one; the flag tells the two errors
    // apart.
    if (number >= 1 && static_cast<size_t>(number) < numbers_.size() && numbers_[number].inherited)
      return Status::Error(ISAM_INHERITED, "number " + std::to_string(number));
    return Status::Error(ISAM_NOT_OPEN, "number " + std::to_string(number));
  }
  *slot = &numbers_[number];
  return Status::OK();
}

Status Engine::TableFor(int16_t number, Table** table) {
  if (group_.live_pending()) ISAM_RETURN_IF_ERROR(group_.AlignLive());
  const Slot* s;
  ISAM_RETURN_IF_ERROR(ResolveNumber(number, &s));
  if (s->key != 0) return Status::Error(ISAM_WRONG_NUMBER, "a key number, not a table number");
  *table = s->table;
  return Status::OK();
}

// Runs after KeyFor has found no key slot. If the number resolves all the same, its slot must have
// key 0, which makes it a table's own number.
Status Engine::KeyForFailure(int16_t number) {
  const Slot* s;
  ISAM_RETURN_IF_ERROR(ResolveNumber(number, &s));
  return Status::Error(ISAM_WRONG_NUMBER, "a table number, not a key number");
}

}  // namespace isam
