// The failure kinds that travel up to the one failure report in the
// dispatcher. Studio-specific kinds live with the studio client.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace zivodozu::base {

// Base of the kinds whose text form is their message. A failure may carry
// a hint: a line that names the next step, shown beside the report and
// never part of the message itself.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  const std::string& hint() const { return m_hint; }
  void set_hint(std::string hint) { m_hint = std::move(hint); }

 private:
  std::string m_hint;
};

// `error` with its hint set, of its own type: throw with_hint(InvalidValue(...), "...").
template <class Error>
Error with_hint(Error error, std::string hint) {
  error.set_hint(std::move(hint));
  return error;
}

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

}  // namespace zivodozu::base
