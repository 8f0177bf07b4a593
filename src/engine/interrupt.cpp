/*
 * Turns SIGINT, SIGTERM and SIGHUP into a counter and a saved signal number, which blocking code
 * polls through pending, check and sleep_for. A thread may also count as interrupted through the
 * flag of its innermost CancelScope, kept in a thread-local pointer. Until the third signal the
 * handler only writes sig_atomic_t globals; at the third it kills the child group and re-raises
 * the signal with the default action.
 */
#include "engine/interrupt.hpp"

#include "base/failure.hpp"

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace zivodozu::engine::interrupt {
namespace {

constexpr int HANDLED[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_count = 0;
volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_child_group = 0;
thread_local const std::atomic<bool>* t_cancel = nullptr;

extern "C" void on_signal(int signal) {
  // Only the first signal's number is kept. The count stops at 2, so the third call skips this
  // branch and falls through.
  if (g_count == 0) g_signal = signal;
  if (g_count < 2) {
    g_count = g_count + 1;
    return;
  }
  // The third signal: the unwinding is stuck, so end now the way the signal
  // would have without a handler, leaving no child command behind.
  if (g_child_group > 0) ::kill(-g_child_group, SIGKILL);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void install() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // All three signals are masked while the handler runs, so a second one waits instead of entering
  // the handler again mid-update.
  for (int signal : HANDLED) sigaddset(&sa.sa_mask, signal);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
  for (int signal : HANDLED) sigaction(signal, &sa, nullptr);
}

bool pending() { return g_count != 0 || (t_cancel && t_cancel->load()); }

int signal_number() { return g_signal ? static_cast<int>(g_signal) : SIGINT; }

int exit_status() { return 128 + signal_number(); }

bool insisted() { return g_count > 1; }

void check() {
  if (pending()) throw Interrupted();
}

void sleep_for(double seconds) {
  using clock = std::chrono::steady_clock;
  // The sleep runs in slices of at most 50 ms, so a signal or a cancel flag ends it within about
  // 50 ms; 0.12 seconds sleeps 50, 50, then 20 ms.
  auto end = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    check();
    auto now = clock::now();
    if (now >= end) return;
    clock::duration slice = std::chrono::milliseconds(50);
    std::this_thread::sleep_for(std::min(end - now, slice));
  }
}

void clear() {
  g_count = 0;
  g_signal = 0;
}

void set_child_group(pid_t group) { g_child_group = group; }

void leave_signals_to_other_threads() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : HANDLED) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Each scope saves the outer flag and its destructor restores it, so scopes on a thread must end
// in reverse order. The pointer overload given null leaves the outer flag in force.
CancelScope::CancelScope(const std::atomic<bool>& flag) : m_outer(t_cancel) { t_cancel = &flag; }

CancelScope::CancelScope(const std::atomic<bool>* flag) : m_outer(t_cancel) {
  if (flag) t_cancel = flag;
}

CancelScope::~CancelScope() { t_cancel = m_outer; }

const std::atomic<bool>* cancel_flag() { return t_cancel; }

}  // namespace zivodozu::engine::interrupt
