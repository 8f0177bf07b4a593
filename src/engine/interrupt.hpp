// Ctrl+C, and a request to terminate (SIGTERM, or SIGHUP when the terminal
// goes), as a failure kind: the signal only sets a flag, and the places that
// block (sleeps, prompts, transfers, child processes) turn it into an
// Interrupted exception so the run unwinds, cleans up and reports "已中断".
#pragma once

#include "layers.hpp"

#include <atomic>

#include <sys/types.h>

namespace zivodozu::engine::interrupt {

void install();          // SIGINT, SIGTERM and SIGHUP handlers without SA_RESTART
bool pending();
// The first signal received (SIGINT when none was).
int signal_number();
// What the program ends with after an interrupt: 128 + signal_number().
int exit_status();
// A second signal came while the first one unwinds: stop waiting politely.
bool insisted();
void check();            // throws Interrupted when a signal arrived
void sleep_for(double seconds);  // interruptible sleep
void clear();            // for tests, and for a prompt that treats Ctrl+C as cancel

// The process group of the running child command, 0 for none. A third
// signal ends the program at once, and kills that group first so nothing
// is left running.
void set_child_group(pid_t group);

// For a helper thread, called first: the signals then reach the thread
// that waits on input, whose blocking read they interrupt, while the
// helper still sees the flag they set.
void leave_signals_to_other_threads();

// While alive, the calling thread also counts as interrupted once `flag` is
// set: a server stops one request's work the way Ctrl+C stops a command,
// through the same checks and the same clean-up, without signalling the
// whole process.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>& flag);
  // For a helper thread of a call: the flag its caller runs under
  // (cancel_flag() read there), or none.
  explicit CancelScope(const std::atomic<bool>* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* m_outer;
};

// The flag of the innermost CancelScope of the calling thread, or null: a
// call that hands work to helper threads passes it on, so that cancelling
// the call stops the helpers too.
const std::atomic<bool>* cancel_flag();

}  // namespace zivodozu::engine::interrupt
