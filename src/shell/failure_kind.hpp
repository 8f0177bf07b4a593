// What a failure is, for a caller that acts on it rather than reads it: a
// stable kind, the studio's code when there is one, and whether the same
// call may succeed when tried again.
#pragma once

#include "layers.hpp"

#include "engine/json_text.hpp"

#include <exception>
#include <string>

namespace zivodozu::shell {

struct Classified {
  std::string message;  // the text form the failure report prints
  Json details;         // {kind, code (when known), retryable}
  int status = 1;       // the exit status it ends a run with
  std::string hint;     // the next step, when the failure names one
};

// Kinds: usage, file, auth, credits, studio, network, timeout, task_failed,
// interrupted, runtime (an external step or the system failed).
Classified classify(const std::exception_ptr& failure);

// The details of a command-line usage error.
Json usage_details();

}  // namespace zivodozu::shell
