// Time limits of the studio's JSON exchanges and of plain fetches, beyond
// the limit on each network wait.
#pragma once

#include "layers.hpp"

namespace zivodozu::studio {

// One whole JSON exchange (answers are read whole and are at most 64 MiB).
inline constexpr double EXCHANGE_DEADLINE = 120;
// The slowest transfer of a file (a download, or an upload that the object
// store reads) that is still worth waiting for, averaged over the window.
inline constexpr double TRANSFER_MIN_RATE = 1024;  // bytes per second
inline constexpr double TRANSFER_RATE_WINDOW = 60;  // seconds

// `seconds` times the factor in KAVRO_TEST_DEADLINE_SCALE when that holds a
// number above 0 and at most 1, else unchanged. Tests shorten the two limits
// above with it instead of sleeping through them; it can never lengthen one.
double scaled_limit(double seconds);

}  // namespace zivodozu::studio
