// StartEngine: the engine's start for tests that drive the engine without
// the catalogue library.  The engine ignores the five sizing hints; these
// are the values the library passes (drcatalog::StartEngine), so both
// start the engine alike.  Tests of the library, the tools and the
// benchmarks call drcatalog::StartEngine() itself.
#pragma once

#include <cstdint>

#include "isam.h"

namespace isam::testing {

inline int16_t StartEngine() { return INTISAMX(9, 7, 32, 5, 0, nullptr, nullptr, nullptr); }

}  // namespace isam::testing
