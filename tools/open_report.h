// Reporting of a TableSession's opens, shared by the maintenance commands.
#pragma once

#include "io.h"
#include "table_session.h"

namespace drcat {

// Writes one line to io.err for the engine start and for every table that
// did not open, naming the table and the engine's reason, which names the
// file concerned: "drcat: cannot open table oml: file not found: B.odb
// (status 202)".  When none of the catalogue's eight files exists, one line
// says so instead: "drcat: no catalogue at B (none of its eight files
// exists)".  Returns true when the engine started and every table tried is
// open.
bool ReportOpens(const TableSession& session, const Io& io);

// True when none of the eight files of the catalogue at `base` exists (not
// even as a dangling link).
bool NoFileOfTheCatalogue(const std::string& base);

// True for the statuses that say a file's contents are damaged (as opposed
// to missing, locked or unreadable): verify counts those as findings.
bool IsDamage(int status);

}  // namespace drcat
