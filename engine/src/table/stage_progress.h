// StageProgress: the progress callback of a table's long calls (Verify,
// RebuildIndex, Salvage, Compact; isam.h, isam_set_progress), with the
// span that lets a stage run inside a larger call (the rebuild inside a
// compaction) count on from the work before it.
#pragma once

#include <cstdint>
#include <functional>

namespace isam {

struct StageProgress {
  // Called with (done, total) work units at the start, every kEvery units
  // and at the end of each stage.  Empty: none.
  using Fn = std::function<void(uint64_t done, uint64_t total)>;
  static constexpr uint64_t kEvery = 4096;

  Fn fn;
  struct Span {
    uint64_t before = 0;  // units done by the enclosing call so far
    uint64_t after = 0;   // units the enclosing call still has after this stage
  };
  Span span;

  bool wanted() const { return static_cast<bool>(fn); }
  // Reports span.before + done of span.before + total + span.after.
  void Report(uint64_t done, uint64_t total) const {
    if (!fn) return;
    const uint64_t all = span.before + total + span.after;
    const uint64_t at = span.before + done;
    fn(at < all ? at : all, all);
  }
};

}  // namespace isam
