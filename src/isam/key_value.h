// KeyValue: the value of one key, built for one lookup.  The buffer is the
// key's full length and zero-filled, so the 4-byte duplicate suffix of a
// key with duplicates stays zero and a read by "greater or equal" lands on
// the first of equal entries.  Integers go in in the host's byte order, as
// they stand in the records; texts as their bytes without the NUL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace drcatalog {

template <size_t N>
class KeyValue {
 public:
  KeyValue() { bytes_.fill(0); }

  // REQUIRES: offset + 4 <= N.
  void PutU32(size_t offset, uint32_t value) {
    static_assert(N >= 4);
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
  }
  // Copies length bytes of text.  REQUIRES: offset + length <= N.
  void PutText(size_t offset, const char* text, size_t length) {
    std::memcpy(bytes_.data() + offset, text, length);
  }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<uint8_t, N> bytes_;
};

}  // namespace drcatalog
