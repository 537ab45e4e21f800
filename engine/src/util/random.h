// Random bytes from the kernel, for pairing ids.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isam {

// Fills buf with n random bytes (getrandom; falls back to a time-seeded
// generator if the kernel has none to give).
void RandomBytes(uint8_t* buf, size_t n);

}  // namespace isam
