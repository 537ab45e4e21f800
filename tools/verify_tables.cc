#include "verify_tables.h"

#include <string>

#include "open_report.h"
#include "status_text.h"

namespace drcat {

void PrintFinding(const isam_finding* f, void* context) {
  auto* sink = static_cast<FindingSink*>(context);
  ++sink->count;
  sink->io->out << sink->table << ": " << (f->file ? f->file : "?") << " @ " << f->location << ": "
                << (f->message ? f->message : "(no message)") << '\n';
}

VerifyTally VerifyTables(const TableSession& session, const Io& io) {
  VerifyTally tally;
  for (const TableSession::Entry& e : session.entries()) {
    if (e.open_status != ISAM_OK) {
      if (IsDamage(e.open_status)) {
        io.out << e.table->name << ": " << session.FilesOf(*e.table)
               << ": cannot be opened: " << StatusText(e.open_status) << '\n';
        ++tally.findings;
      }
      continue;
    }
    isam_table_info info{};
    // A damaged index file is a finding of isam_verify, not this note.
    if (isam_get_table_info(e.table_number, &info) == ISAM_OK && info.read_only &&
        !info.index_damaged && (info.recovered || info.index_rebuilt)) {
      // The engine recovers such a table at every open by itself; a
      // read-only open does it in memory only, so say how to make it stick.
      io.out << e.table->name << ": note: not closed cleanly, recovered in memory"
             << (info.index_rebuilt ? " (index rebuilt)" : "") << "; drcat repair writes it back\n";
    }
    FindingSink sink{e.table->name, &io};
    const int16_t st = isam_verify(e.table_number, &PrintFinding, &sink);
    if (st == ISAM_OK && sink.count == 0) {
      io.out << e.table->name << ": ok\n";
    } else if (st == ISAM_OK || st == ISAM_CORRUPT) {
      // A corrupt verdict always comes with findings; count one if the
      // engine gave none, so the verdict cannot be lost.
      tally.findings += sink.count > 0 ? sink.count : 1;
      io.out << e.table->name << ": " << sink.count << " finding(s)\n";
    } else {
      tally.findings += sink.count;
      ++tally.failed_calls;
      io.err << "drcat: verify " << e.table->name << ": " << StatusText(st) << '\n';
    }
  }
  return tally;
}

}  // namespace drcat
