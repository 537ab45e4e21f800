#include "verify_tables.h"

#include <string>

#include "progress.h"
#include "status_text.h"

namespace drcat {

void PrintFinding(const isam_finding* f, void* context) {
  auto* sink = static_cast<FindingSink*>(context);
  ++sink->count;
  sink->io->out << sink->table << ": " << (f->file ? f->file : "?") << " @ " << f->location << ": "
                << (f->message ? f->message : "(no message)") << '\n';
}

VerifyTally VerifyTables(MaintenanceSession& session, const Io& io, bool progress) {
  VerifyTally tally;
  for (size_t i = 0; i < session.tables().size(); ++i) {
    const drcatalog::SessionTable& t = session.tables()[i];
    const char* name = t.table->name;
    if (t.open_status != ISAM_OK) {
      if (IsDamage(t.open_status)) {
        io.out << name << ": " << session.FilesOf(i)
               << ": cannot be opened: " << StatusText(t.open_status) << '\n';
        ++tally.findings;
      }
      continue;
    }
    isam_table_info info{};
    // A damaged index file is a finding of isam_verify, not this note.
    if (session.Info(i, &info) == ISAM_OK && info.read_only && !info.index_damaged &&
        (info.recovered || info.index_rebuilt)) {
      // The engine recovers such a table at every open by itself; a
      // read-only open does it in memory only, so say how to make it stick.
      io.out << name
             << (info.index_older_format ? ": note: index of an older format, rebuilt in memory"
                                         : ": note: not closed cleanly, recovered in memory")
             << (info.index_rebuilt && !info.index_older_format ? " (index rebuilt)" : "")
             << "; drcat repair writes it back\n";
    }
    FindingSink sink{name, &io};
    Progress line(io.err, progress, "verify " + std::string(name), "steps", 0);
    const int st = session.Verify(i, &PrintFinding, &sink, line.Sink());
    line.Finish();
    if (st == ISAM_OK && sink.count == 0) {
      io.out << name << ": ok\n";
    } else if (st == ISAM_OK || st == ISAM_CORRUPT) {
      // A corrupt verdict always comes with findings; count one if the
      // engine gave none, so the verdict cannot be lost.
      tally.findings += sink.count > 0 ? sink.count : 1;
      io.out << name << ": " << sink.count << " finding(s)\n";
    } else {
      tally.findings += sink.count;
      ++tally.failed_calls;
      io.err << "drcat: verify " << name << ": " << StatusText(st) << '\n';
    }
  }
  return tally;
}

}  // namespace drcat
