// Verification of every open table of a session, shared by verify and
// repair: each finding is printed as it comes, one line per finding.
#pragma once

#include "io.h"
#include "open_report.h"

namespace drcat {

// Where isam_verify and isam_salvage report their findings: each is
// printed to io->out as "TABLE: FILE @ LOCATION: MESSAGE" and counted.
struct FindingSink {
  const char* table;
  const Io* io;
  int count = 0;
};
// An isam_finding_fn; `context` is a FindingSink.
void PrintFinding(const isam_finding* finding, void* context);

struct VerifyTally {
  int findings = 0;      // findings reported by isam_verify, plus damaged opens
  int failed_calls = 0;  // isam_verify calls that failed for another reason
};

// Verifies every open table of `session`, writing findings to io.out as
// "TABLE: FILE @ LOCATION: MESSAGE" and a summary line per table.  A table
// whose open failed with a damage status counts as a finding.  A table
// that a read-only open had to recover (unclean close, or an index it
// could not trust and rebuilt) gets a note line, which is not a finding:
// the engine recovers it at every open.  With `progress` on, each table's
// check draws the progress line on io.err ("verify TABLE").
VerifyTally VerifyTables(MaintenanceSession& session, const Io& io, bool progress);

}  // namespace drcat
