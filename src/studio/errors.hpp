// The studio's own failure kinds, and the test for exhausted credits that
// drives the account fallback.
#pragma once

#include "base/failure.hpp"
#include "engine/json_text.hpp"
#include "layers.hpp"

#include <optional>
#include <string>

namespace zivodozu::studio {

class KavroAPIError : public Failure {
 public:
  // `code` is an integer, a string, or null when absent; `raw` null when absent.
  explicit KavroAPIError(std::string message, Json code = nullptr,
                         std::optional<std::string> suggestion = std::nullopt, Json raw = nullptr);

  const std::string& message() const { return m_message; }
  const Json& code() const { return m_code; }
  const std::optional<std::string>& suggestion() const { return m_suggestion; }
  const Json& raw() const { return m_raw; }
  bool is_auth_error() const;

 private:
  std::string m_message;
  Json m_code;
  std::optional<std::string> m_suggestion;
  Json m_raw;
};

// A request that never reached the studio: worth trying again.
class KavroNetworkError : public KavroAPIError {
 public:
  explicit KavroNetworkError(std::string message) : KavroAPIError(std::move(message)) {}
};

// A task the studio ended as failed, banned or expired: waiting again will
// not help, while its ids still name what happened.
class TaskFailed : public KavroAPIError {
 public:
  using KavroAPIError::KavroAPIError;
};

// A download that broke off before its answer came whole (no connection, a
// reset, a stall): reported as any other failure of no named kind, but the
// same call may well succeed when tried again.
class TransferError : public OtherFailure {
 public:
  using OtherFailure::OtherFailure;
};

class KavroTimeout : public Failure {
 public:
  using Failure::Failure;
};

// Next steps for failures whose cause the user can act on.
inline constexpr const char* COOKIE_REFUSED_HINT =
    "cookie 已失效或被拒绝：请在浏览器里重新登录工作室，复制新的 cookie，再用 "
    "zivodozu account add --cookie - 粘贴更新（同名账号会被替换，原名用 --name 指定）";
inline constexpr const char* NETWORK_HINT =
    "请检查网络连接与代理设置（https_proxy）；当前 API 地址可用 zivodozu config show 查看";
inline constexpr const char* STUDIO_BUSY_HINT = "工作室暂时繁忙或不可用，请稍后再试";

// The hint for a failed exchange with the studio that answered `status`
// (0 when nothing came back); empty when there is no obvious next step.
std::string studio_status_hint(int status, bool cookie_exchange);

// Reads a required member of an object; a missing one is an other failure.
const Json& require_member(const Json& object, const std::string& name);

inline const char* const INSUFFICIENT_KEYWORDS[] = {
    "insufficient", "not enough", "no enough", "balance", "credit",
    "quota",        "recharge",   "积分",      "余额",    "额度不足"};

// `extra_codes` is an array of integer or string codes; other values never match.
bool is_insufficient_credits(const std::exception& error, const Json& extra_codes = Json::array());

}  // namespace zivodozu::studio
