#include "metadata/case_variants.h"

#include <cctype>
#include <cstring>

namespace drcatalog {

CaseVariants::CaseVariants(const char* name, size_t length) : length_(length) {
  for (int c = 0; c < 256; ++c) fold_[c] = static_cast<uint8_t>(std::tolower(c));
  // From the largest byte down, each byte is put before the chain of its
  // fold value.
  first_.fill(0);
  for (int c = 255; c > 0; --c) {
    next_[c] = first_[fold_[c]];
    first_[fold_[c]] = static_cast<uint8_t>(c);
  }
  next_[0] = 0;
  folded_name_.fill(0);
  for (size_t i = 0; i < length; ++i) folded_name_[i] = fold_[static_cast<uint8_t>(name[i])];
}

bool CaseVariants::InClass(size_t position, uint8_t byte) const {
  return byte != 0 && fold_[byte] == folded_name_[position];
}

uint8_t CaseVariants::NextInClass(size_t position, int after) const {
  // A class holds the few bytes that fold alike: walk its chain.
  uint8_t c = first_[folded_name_[position]];
  while (c != 0 && c <= after) c = next_[c];
  return c;
}

void CaseVariants::First(uint8_t* out) const {
  std::memset(out, 0, kFieldLength);
  for (size_t i = 0; i < length_; ++i) out[i] = NextInClass(i, -1);
}

bool CaseVariants::Matches(const uint8_t* field) const {
  for (size_t i = 0; i < length_; ++i) {
    if (!InClass(i, field[i])) return false;
  }
  return length_ == kFieldLength || field[length_] == 0;
}

bool CaseVariants::NextAfter(const uint8_t* field, uint8_t* out) const {
  // The first position where field leaves every matching field.
  size_t bad = 0;
  while (bad < length_ && InClass(bad, field[bad])) ++bad;
  // A matching field greater than field keeps field's bytes before some
  // position j <= bad and has a greater byte of j's class at j; the largest
  // such j gives the smallest field.  At bad == length_ the field holds the
  // whole prefix but a non-NUL after it, and no matching field is greater
  // there (its byte must be the NUL).
  for (size_t j = bad < length_ ? bad + 1 : bad; j-- > 0;) {
    const uint8_t c = NextInClass(j, field[j]);
    if (c == 0) continue;
    std::memcpy(out, field, j);
    out[j] = c;
    for (size_t i = j + 1; i < length_; ++i) out[i] = NextInClass(i, -1);
    std::memset(out + length_, 0, kFieldLength - length_);
    return true;
  }
  return false;
}

}  // namespace drcatalog
