/*
 * Turns the statuses and texts of a maintenance session into messages and exit codes. ReportOpens
 * works from the general to the particular: a failed start, no catalogue at all, a catalogue
 * wholly locked, then one line per table that did not open. The engine gives a lock's holder only
 * as text, so HolderPid and Detail search that text and HeldLine words the result. CloseSession
 * does the same reporting for the end of a session.
 */
#include "open_report.h"

#include <cctype>
#include <cstring>

#include "exit_codes.h"
#include "status_text.h"

namespace drcat {
namespace {

// The engine's own text names the file that failed; without it, both
// files of the table are named.
std::string OpenFailure(const MaintenanceSession& session, size_t i) {
  const drcatalog::SessionTable& t = session.tables()[i];
  if (t.open_error.empty()) return "(" + session.FilesOf(i) + "): " + StatusText(t.open_status);
  return t.open_error + " (status " + std::to_string(t.open_status) + ")";
}

// The process id the engine's text names ("... process 1234 ..." or
// "... pid 1234 ..."), or 0.
unsigned long HolderPid(const std::string& text) {
  // The word "process" may appear without a number after it, so the search goes on to later
  // matches and then to "pid ". In "another process has it, pid 77" the first word yields no
  // digits and the second yields 77.
  for (const char* word : {"process ", "pid "}) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      size_t digit = at + std::strlen(word);
      unsigned long pid = 0;
      bool any = false;
      for (; digit < text.size() && std::isdigit(static_cast<unsigned char>(text[digit])) != 0;
           ++digit) {
        pid = pid * 10 + static_cast<unsigned long>(text[digit] - '0');
        any = true;
        // Stops before more digits could overflow pid. A number above 4294967295 ends the whole
        // search, not just this match.
        if (pid > 0xffffffffUL) return 0;
      }
      // A pid of 0 is passed over because 0 is the answer for no pid found.
      if (any && pid != 0) return pid;
    }
  }
  return 0;
}

// How much a refusal's text tells: a pid is better than "read by", which
// is better than nothing.
int Detail(const std::string& text) {
  if (HolderPid(text) != 0) return 2;
  return text.find("read by") != std::string::npos ? 1 : 0;
}

void NoCatalogue(const std::string& base, const Io& io) {
  io.err << "drcat: no catalogue at " << base << " (none of its eight files exists)\n";
}

}  // namespace

bool ReportOpens(const MaintenanceSession& session, const Io& io) {
  if (session.start_status() == DR_BAD_ARGUMENT) {
    // The library named no catalogue by the path, or one is open already.
    if (NoFileOfTheCatalogue(session.base())) {
      NoCatalogue(session.base(), io);
    } else {
      io.err << "drcat: cannot open the catalogue " << session.base() << ": "
             << StatusText(session.start_status()) << '\n';
    }
    return false;
  }
  if (session.start_status() != ISAM_OK) {
    io.err << "drcat: cannot start the engine: " << StatusText(session.start_status()) << '\n';
    return false;
  }
  bool any_not_found = false;
  for (const drcatalog::SessionTable& t : session.tables()) {
    if (t.open_status == ISAM_FILE_NOT_FOUND) any_not_found = true;
  }
  // One missing table is not a missing catalogue: while some of the files exist, the loop at the
  // end names the tables that failed.
  if (any_not_found && NoFileOfTheCatalogue(session.base())) {
    NoCatalogue(session.base(), io);
    return false;
  }
  // Another opener holds the whole catalogue: one line for it, not one
  // per table.
  bool all_locked = !session.tables().empty();
  // A single table with another status, even ISAM_OK, sends the report to the per-table lines. An
  // empty table list does not count as locked.
  for (const drcatalog::SessionTable& t : session.tables()) {
    if (t.open_status != ISAM_LOCKED) all_locked = false;
  }
  if (all_locked) {
    const std::string* best = &session.tables().front().open_error;
    for (const drcatalog::SessionTable& t : session.tables()) {
      // The tables' refusals may differ in detail, so the most telling one speaks for the
      // catalogue. The strict comparison keeps the first among equals.
      if (Detail(t.open_error) > Detail(*best)) best = &t.open_error;
    }
    io.err << HeldLine(session.base(), *best);
    return false;
  }
  for (size_t i = 0; i < session.tables().size(); ++i) {
    const drcatalog::SessionTable& t = session.tables()[i];
    if (t.open_status == ISAM_OK) continue;
    // Without an engine text, OpenFailure begins with the files in parentheses, which follow the
    // name after a space; with one, a colon introduces it.
    io.err << "drcat: cannot open table " << t.table->name << (t.open_error.empty() ? " " : ": ")
           << OpenFailure(session, i) << '\n';
  }
  return session.AllOpen();
}

std::string HeldLine(const std::string& base, const std::string& engine_text) {
  const unsigned long pid = HolderPid(engine_text);
  if (pid != 0) {
    return "drcat: " + base + ": in use by process " + std::to_string(pid) +
           " (open for writing); stop it first\n";
  }
  if (Detail(engine_text) == 1) {
    return "drcat: " + base + ": being read by another process; try again when it is done\n";
  }
  return "drcat: " + base + ": in use by another process; stop it first\n";
}

bool IsLockedText(const std::string& engine_text) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  return engine_text.rfind(isam_status_text(ISAM_LOCKED), 0) == 0;
}

int OpenFailedExit(const MaintenanceSession& session) {
  // Running out of memory at the start or at one table outweighs the other tables' failures.
  bool no_memory = session.start_status() == ISAM_NO_MEMORY;
  for (const drcatalog::SessionTable& t : session.tables()) {
    if (t.open_status == ISAM_NO_MEMORY) no_memory = true;
  }
  return no_memory ? kExitFailed : kExitOpenFailed;
}

bool CloseSession(MaintenanceSession& session, const Io& io) {
  const auto failures = session.Close();
  // f.table is an index into session.tables(), which is still read here after Close() for the
  // table's name.
  for (const MaintenanceSession::CloseFailure& f : failures) {
    io.err << "drcat: close table " << session.tables()[f.table].table->name << ": " << f.text
           << " (status " << f.status << ")\n";
  }
  return failures.empty();
}

bool IsDamage(int status) {
  return status == ISAM_CORRUPT || status == ISAM_BAD_VERSION || status == ISAM_NOT_PAIRED;
}

}  // namespace drcat
