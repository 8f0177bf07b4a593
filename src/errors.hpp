// The failure kinds that travel up to the one failure report in the
// dispatcher, and the test for exhausted credits that drives the fallback.
#pragma once

#include "json_text.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace zivodozu {

// Base of the kinds whose text form is their message.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

class KavroTimeout : public Failure {
 public:
  using Failure::Failure;
};

class InvalidValue : public Failure {
 public:
  using Failure::Failure;
};

class MissingFile : public Failure {
 public:
  using Failure::Failure;
};

// An external step that failed (the "runtime error" kind).
class RuntimeFailure : public Failure {
 public:
  using Failure::Failure;
};

// A failure of no named kind; reported as "运行错误: {text}".
class OtherFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A named account that is not stored; its text is the name in single quotes.
class NotFound : public std::exception {
 public:
  explicit NotFound(std::string name) : m_name(std::move(name)), m_text("'" + m_name + "'") {}
  const std::string& name() const { return m_name; }
  const char* what() const noexcept override { return m_text.c_str(); }

 private:
  std::string m_name;
  std::string m_text;
};

class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Ends the program at once with a plain message on standard error.
class ExitRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member a decoded answer lacks, as an other failure ("'name'").
[[noreturn]] void throw_missing_member(const std::string& name);

// Reads a required member of an object; a missing one is an other failure.
const Json& require_member(const Json& object, const std::string& name);

inline const char* const INSUFFICIENT_KEYWORDS[] = {
    "insufficient", "not enough", "no enough", "balance", "credit",
    "quota",        "recharge",   "积分",      "余额",    "额度不足"};

// `extra_codes` is an array of integer or string codes; other values never match.
bool is_insufficient_credits(const std::exception& error, const Json& extra_codes = Json::array());

}  // namespace zivodozu
