#include "backends/name_scan.h"

#include <cstring>

namespace drbench {
namespace {

uint8_t Fold(uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b; }

}  // namespace

NameScan::NameScan(const std::string& name) : length_(strnlen(name.c_str(), kField)) {
  for (size_t i = 0; i < length_; ++i) folded_[i] = Fold(static_cast<uint8_t>(name[i]));
}

int NameScan::NextInClass(size_t i, int after) const {
  if (i >= length_) return after < 0 ? 0 : -1;
  const uint8_t f = folded_[i];
  const bool letter = f >= 'a' && f <= 'z';
  const int lo = letter ? f - 32 : f;  // the upper-case form sorts first
  if (after < lo) return lo;
  if (letter && after < f) return f;
  return -1;
}

void NameScan::First(uint8_t* out) const {
  for (size_t i = 0; i < kField; ++i) out[i] = static_cast<uint8_t>(NextInClass(i, -1));
}

bool NameScan::Matches(const uint8_t* field) const {
  for (size_t i = 0; i < length_; ++i) {
    if (Fold(field[i]) != folded_[i]) return false;
  }
  return length_ == kField || field[length_] == 0;
}

bool NameScan::NextAfter(const uint8_t* field, uint8_t* out) const {
  // The first position where the field leaves every matching run.
  size_t p = 0;
  while (p < length_ && Fold(field[p]) == folded_[p]) ++p;
  if (p == kField) return false;
  // Raise the byte at p (or, failing that, at an earlier position) to the
  // next byte of its class, keep the prefix before it and make the rest
  // as small as matching allows.
  for (size_t i = p + 1; i-- > 0;) {
    // At p the field's byte may lie below its class: then the class's
    // smallest byte above it is the answer's byte.
    const int next = NextInClass(i, field[i]);
    if (next < 0) continue;
    std::memcpy(out, field, i);
    out[i] = static_cast<uint8_t>(next);
    for (size_t j = i + 1; j < kField; ++j) out[j] = static_cast<uint8_t>(NextInClass(j, -1));
    return true;
  }
  return false;
}

}  // namespace drbench
