// Progress: one line on standard error that tells how far a long command
// has come: "drcat: dump chunkmap  42% 1.2M records, 310k records/s, 0:07
// left".  It is drawn only when standard error is a terminal and the user
// did not ask for --quiet, so scripts and CI logs see nothing extra; it is
// redrawn at most every 100 ms (a clock read per Advance() while it is
// drawn, nothing when it is not), so a caller may Advance() per record.
//
// When the total is not known (0), the line shows the count and the rate
// only.  Finish() clears the line; the destructor finishes too.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "drcatalog_maintenance.h"
#include "io.h"

namespace drcat {

// True when progress should be drawn for a command writing its
// diagnostics to io.err: that is the process's standard error, it is a
// terminal, and `quiet` is off.
bool ProgressWanted(const Io& io, bool quiet);

// Registers --quiet, which turns the progress line off, on a long command.
void AddQuietFlag(CLI::App& cmd, bool& quiet);

class Progress {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds, monotonic

  // `what` names the work ("dump chunkmap"); `unit` its items ("records").
  Progress(std::ostream& err, bool enabled, std::string what, std::string unit, uint64_t total,
           Clock clock = {});
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Advance(uint64_t n = 1) {
    done_ += n;
    if (enabled_) MaybeDraw();
  }
  // Sets how far the work has come, for work that counts itself (the
  // library's long calls); the total may change as the work learns it.
  void Update(uint64_t done, uint64_t total) {
    done_ = done;
    total_ = total;
    if (enabled_) MaybeDraw();
  }
  void Finish();

  // A sink for the library's long per-table calls (verify, salvage,
  // compact; drcatalog_maintenance.h) that moves this line; an empty sink
  // when the line is not drawn, so that the call registers nothing.  The
  // progress must outlive the call the sink is given to.
  drcatalog::ProgressSink Sink();

  // The text of the line for `done` of `total` after `elapsed_ms`, for
  // tests (no terminal control characters).
  static std::string Line(const std::string& what, const std::string& unit, uint64_t done,
                          uint64_t total, uint64_t elapsed_ms);

 private:
  void MaybeDraw();

  std::ostream& err_;
  bool enabled_;
  std::string what_, unit_;
  uint64_t total_;
  Clock clock_;
  uint64_t start_ms_ = 0, last_draw_ms_ = 0;
  uint64_t done_ = 0;
  bool drawn_ = false;
};

}  // namespace drcat
