// QuerySession: a catalogue opened read-only through CDRDatabase, for the
// query commands.  The open is the library's OpenCatalogueReadOnly: nothing
// is written to the eight files and no mode, owner or other attribute of
// them changes, not even for the length of the query.  When the open fails
// (it tells only true or false), the session reopens the tables one by one
// to name the table and the engine's reason on io.err.
#pragma once

#include <string>

#include "drcatalog.h"
#include "io.h"

namespace drcat {

class QuerySession {
 public:
  QuerySession(const std::string& base, const Io& io);
  // Done(): closes the tables, stops the engine, restores the definitions.
  ~QuerySession();
  QuerySession(const QuerySession&) = delete;
  QuerySession& operator=(const QuerySession&) = delete;

  bool ok() const { return ok_; }
  // REQUIRES: ok().
  CDRDatabase& db() { return db_; }

 private:
  CDRDatabase db_;
  bool ok_ = false;
};

}  // namespace drcat
