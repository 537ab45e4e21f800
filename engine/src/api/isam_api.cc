// The C boundary: every exported function takes the engine's mutex,
// checks its arguments, resolves numbers and turns the Status of the layer
// below into the 16-bit status.  Nothing below this file throws on
// purpose; an allocation failure is caught here and reported.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "api/engine.h"
#include "isam.h"
#include "table/create_leftover.h"

using isam::Engine;
using isam::Status;
using isam::Table;

namespace {

// The context of the calling thread's last failure (isam_last_error).
// Only failures write it, so the success path and the ISAM_NO_RECORD that
// ends every walk cost nothing.  A fixed buffer, not a std::string: a
// thread's thread_local objects with destructors are gone before the
// process's static objects are destroyed, and a host's namespace-scope
// object may still call in from its destructor (a close at exit); this
// buffer has no destructor, so it is valid for as long as the thread runs.
// A longer text is cut to the buffer; the status's message comes first.
constexpr size_t kLastErrorCapacity = 8192;  // two paths of PATH_MAX and more
thread_local char t_last_error[kLastErrorCapacity];

// Writes the status's message, with the context after a colon if there is one, into this thread's
// buffer and hands the code back, so callers can return the result directly. snprintf cuts a long
// text to the buffer and still terminates it.
int16_t Failed(int16_t code, const std::string& context) {
  const char* message = isam::StatusMessage(code);
  if (context.empty()) {
    std::snprintf(t_last_error, sizeof t_last_error, "%s", message);
  } else {
    std::snprintf(t_last_error, sizeof t_last_error, "%s: %s", message, context.c_str());
  }
  return code;
}

// Runs fn under the engine's lock and turns its Status, or an exception, into the 16-bit code. No
// exception may leave, as the callers are C functions. With needs_engine false the call also works
// before INTISAMX and after CLISAM. The lock is not recursive: a callback invoked from inside fn
// that calls another function going through Run waits for itself forever.
template <typename Fn>
int16_t Run(bool needs_engine, Fn&& fn) {
  try {
    Engine& e = Engine::Get();
    // Taken before started() is read, since the lock guards that flag. On an exception the guard
    // is destroyed during unwinding, so the handlers below run without the lock.
    isam::EngineLockGuard lock(Engine::mutex());
    if (needs_engine && !e.started()) return Failed(ISAM_NOT_STARTED, {});
    Status st = fn(e);
    // ISAM_NO_RECORD is returned like a success, leaving the text of an earlier failure in place.
    if (!st.ok() && !st.is(ISAM_NO_RECORD)) [[unlikely]]
      return Failed(st.code(), st.context());
    return st.code();
  } catch (const std::bad_alloc&) {
    return Failed(ISAM_NO_MEMORY, {});
  } catch (...) {
    return Failed(ISAM_IO_ERROR, "unexpected exception");
  }
}

// Runs a key operation on key `number`.
template <typename Fn>
int16_t OnKey(int16_t number, Fn&& fn) {
  // The number is resolved before fn checks its own arguments, so a bad key number is reported
  // ahead of a null pointer. The functions that take a table number do it the other way round. For
  // a table at 5 with 2 keys, number 7 arrives in fn as k = 1, and number 5 fails with
  // ISAM_WRONG_NUMBER.
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t = nullptr;
    size_t k = 0;
    ISAM_RETURN_IF_ERROR(e.KeyFor(number, &t, &k));
    return fn(t, k);
  });
}

Status BadArgument(const char* what) { return Status::Error(ISAM_BAD_ARGUMENT, what); }

}  // namespace

extern "C" {

// Needs no started engine, being the call that starts it. The five numbers are ignored, and
// calling it again while started changes nothing.
int16_t INTISAMX(int16_t, int16_t, int16_t, int16_t, int16_t, const char* reserved_server,
                 const char* reserved_user, const char* reserved_password) {
  return Run(false, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (reserved_server != nullptr || reserved_user != nullptr || reserved_password != nullptr)
      return Status::Error(ISAM_BAD_ARGUMENT, "this engine takes no server or login");
    e.Start();
    return Status::OK();
  });
}

// Opens existing files only. The definition must stay at the same address until CLIFIL, which
// identifies the table by that pointer and by the table_number written into it.
int16_t OPNIFILX(ifil* definition, const char* data_ext, const char* index_ext,
                 const char* reserved) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (definition == nullptr) return BadArgument("null definition");
    if (reserved != nullptr) return BadArgument("reserved argument must be null");
    return e.OpenTable(definition, data_ext, index_ext, false);
  });
}

int16_t CREIFILX(ifil* definition, const char* data_ext, const char* index_ext, int32_t flags,
                 const char* reserved_a, const char* reserved_b) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (definition == nullptr) return BadArgument("null definition");
    if (flags != 0 || reserved_a != nullptr || reserved_b != nullptr)
      return BadArgument("flags must be 0 and reserved arguments null");
    // Refused here because OpenTable accepts the read-only bit together with create.
    if ((definition->data_mode & ISAM_MODE_READONLY) != 0)
      return Status::Error(ISAM_BAD_DEFINITION, "cannot create a table read-only");
    return e.OpenTable(definition, data_ext, index_ext, true);
  });
}

