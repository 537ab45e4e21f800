// TableSession: the four tables of one catalogue, opened one by one
// straight through the engine, for the maintenance commands (info, verify,
// repair, compact, dump).  Unlike CDRDatabase::OpenDb it keeps every
// table's open status, so a command can work on the tables that open and
// name the ones that do not, with the engine's reason.
//
// The session uses the library's exported definitions: for its lifetime
// their file-name fields point at the session's base path (and, read-only,
// their data modes carry ISAM_MODE_READONLY); both come back afterwards.
// The engine is process-wide: one session (or CDRDatabase) at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io.h"
#include "read_only_guard.h"
#include "tables.h"

namespace drcat {

class TableSession {
 public:
  // kRepair: writable, with ISAM_MODE_REPAIR for the opens (an index
  // rebuild at open salvages; a missing index file is created).
  enum class Access { kReadOnly, kReadWrite, kRepair };

  struct Entry {
    const TableRef* table;
    int16_t open_status;   // ISAM_OK when the table is open
    int16_t table_number;  // valid only when open_status is ISAM_OK
    // When the open failed: the engine's text of the failure, which names
    // the file ("file not found: /x/cat.idx"); may be empty.
    std::string open_error;
  };

  // Starts the engine and opens every table (or only the one called
  // `only`, when it is not empty).  Failures are recorded, not thrown.
  TableSession(std::string base, Access access, const std::string& only = {});
  // Closes every open table (a failure is one line on io.err, with the
  // engine's text: which file, and why), stops the engine.  True when
  // every close succeeded: for a writing command a failed close means its
  // work may not be on disk.  Closing twice closes nothing more.
  bool Close(const Io& io);
  // Close() if it has not run, with its failures unreported; restores the
  // definitions.
  ~TableSession();
  TableSession(const TableSession&) = delete;
  TableSession& operator=(const TableSession&) = delete;

  // The engine's start status (drcatalog::StartEngine); when not ISAM_OK
  // no table was tried.
  int16_t start_status() const { return start_status_; }
  const std::vector<Entry>& entries() const { return entries_; }
  const std::string& base() const { return base_; }
  // "base.mdb / base.mdx"
  std::string FilesOf(const TableRef& table) const;

 private:
  std::string base_;
  ReadOnlyGuard guard_;
  std::vector<char*> saved_names_;
  int16_t start_status_ = ISAM_OK;
  std::vector<Entry> entries_;
  bool closed_ = false;
};

}  // namespace drcat
