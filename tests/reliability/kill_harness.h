// The kill -9 harness: a child process runs the mixed workload on a
// catalogue and reports every step over a pipe, once before it runs it
// and once when it was acknowledged; the parent kills the child with
// SIGKILL at a random moment, reopens the catalogue and checks that every
// acknowledged record is there with exactly its bytes (the one step in
// flight may or may not have landed), then runs the full check of every
// table, and lets the next child go on from there.
//
// Some kills land during the child's open, that is during the recovery
// of the catalogue the previous child left behind: the child reports when
// its open returned, the parent times that, and about one round in seven
// kills at a random moment of the last timed open (a quarter longer), so
// the kills reach the recovery's last phase however long it grows.  A kill
// before the child reported its open counts as a kill during the open.
// Every `epoch` rounds
// the harness starts a fresh catalogue, so that the files stay small.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"
#include "reliability/catalog_workload.h"

namespace reliability {

// How a harness reaches a catalogue: its definitions, how to start the
// engine and open (or create) all four tables, how to close them, and how
// the workload writes.
struct CatalogAccess {
  Catalog catalog;
  std::function<bool(const std::string& base, bool create)> open;
  std::function<void()> close;
  Writer writer;
  WorkloadOptions options;
  // Checks of its own after the full check of every table, on the open
  // catalogue; an empty string when they pass.
  std::function<std::string(const CatalogModel&)> extra_check;
};

// Opens and closes through the engine's calls.
CatalogAccess EngineAccess(const Catalog& catalog);

struct KillFigures {
  uint64_t kills = 0;
  uint64_t steps_acknowledged = 0;
  uint64_t kills_during_open = 0;   // before the child's open returned
  uint64_t kills_late_in_open = 0;  // of those, in the last quarter of its timed length
  uint64_t in_flight_landed = 0;
  uint64_t compact_leftovers = 0;  // left by a kill, removed by the open after it
  uint64_t records_verified = 0;
  uint64_t records_lost = 0;   // must be 0
  uint64_t failed_checks = 0;  // must be 0
  std::string first_failure;
};

KillFigures RunKillHarness(const CatalogAccess& access, const std::string& base, uint64_t kills,
                           uint64_t seed, uint64_t epoch = 20);

// Prints the figures as harness `name` and checks them: every kill made,
// nothing lost, no failed check, something verified.
void ExpectNothingLost(const std::string& name, const KillFigures& f, uint64_t kills);

}  // namespace reliability
