// ReadOnlyGuard: while it lives, the four catalogue definitions carry
// ISAM_MODE_READONLY in their data mode, so every open of them (by the
// engine directly or through CDRDatabase) writes nothing to the files: no
// recovery written back, no header touched, writes refused.  The previous
// modes come back when it is destroyed.
//
// The definitions are process-wide; a guard must outlive every table opened
// under it, because the engine reads the definition again when it closes
// the table.  Guards nest when destroyed in the reverse order of their
// creation (as scopes do).
#pragma once

#include <array>
#include <cstdint>

namespace drcat {

class ReadOnlyGuard {
 public:
  // With `enable` false the guard does nothing, so callers can hold one
  // unconditionally.
  explicit ReadOnlyGuard(bool enable);
  ~ReadOnlyGuard();
  ReadOnlyGuard(const ReadOnlyGuard&) = delete;
  ReadOnlyGuard& operator=(const ReadOnlyGuard&) = delete;

 private:
  bool enabled_;
  std::array<int16_t, 4> saved_modes_{};
};

}  // namespace drcat
