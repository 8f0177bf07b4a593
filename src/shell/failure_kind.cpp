/*
 * Turns a thrown failure into a printable message, a details object holding a kind, the studio
 * code when known and whether retrying may help, and an exit status. It does this by rethrowing
 * the exception pointer into catch clauses that are tried in order, so a type that matches several
 * clauses takes the first. classify then rethrows a second time to copy the hint when the failure
 * is a Failure.
 */
#include "shell/failure_kind.hpp"

#include "engine/interrupt.hpp"
#include "studio/errors.hpp"

namespace zivodozu::shell {
namespace {

Json details(const char* kind, bool retryable, const Json& code = nullptr) {
  Json d{{"kind", kind}};
  // The code key is left out when no code is known, such as for usage or network failures.
  if (!code.is_null()) d["code"] = code;
  d["retryable"] = retryable;
  return d;
}

// Busy or failing servers and rate limits pass; a refusal does not.
bool transient_code(const Json& code) {
  if (!code.is_number_integer()) return false;
  long long c = code.get<long long>();
  // Only integer codes can be transient: 429 and 503 retry, 404 does not, and a string code such
  // as "no-credentials" never does.
  return c == 429 || (c >= 500 && c < 600);
}

Json studio_details(const KavroAPIError& e) {
  // Network errors are always retryable and are checked before the auth and credit tests.
  if (dynamic_cast<const KavroNetworkError*>(&e)) return details("network", true);
  if (dynamic_cast<const TaskFailed*>(&e)) return details("task_failed", false, e.code());
  if (e.is_auth_error() || e.code() == "no-credentials") return details("auth", false, e.code());
  if (is_insufficient_credits(e)) return details("credits", false, e.code());
  return details("studio", transient_code(e.code()), e.code());
}

}  // namespace

Json usage_details() { return details("usage", false); }

namespace {

Classified by_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Interrupted&) {
    // Only an interrupt takes its own exit status; every other kind keeps the default of 1.
    return {"已中断", details("interrupted", true), interrupt::exit_status()};
  } catch (const KavroAPIError& e) {
    return {e.what(), studio_details(e)};
  } catch (const KavroTimeout& e) {
    return {e.what(), details("timeout", true)};
  } catch (const InvalidValue& e) {
    return {e.what(), details("usage", false)};
  } catch (const MissingFile& e) {
    return {e.what(), details("file", false)};
  } catch (const Failure& e) {
    return {e.what(), details("runtime", false)};
  } catch (const TransferError& e) {
    return {std::string("运行错误: ") + e.what(), details("network", true)};
  } catch (const std::exception& e) {
    return {std::string("运行错误: ") + e.what(), details("runtime", false)};
  } catch (...) {
    return {"运行错误: unknown failure", details("runtime", false)};
  }
}

}  // namespace

Classified classify(const std::exception_ptr& failure) {
  Classified classified = by_kind(failure);
  // This second rethrow is needed because by_kind leaves the hint empty.
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& e) {
    classified.hint = e.hint();
  } catch (...) {
  }
  return classified;
}

}  // namespace zivodozu::shell
