// The tear-down check of the test fixtures: the engine's verify over each
// table a test leaves open, every finding a failure of the test.  A
// fixture calls it before it closes the tables (CLIFIL, CLISAM, Done());
// one whose test damages the files on purpose opts out with a flag of its
// own, written out in that test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "isam.h"

namespace isam::testing {

// Runs isam_verify over the table open under def's table number.  Adds a
// test failure for each finding and for a verify that could not run, and
// returns false then; returns true when the table verified and when no
// table is open under that number (never opened, closed, the engine
// stopped, or inherited from a parent process).
inline bool ExpectOpenTableVerifies(const ifil& def) {
  isam_table_info info{};
  if (isam_get_table_info(def.table_number, &info) != ISAM_OK) return true;
  struct Findings {
    std::string text;
    int count = 0;
  } findings;
  const int16_t st = isam_verify(
      def.table_number,
      [](const isam_finding* f, void* context) {
        auto* out = static_cast<Findings*>(context);
        out->text += std::string("\n  ") + f->file + " at " + std::to_string(f->location) + ": " +
                     f->message;
        ++out->count;
      },
      &findings);
  if (st == ISAM_OK && findings.count == 0) return true;
  ADD_FAILURE() << "verify of the open table " << def.file_name
                << " at the end of the test: status " << st << " (" << isam_status_text(st) << "), "
                << findings.count << " findings" << findings.text;
  return false;
}

}  // namespace isam::testing
