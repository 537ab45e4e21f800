/*
 * Draws and erases a single status line on a terminal. Advance and Update change the counts and
 * call MaybeDraw, which reads the clock, skips the redraw if the last was too recent, and
 * otherwise prints the text that Line builds. Finish erases the line and turns drawing off; the
 * destructor calls it too.
 */
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

namespace drcat {
namespace {

// A steady clock does not jump when the system time is set, so the differences taken from it stay
// valid.
uint64_t SteadyMillis() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// 1234 -> "1234", 12345 -> "12.3k", 1234567 -> "1.2M".
std::string Short(double v) {
  char buf[32];
  if (v < 10'000) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (v < 1'000'000) {
    std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
  } else if (v < 1'000'000'000) {
    std::snprintf(buf, sizeof buf, "%.1fM", v / 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fG", v / 1e9);
  }
  return buf;
}

// Hours appear only from 3600 seconds on: 7 gives "0:07", 3725 gives "1:02:05".
std::string Duration(uint64_t seconds) {
  char buf[32];
  if (seconds >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return buf;
}

constexpr uint64_t kRedrawMillis = 100;

}  // namespace

bool ProgressWanted(const Io& io, bool quiet) {
  // Comparing addresses matters because isatty tests the process's descriptor, not the stream: a
  // command writing to another stream gets no progress line even when run on a terminal.
  return !quiet && &io.err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
}

Progress::Progress(std::ostream& err, bool enabled, std::string what, std::string unit,
                   uint64_t total, Clock clock)
    : err_(err),
      enabled_(enabled),
      what_(std::move(what)),
      unit_(std::move(unit)),
      total_(total),
      clock_(clock ? std::move(clock) : Clock(SteadyMillis)) {
  // Setting both times alike delays the first draw by kRedrawMillis, so very short work shows no
  // line. When disabled, the clock is not read.
  if (enabled_) start_ms_ = last_draw_ms_ = clock_();
}

Progress::~Progress() { Finish(); }

std::string Progress::Line(const std::string& what, const std::string& unit, uint64_t done,
                           uint64_t total, uint64_t elapsed_ms) {
  std::string line = "drcat: " + what + " ";
  const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
  // No elapsed time gives rate 0, which leaves out both the rate and the time left instead of
  // dividing by zero.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  if (total > 0) {
    // Work that passes its total shows 100%, not more.
    const uint64_t shown = done >= total ? total : done;
    char pct[8];
    std::snprintf(pct, sizeof pct, "%3u%%", static_cast<unsigned>(shown * 100 / total));
    line += pct;
    line += " ";
  }
  line += Short(static_cast<double>(done)) + " " + unit;
  if (rate > 0) line += ", " + Short(rate) + " " + unit + "/s";
  // For 1000 of 3000 after 2000 ms the rate is 500 per second, and the remaining 2000 give "0:04
  // left".
  if (total > 0 && rate > 0 && done < total) {
    line +=
        ", " + Duration(static_cast<uint64_t>(static_cast<double>(total - done) / rate)) + " left";
  }
  return line;
}

void Progress::MaybeDraw() {
  const uint64_t now = clock_();
  if (now - last_draw_ms_ < kRedrawMillis) return;
  last_draw_ms_ = now;
  // \r back to the line's start, the text, then erase what a longer
  // earlier line left behind.
  err_ << '\r' << Line(what_, unit_, done_, total_, now - start_ms_) << "\x1b[K" << std::flush;
  drawn_ = true;
}

void AddQuietFlag(CLI::App& cmd, bool& quiet) {
  cmd.add_flag("--quiet", quiet, "No progress line on a terminal");
}

drcatalog::ProgressSink Progress::Sink() {
  if (!enabled_) return {};
  // The lambda captures nothing; the object comes back through self, the pointer stored beside it
  // in the sink.
  return {[](uint64_t done, uint64_t total, void* self) {
            static_cast<Progress*>(self)->Update(done, total);
          },
          this};
}

void Progress::Finish() {
  // Erases only a line that was drawn, so a second call, such as the destructor's after an
  // explicit Finish, writes nothing.
  if (drawn_) err_ << "\r\x1b[K" << std::flush;
  drawn_ = false;
  enabled_ = false;
}

}  // namespace drcat
