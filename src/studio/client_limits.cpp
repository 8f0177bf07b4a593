/*
 * Holds the exchange deadline and the transfer-rate window in process-wide atomics, so a
 * set_limits call is seen by every later limits() read.
 */
#include "studio/client_limits.hpp"

#include <atomic>

namespace zivodozu::studio {
namespace {

std::atomic<double> g_exchange_deadline{EXCHANGE_DEADLINE};
std::atomic<double> g_rate_window{TRANSFER_RATE_WINDOW};

}  // namespace

Limits limits() { return {g_exchange_deadline.load(), g_rate_window.load()}; }

void set_limits(Limits limits) {
  g_exchange_deadline = limits.exchange_deadline;
  g_rate_window = limits.rate_window;
}

}  // namespace zivodozu::studio