// Returns the status of the close, but the table is gone and its numbers are free even if that
// status is a failure.
int16_t CLIFIL(ifil* definition) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (definition == nullptr) return BadArgument("null definition");
    return e.CloseTable(definition);
  });
}

// Allowed on an engine that was never started, where it finds no tables to close. Afterwards the
// calls that need the engine return ISAM_NOT_STARTED until INTISAMX runs again.
int16_t CLISAM(void) {
  return Run(false, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status { return e.Stop(); });
}

// No length comes with the pointer, so nothing here can check the size of the caller's buffer.
int16_t ADDREC(int16_t table_number, const void* record) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (record == nullptr) return BadArgument("null record");
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->Add(static_cast<const uint8_t*>(record));
  });
}

int16_t RWTREC(int16_t table_number, const void* record) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (record == nullptr) return BadArgument("null record");
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->Rewrite(static_cast<const uint8_t*>(record));
  });
}

// Neither a record nor a position is passed, so which record goes depends on what the Table
// remembers from earlier calls.
int16_t DELREC(int16_t table_number) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->Delete();
  });
}

int16_t EQLREC(int16_t key_number, const void* key_value, void* record) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (key_value == nullptr || record == nullptr) return BadArgument("null key value or record");
    return t->Equal(k, static_cast<const uint8_t*>(key_value), static_cast<uint8_t*>(record));
  });
}

int16_t GTEREC(int16_t key_number, const void* key_value, void* record) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (key_value == nullptr || record == nullptr) return BadArgument("null key value or record");
    return t->GreaterOrEqual(k, static_cast<const uint8_t*>(key_value),
                             static_cast<uint8_t*>(record));
  });
}

int16_t FRSREC(int16_t key_number, void* record) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (record == nullptr) return BadArgument("null record");
    return t->First(k, static_cast<uint8_t*>(record));
  });
}

// Only the key is passed; the place to continue from is kept below this layer. The end of the walk
// comes back as ISAM_NO_RECORD, which does not touch the last error text.
int16_t NXTREC(int16_t key_number, void* record) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (record == nullptr) return BadArgument("null record");
    return t->Next(k, static_cast<uint8_t*>(record));
  });
}

int16_t FRSSET(int16_t key_number, const void* key_value, void* record,
               int16_t significant_length) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (key_value == nullptr || record == nullptr) return BadArgument("null key value or record");
    // Must come before the cast to size_t, which would turn -1 into a huge length.
    if (significant_length < 1) return BadArgument("significant length must be at least 1");
    return t->FirstInSet(k, static_cast<const uint8_t*>(key_value),
                         static_cast<size_t>(significant_length), static_cast<uint8_t*>(record));
  });
}

int16_t NXTSET(int16_t key_number, void* record) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (record == nullptr) return BadArgument("null record");
    return t->NextInSet(k, static_cast<uint8_t*>(record));
  });
}

// Like FRSSET, but hands out a stretch of the record instead of all of it. CheckPart turns the
// signed offset and length into a Table::Part before any search, so a bad range fails without one.
int16_t isam_first_in_set_part(int16_t key_number, const void* key_value,
                               int16_t significant_length, int32_t offset, int32_t length,
                               void* part) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (key_value == nullptr || part == nullptr) return BadArgument("null key value or part");
    if (significant_length < 1) return BadArgument("significant length must be at least 1");
    Table::Part p;
    ISAM_RETURN_IF_ERROR(t->CheckPart(offset, length, &p));
    return t->FirstInSetPart(k, static_cast<const uint8_t*>(key_value),
                             static_cast<size_t>(significant_length), p,
                             static_cast<uint8_t*>(part));
  });
}

// The range is not remembered from the first call: each call brings its own offset and length and
// has them checked again.
int16_t isam_next_in_set_part(int16_t key_number, int32_t offset, int32_t length, void* part) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (part == nullptr) return BadArgument("null part");
    Table::Part p;
    ISAM_RETURN_IF_ERROR(t->CheckPart(offset, length, &p));
    return t->NextInSetPart(k, p, static_cast<uint8_t*>(part));
  });
}

// Any nonzero strictly_greater, negative ones included, counts as true.
int16_t isam_next_key(int16_t key_number, const void* target, int16_t strictly_greater,
                      void* key_out) {
  return OnKey(key_number, [&](Table* t, size_t k) -> Status {
    if (target == nullptr || key_out == nullptr) return BadArgument("null target or key");
    return t->NextKey(k, static_cast<const uint8_t*>(target), strictly_greater != 0,
                      static_cast<uint8_t*>(key_out));
  });
}

int16_t isam_sync(int16_t table_number) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->Sync();
  });
}

// Works on all open tables, so there is no table number to resolve and nothing fails for want of
// an open table here.
int16_t isam_recover(void) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status { return e.RecoverOpenTables(); });
}

