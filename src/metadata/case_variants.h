// CaseVariants: the afileName fields that hold a given name without regard
// to case, seen as values of key 4 (the 256 name bytes, unsigned, in byte
// order).
//
// A field matches when strcasecmp (current locale) finds its text equal to
// the name within the field's 256 bytes: the first L bytes (L the name's
// length) fold to the name's bytes one by one, and byte L is the NUL (when
// L < 256).  Bytes behind that NUL do not take part.  So the matching
// fields, in key order, are the runs "variant prefix + NUL + anything", one
// per case variant of the prefix that occurs; CaseVariants names the first
// of them and, from any field that does not match, the next one that could.
// A walk over key 4 thus visits the matching entries and one entry per jump
// past a run that cannot match (drcatalog.h counts the runs).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace drcatalog {

class CaseVariants {
 public:
  static constexpr size_t kFieldLength = 256;

  // REQUIRES: length <= kFieldLength, no NUL among name's first length bytes.
  CaseVariants(const char* name, size_t length);

  // Writes the smallest matching field (kFieldLength bytes) to out.
  void First(uint8_t* out) const;
  bool Matches(const uint8_t* field) const;
  // For a field that does not match: writes to out the smallest matching
  // field greater than it and returns true, or returns false when no
  // matching field is greater.
  bool NextAfter(const uint8_t* field, uint8_t* out) const;

 private:
  bool InClass(size_t position, uint8_t byte) const;
  // The smallest byte of position's class greater than after (-1 for the
  // smallest of all); 0 when there is none.
  uint8_t NextInClass(size_t position, int after) const;

  std::array<uint8_t, 256> fold_;  // the locale's tolower of every byte
  // The bytes that fold alike, as ascending chains without the NUL:
  // first_[f] the smallest non-NUL byte folding to f, next_[c] the next
  // byte after c folding as c does (0 ends a chain).
  std::array<uint8_t, 256> first_;
  std::array<uint8_t, 256> next_;
  std::array<uint8_t, kFieldLength> folded_name_;
  size_t length_;
};

}  // namespace drcatalog
