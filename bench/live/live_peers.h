// Readers beside a writer, the same run for our catalogue and for each peer
// engine built in (LMDB, SQLite, Berkeley DB, through bench/backends): one
// writer process adds chunk map records and rewrites metadata records for
// a fixed time each, alone and then with reader processes beside it that
// run restore walks and exact reads by name in a loop, each process with
// the engine's own means of reading beside a writer.  Nothing here asserts
// speed; an engine that fails is reported with its error, the others still
// run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drbench {

struct LiveOptions {
  std::string dir;        // scratch directory; one subdirectory per engine, removed after it
  uint32_t afiles = 200;  // afiles of 100 chunk map records each, created before the writer opens
  double seconds = 1;     // length of each timed step
  int readers = 4;        // reader processes beside the writer
};

// One engine's figures.  Rates are per second; a reader's are the mean
// over the reader processes, each over the time it spent in that kind of
// call (walks, exact reads).
struct LiveFigures {
  std::string engine;
  std::string settings;                  // how the writer and the readers open it
  std::string error;                     // non-empty: the run failed and the figures are not valid
  double adds_alone = 0, adds_busy = 0;  // writer's chunk map adds
  double rewrites_alone = 0, rewrites_busy = 0;  // writer's metadata rewrites
  double walks_idle = 0, walks_busy = 0;         // a reader's restore walks, writer idle / busy
  double reads_idle = 0, reads_busy = 0;         // a reader's exact reads, writer idle / busy
};

// Runs our catalogue first, then every peer built in, one after another.
std::vector<LiveFigures> RunLivePeers(const LiveOptions& options);

// The figures as a markdown subsection (a table per engine's figures, then
// ours against each peer as ratios).
std::string LivePeersMarkdown(const LiveOptions& options, const std::vector<LiveFigures>& figures);

}  // namespace drbench