int16_t isam_refresh(void) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status { return e.RefreshLiveTables(); });
}

// The callback runs under the engine's lock, so it must not call back into functions that take it.
// It may be null: the check still runs and its status is returned, but the findings are dropped.
int16_t isam_verify(int16_t table_number, isam_finding_fn fn, void* context) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->Verify([&](const std::string& file, uint64_t location, const std::string& message) {
      if (fn == nullptr) return;
      // The finding borrows the strings' buffers, so the callback has to copy whatever text it
      // wants to keep.
      isam_finding f{file.c_str(), location, message.c_str()};
      fn(&f, context);
    });
  });
}

int16_t isam_rebuild_index(int16_t table_number) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->RebuildIndex();
  });
}

// Reports through the same callback type as isam_verify, but the location field holds a slot
// number here, and the file is always the table's data file. The rules for the callback are the
// same.
int16_t isam_salvage(int16_t table_number, isam_finding_fn fn, void* context) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    const std::string& file = t->data_path();
    return t->Salvage([&](uint64_t slot, const std::string& message) {
      if (fn == nullptr) return;
      isam_finding f{file.c_str(), slot, message.c_str()};
      fn(&f, context);
    });
  });
}

// The whole run happens under the engine's lock, so calls from other threads wait until it is
// done; the same holds for isam_rebuild_index and isam_reclaim.
int16_t isam_compact(int16_t table_number) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->Compact();
  });
}

int16_t isam_reclaim(int16_t table_number) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->Reclaim();
  });
}

// The settings belong to the engine, not to a table. They can be made before INTISAMX, and CLISAM
// does not reset them. 0 percent turns the host's own reclamation off; 100 is the highest value
// accepted.
int16_t isam_set_reclaim(uint32_t dead_percent, uint64_t floor_bytes) {
  return Run(false, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (dead_percent > 100) return BadArgument("dead share above 100 percent");
    e.SetReclaim(dead_percent, floor_bytes);
    return Status::OK();
  });
}

int16_t isam_set_progress(int16_t table_number, isam_progress_fn fn, void* context) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    if (fn == nullptr) {
      t->SetProgress({});
    } else {
      // fn and context are captured by value because the table keeps this function after the call
      // returns. The object behind context must therefore outlive its use, until another callback
      // or null replaces it or the table is closed.
      t->SetProgress([fn, context](uint64_t done, uint64_t total) { fn(done, total, context); });
    }
    return Status::OK();
  });
}

// Takes paths rather than a table number, so it works without a started engine. It still runs
// under the lock, which keeps it apart from an open or create in another thread of this process.
int16_t isam_take_back_create(const char* data_path, const char* index_path, int16_t remove) {
  return Run(false, [&](Engine&) -> Status {
    if (data_path == nullptr || index_path == nullptr) return BadArgument("null path");
    return isam::TakeBackCreateLeftover(isam::CurrentEnv(), data_path, index_path, remove != 0);
  });
}

int16_t isam_get_table_info(int16_t table_number, isam_table_info* info) {
  return Run(true, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (info == nullptr) return BadArgument("null info");
    Table* t;
    ISAM_RETURN_IF_ERROR(e.TableFor(table_number, &t));
    return t->Info(info);
  });
}

// The budget is shared by the index files of all tables and may be set before the engine is
// started; 0 brings back the default.
int16_t isam_set_cache_budget(uint64_t bytes) {
  return Run(false, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    e.SetCacheBudget(bytes);
    return Status::OK();
  });
}

int16_t isam_get_memory_info(isam_memory_info* info) {
  return Run(false, [&](Engine& e) REQUIRES_ENGINE_LOCK -> Status {
    if (info == nullptr) return BadArgument("null info");
    e.MemoryInfo(info);
    return Status::OK();
  });
}

// Does not go through Run: Engine::Backup takes the lock itself and would wait forever if it were
// already held. It also does its own check that the engine is started. The exception handling of
// Run is repeated here for that reason.
int16_t isam_backup(const isam_backup_table* tables, int16_t count, isam_progress_fn fn,
                    void* context) {
  try {
    // Backup finishes before this function returns, so capturing fn and context by reference is
    // enough.
    Status st = Engine::Get().Backup(tables, count, [&](uint64_t done, uint64_t total) {
      if (fn != nullptr) fn(done, total, context);
    });
    if (!st.ok()) return Failed(st.code(), st.context());
    return ISAM_OK;
  } catch (const std::bad_alloc&) {
    return Failed(ISAM_NO_MEMORY, {});
  } catch (...) {
    return Failed(ISAM_IO_ERROR, "unexpected exception");
  }
}

// Takes no lock and does not create the engine, so a callback running under the lock may use it
// too.
const char* isam_status_text(int status) { return isam::StatusMessage(status); }

// Returns the calling thread's own buffer, so it must be read on the thread whose call failed. The
// text is empty before that thread's first failure, is not cleared by a later success, and is
// overwritten by the next failure.
const char* isam_last_error(void) { return t_last_error; }

}  // extern "C"
