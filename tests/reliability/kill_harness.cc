/*
 * Forks a child that works on the catalogue, kills it, and holds what is left on disk against a
 * model the parent keeps. The child's messages travel over a pipe and are the parent's only
 * knowledge of what was done: acknowledged steps are replayed into the model, and the last
 * announced but unacknowledged step is the one allowed to be there or not. Where that step landed,
 * the model is corrected, so that the next child starts from what the disk holds. The parent has
 * the catalogue closed whenever it forks, and opens it only after the child has been reaped.
 */
#include "reliability/kill_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "reliability/catalog_model.h"
#include "reliability/catalog_workload.h"
#include "reliability/harness_report.h"

namespace reliability {
namespace {

// Sent whole in a single write. At 12 bytes it is far below PIPE_BUF, so the pipe takes it in one
// piece and a kill cannot leave half a message for the reader.
struct Message {
  char kind;  // 'O': opened, 'I': about to run, 'A': acknowledged, 'F': failed
  uint8_t step_kind;
  uint8_t table;
  uint8_t pad = 0;
  uint32_t number;
  uint32_t version;
};

void Send(int fd, char kind, const Step& s) {
  Message m{kind, static_cast<uint8_t>(s.kind), s.table, 0, s.number, s.version};
  if (write(fd, &m, sizeof m) != sizeof m) _exit(95);
}

using Clock = std::chrono::steady_clock;

uint64_t MicrosSince(Clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
}

// `forked`: when the parent forked it (the clock is the machine's, so both
// processes read the same one).
[[noreturn]] void Child(const CatalogAccess& access, CatalogModel model, const std::string& base,
                        uint64_t seed, int fd, Clock::time_point forked) {
  // A local copy gives the workload a writable base path; it stays alive because this function
  // never returns.
  std::string path = base;
  if (!access.open(path, false)) {
    Message m{'F', 0, 0, 0, 0, 0};
    if (write(fd, &m, sizeof m) < 0) _exit(96);
    std::fprintf(stderr, "child: the catalogue did not open\n");
    _exit(90);
  }
  // How long the open took since the fork, in the number field.
  Message opened{
      'O', 0, 0, 0, static_cast<uint32_t>(std::min<uint64_t>(MicrosSince(forked), UINT32_MAX)), 0};
  if (write(fd, &opened, sizeof opened) != sizeof opened) _exit(95);
  Workload w(access.catalog, &model, path.data(), seed, access.options, access.writer);
  for (;;) {
    Step s = w.Choose();
    // Steps left out here are ones the parent's model expects no change from. A kill during one of
    // them leaves nothing pending, so every record must then match exactly.
    const bool logged = s.kind != StepKind::kLookup && s.kind != StepKind::kWalk &&
                        s.kind != StepKind::kSetWalk && s.kind != StepKind::kDuplicateAdd;
    if (logged) Send(fd, 'I', s);
    std::string wrong;
    int16_t st = w.Run(s, &wrong);
    // Wrong data counts as a failure even when the status is ISAM_OK.
    if (st != ISAM_OK || !wrong.empty()) {
      Send(fd, 'F', s);
      std::fprintf(stderr, "child: step %d on table %d record %u: status %d %s\n",
                   static_cast<int>(s.kind), s.table, s.number, st, wrong.c_str());
      _exit(91);
    }
    if (logged) Send(fd, 'A', s);
  }
}

// Counts every failure but keeps only the first text, as later ones are often its consequences.
void Fail(KillFigures* f, const std::string& what) {
  ++f->failed_checks;
  if (f->first_failure.empty()) f->first_failure = what;
}

}  // namespace

CatalogAccess EngineAccess(const Catalog& catalog) {
  CatalogAccess a;
  a.catalog = catalog;
  // The definitions keep pointing at the path; it lives as long as the
  // access object.
  auto path = std::make_shared<std::string>();
  // Copies of the access object share this one path string, and each open overwrites it. The
  // engine is started on every open, so the parent can open and close once per round.
  a.open = [catalog, path](const std::string& base, bool create) {
    *path = base;
    if (StartEngine() != ISAM_OK) return false;
    return (create ? catalog.CreateAll(path->data()) : catalog.OpenAll(path->data())) == ISAM_OK;
  };
  a.close = [] { CLISAM(); };
  return a;
}

// Each round creates a catalogue if one is due, forks, kills, replays, reopens and checks. A
// failed check is recorded and the round goes on; a failed create, pipe, fork or reopen ends the
// run at once. `epoch` must not be 0, as it is a divisor.
KillFigures RunKillHarness(const CatalogAccess& access, const std::string& base, uint64_t kills,
                           uint64_t seed, uint64_t epoch) {
  KillFigures f;
  Rng rng(seed);
  CatalogModel model(access.catalog);
  // How long the child's open (the recovery of what the last child left)
  // took the last time it was timed, in microseconds.
  uint64_t open_micros = 4000;
  for (uint64_t round = 0; round < kills; ++round) {
    // With 50 kills and an epoch of 20, rounds 0, 20 and 40 start afresh.
    if (round % epoch == 0) {
      for (const char* ext : kFileExtensions) unlink((base + ext).c_str());
      if (!access.open(base, true)) {
        Fail(&f, "the catalogue could not be created");
        return f;
      }
      // Closed again before the fork, so that the child does its own open and inherits no open
      // catalogue.
      access.close();
      model = CatalogModel(access.catalog);
    }
    int fds[2];
    if (pipe(fds) != 0) {
      Fail(&f, "pipe");
      return f;
    }
    const uint64_t child_seed = rng.Next();
    const Clock::time_point forked = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
      Fail(&f, "fork");
      return f;
    }
    if (pid == 0) {
      close(fds[0]);
      Child(access, model, base, child_seed, fds[1], forked);
    }
    // With the parent's copy of the write end gone, the child holds the last one, and its death
    // gives the reader end of file. Otherwise the read loops below could wait forever.
    close(fds[1]);

    // Kill after a random number of acknowledged steps, or now and then
    // while the child is still opening: at a random moment of the time its
    // last timed open took, and a little past it, so that the kills reach
    // every phase of the recovery, its last one (after the fourth table
    // opened) included, however long the recovery takes.
    const bool early = rng.Percent(15);
    const uint64_t target = 1 + rng.Below(700);
    std::vector<Message> log;
    Message m;
    uint64_t delay = 0;
    if (early) {
      // For a timed open of 4000 this draws from 0 to 4999 microseconds; the floor of 200 keeps a
      // range to draw from when the open is very short. Time already spent since the fork is taken
      // off the sleep.
      delay = rng.Below(static_cast<uint32_t>(std::max<uint64_t>(open_micros * 5 / 4, 200)));
      const uint64_t spent = MicrosSince(forked);
      if (delay > spent) usleep(static_cast<useconds_t>(delay - spent));
    } else {
      uint64_t acks = 0;
      // Ends at the target, at a reported failure or at end of file. Only this loop updates
      // open_micros, so an early round is judged by the same figure its delay was drawn from.
      while (acks < target && read(fds[0], &m, sizeof m) == sizeof m) {
        log.push_back(m);
        if (m.kind == 'O') open_micros = m.number;
        if (m.kind == 'A') ++acks;
        if (m.kind == 'F') break;
      }
    }
    kill(pid, SIGKILL);
    int wstatus = 0;
    // Reaping the child first means that nothing writes to the files or the pipe any more. The
    // pipe still holds messages sent before the kill, and steps acknowledged beyond the target are
    // picked up by the next loop.
    waitpid(pid, &wstatus, 0);
    while (read(fds[0], &m, sizeof m) == sizeof m) log.push_back(m);
    close(fds[0]);
    ++f.kills;

    // Replay the acknowledged steps into the model.
    bool pending = false;
    // The child runs one step at a time, so a single slot is enough: each 'I' fills it and the
    // matching 'A' clears it.
    Message in_flight{};
    bool opened = false;
    for (const Message& e : log) {
      if (e.kind == 'O') {
        opened = true;
      } else if (e.kind == 'I') {
        pending = true;
        in_flight = e;
      } else if (e.kind == 'A') {
        pending = false;
        ++f.steps_acknowledged;
        TableModel& tm = model.tables[e.table];
        if (e.step_kind == static_cast<uint8_t>(StepKind::kAdd)) tm.versions.push_back(0);
        if (e.step_kind == static_cast<uint8_t>(StepKind::kRewrite))
          tm.versions[e.number - 1] = e.version;
        if (e.step_kind == static_cast<uint8_t>(StepKind::kDelete))
          tm.versions[e.number - 1] = kDeleted;
      } else {
        Fail(&f, "the child reported a failed step (see its message above)");
      }
    }
    if (!opened) {
      ++f.kills_during_open;
      // With open_micros at 4000, delays from 3000 up count as late. A round that was not early
      // has a delay of 0 and does not.
      if (delay * 4 >= open_micros * 3) ++f.kills_late_in_open;
    }

    // A kill during a compaction leaves its new data file; the next
    // (writable) open removes it.
    auto leftover = [&](int t) {
      struct stat st;
      return ::lstat((base + kTableFiles[t].data_ext + ".compact").c_str(), &st) == 0;
    };
    // Counted before the reopen, which is expected to remove these files; the same test after it
    // must find none.
    for (int t = 0; t < kTables; ++t) f.compact_leftovers += leftover(t) ? 1 : 0;
    if (!access.open(base, false)) {
      Fail(&f, "the catalogue did not open after kill " + std::to_string(f.kills));
      return f;
    }
    for (int t = 0; t < kTables; ++t) {
      if (leftover(t))
        Fail(&f, std::string(kTableFiles[t].name) + ": a compaction's leftover survived the open");
    }
    for (int t = 0; t < kTables; ++t) {
      TableState state;
      std::string err = ReadState(access.catalog.number(t), model.shapes[t], &state);
      if (!err.empty()) {
        Fail(&f, std::string(kTableFiles[t].name) + ": " + err);
        continue;
      }
      // A reference, because accepting a landed step below changes the model that CheckAll and the
      // next child use.
      TableModel& tm = model.tables[t];
      const bool mine = pending && in_flight.table == t;
      for (uint32_t n = 1; n <= tm.count(); ++n) {
        auto it = state.find(n);
        if (!tm.live(n)) {
          if (it == state.end()) continue;
          Fail(&f, std::string(kTableFiles[t].name) + ": deleted record " + std::to_string(n) +
                       " came back");
          continue;
        }
        // Also covers an in-flight step that did not land. With version 3 acknowledged and a
        // rewrite to 4 in flight, 3 passes here, 4 is accepted further down, and 2 or no record
        // counts as lost.
        if (it != state.end() && it->second == tm.versions[n - 1]) continue;
        if (it == state.end() && mine &&
            in_flight.step_kind == static_cast<uint8_t>(StepKind::kDelete) &&
            in_flight.number == n) {
          tm.versions[n - 1] = kDeleted;
          ++f.in_flight_landed;
          continue;
        }
        if (it != state.end() && mine &&
            in_flight.step_kind == static_cast<uint8_t>(StepKind::kRewrite) &&
            in_flight.number == n && it->second == in_flight.version) {
          tm.versions[n - 1] = in_flight.version;
          ++f.in_flight_landed;
          continue;
        }
        ++f.records_lost;
        Fail(&f, std::string(kTableFiles[t].name) + ": acknowledged record " + std::to_string(n) +
                     (it == state.end() ? " is missing" : " has a stale version"));
      }
      // Looks at records numbered above the model's count. With 10 records known, number 11 at
      // version 0 is accepted if an add to this table was in flight, and reported if not.
      for (auto it = state.upper_bound(tm.count()); it != state.end(); ++it) {
        if (mine && in_flight.step_kind == static_cast<uint8_t>(StepKind::kAdd) &&
            it->first == tm.count() + 1 && it->second == 0) {
          tm.versions.push_back(0);
          ++f.in_flight_landed;
          continue;
        }
        Fail(&f, std::string(kTableFiles[t].name) + ": record " + std::to_string(it->first) +
                     " was never added");
      }
    }
    // Has to follow the corrections above, or a step that landed would be reported as a
    // difference. The extra check runs only when this one passes.
    std::string err = model.CheckAll(access.catalog, &f.records_verified);
    if (err.empty() && access.extra_check) err = access.extra_check(model);
    if (!err.empty()) Fail(&f, "after kill " + std::to_string(f.kills) + ": " + err);
    access.close();
    // Gives up after more than 20 failed checks, which leaves f.kills short of the number asked
    // for unless this was the last round.
    if (f.failed_checks > 20) return f;
  }
  return f;
}

// The figures are printed before the checks, so they appear for a failing run too. Requiring
// verified records makes a run that checked nothing fail, such as one with 0 kills.
void ExpectNothingLost(const std::string& name, const KillFigures& f, uint64_t kills) {
  ReportFigures(name, {{"kills", f.kills},
                       {"kills_during_open", f.kills_during_open},
                       {"kills_late_in_open", f.kills_late_in_open},
                       {"steps_acknowledged", f.steps_acknowledged},
                       {"in_flight_landed", f.in_flight_landed},
                       {"compact_leftovers_removed", f.compact_leftovers},
                       {"records_verified", f.records_verified},
                       {"records_lost", f.records_lost},
                       {"failed_checks", f.failed_checks}});
  EXPECT_EQ(f.kills, kills);
  EXPECT_EQ(f.records_lost, 0u) << f.first_failure;
  EXPECT_EQ(f.failed_checks, 0u) << f.first_failure;
  EXPECT_GT(f.records_verified, 0u);
}

}  // namespace reliability
