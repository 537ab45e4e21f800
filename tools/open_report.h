// Reporting of a maintenance session's opens and closes, shared by the
// maintenance commands.
#pragma once

#include <string>

#include "drcatalog_maintenance.h"
#include "io.h"

namespace drcat {

using drcatalog::MaintenanceSession;

// Writes one line to io.err for the engine start and for every table that
// did not open, naming the table and the engine's reason, which names the
// file concerned: "drcat: cannot open table oml: file not found: B.odb
// (status 202)".  When none of the catalogue's eight files exists, one line
// says so instead: "drcat: no catalogue at B (none of its eight files
// exists)"; when every table tried is locked by another opener, one line
// names the catalogue (HeldLine).  Returns true when the engine started and
// every table tried is open.
bool ReportOpens(const MaintenanceSession& session, const Io& io);

// The one line for a catalogue another process holds, from the engine's
// text of the refusal (ISAM_LOCKED), which names the holder's process id
// where the engine can tell and says when readers are what is in the way:
//   "drcat: B: in use by process 1234 (open for writing); stop it first"
//   "drcat: B: being read by another process; try again when it is done"
//   "drcat: B: in use by another process; stop it first"
// (docs/cli.md lists them).  Ends with a newline.
std::string HeldLine(const std::string& base, const std::string& engine_text);

// True when `engine_text` is the engine's text of an ISAM_LOCKED refusal.
bool IsLockedText(const std::string& engine_text);

// The exit status of a command whose catalogue did not open whole: 4 when
// memory ran out at the engine's start or at a table's open (the failure of
// a call, like memory running out anywhere else), 3 otherwise.
int OpenFailedExit(const MaintenanceSession& session);

// Closes the session; each close that failed is one line on io.err with
// the engine's text ("drcat: close table oml: ... (status N)").  True when
// every close succeeded: for a writing command a failed close means its
// work may not be on the disk.
bool CloseSession(MaintenanceSession& session, const Io& io);

// True when none of the eight files of the catalogue at `base` exists (not
// even as a dangling link).
inline bool NoFileOfTheCatalogue(const std::string& base) {
  return drcatalog::NoCatalogueFiles(base);
}

// True for the statuses that say a file's contents are damaged (as opposed
// to missing, locked or unreadable): verify counts those as findings.
bool IsDamage(int status);

}  // namespace drcat
