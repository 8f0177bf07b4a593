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

// The two limits in force: the values above, unless a test shortened them
// through set_limits rather than sleep through them.
struct Limits {
  double exchange_deadline = EXCHANGE_DEADLINE;
  double rate_window = TRANSFER_RATE_WINDOW;
};
Limits limits();
void set_limits(Limits limits);  // for the whole process

}  // namespace zivodozu::studio
