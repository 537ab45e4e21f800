// SlotBits: one bit per slot of a data file, all clear at first, with room
// that grows as slots are marked.  Its words come from calloc, whose large
// blocks are fresh pages of the kernel, zero until written, so an open of
// a log of 10^7 slots touches only the words of the slots it reads (a
// vector zeroed for the whole log was most of a read-only open).
//
// Contract: a refused allocation leaves the bits as they were; a bit whose
// room cannot be had reads clear (for the verified slots: checked again).
// Not thread-safe; set() from several threads is safe only on different
// words within the room already made (Grow first).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace isam {

class SlotBits {
 public:
  SlotBits() = default;
  ~SlotBits() { std::free(words_); }
  SlotBits(const SlotBits&) = delete;
  SlotBits& operator=(const SlotBits&) = delete;

  // Every bit clear, with room for `slots` when it can be had.
  void Reset(uint64_t slots) {
    std::free(words_);
    words_ = nullptr;
    size_ = 0;
    Grow(static_cast<size_t>(slots / 64 + 1));
  }
  bool test(uint64_t slot) const {
    return slot / 64 < size_ && ((words_[slot / 64] >> (slot % 64)) & 1) != 0;
  }
  void set(uint64_t slot) {
    if (slot / 64 >= size_ && !Grow(static_cast<size_t>(slot / 64 + 1 + size_ / 2))) return;
    words_[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  // Room for at least `words` words; false when it cannot be had.
  bool Grow(size_t words) {
    if (words <= size_) return true;
    auto* grown = static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t)));
    if (grown == nullptr) return false;
    if (size_ > 0) std::memcpy(grown, words_, size_ * sizeof(uint64_t));
    std::free(words_);
    words_ = grown;
    size_ = words;
    return true;
  }

 private:
  uint64_t* words_ = nullptr;
  size_t size_ = 0;
};

}  // namespace isam
