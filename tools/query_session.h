// QuerySession: a catalogue opened read-only through CDRDatabase, for the
// query commands.  The open is OpenDb under a ReadOnlyGuard, so nothing is
// written to the eight files.  OpenDb also sets every file's mode to 0666
// (limited by the umask); the session puts back the modes the files had, so
// a query leaves them exactly as it found them.  When OpenDb fails (it tells only true or
// false), the session reopens the tables one by one to name the table and
// the engine's reason on io.err.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>

#include "drcatalog.h"
#include "io.h"
#include "read_only_guard.h"

namespace drcat {

class QuerySession {
 public:
  QuerySession(const std::string& base, const Io& io);
  // Done(): closes the tables and stops the engine; then the modes return.
  ~QuerySession();
  QuerySession(const QuerySession&) = delete;
  QuerySession& operator=(const QuerySession&) = delete;

  bool ok() const { return ok_; }
  // REQUIRES: ok().
  CDRDatabase& db() { return db_; }

 private:
  // The mode of each of the eight files before the open, if it existed.
  std::array<mode_t, 8> modes_{};
  std::array<bool, 8> present_{};
  std::string base_;
  ReadOnlyGuard guard_;  // declared before db_: outlives db_'s closes
  CDRDatabase db_;
  bool ok_ = false;
};

}  // namespace drcat
