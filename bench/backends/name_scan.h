// NameScan: the lookup by name of the catalogue (the record with the
// highest afileId among those whose 256-byte afileName equals a name
// without regard to case, ASCII folding) as a skip-scan over an index of
// the name fields in byte order, so every backend can do it the same way
// with its own seek-and-step cursor.
//
// The matching fields form, in byte order, one run per case variant of the
// name (the variant's bytes, then a NUL, then anything).  First() gives the
// smallest matching field; for a field that does not match, NextAfter()
// gives the smallest matching field above it.  A scan seeks to First(),
// steps through matches and, at each field that does not match, seeks to
// NextAfter(field); it visits the matches and one entry per skipped run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace drbench {

class NameScan {
 public:
  static constexpr size_t kField = 256;

  // `name`: the name's text (up to its first NUL, at most kField bytes).
  explicit NameScan(const std::string& name);

  void First(uint8_t* out) const;
  bool Matches(const uint8_t* field) const;
  // False when no matching field lies above `field`.
  bool NextAfter(const uint8_t* field, uint8_t* out) const;

 private:
  // Bytes that fold to the name's byte at position i (0 only, at and after
  // the name's end): the smallest greater than `after` (-1: the smallest),
  // or -1 if none.
  int NextInClass(size_t i, int after) const;

  std::array<uint8_t, kField> folded_{};
  size_t length_;
};

}  // namespace drbench
