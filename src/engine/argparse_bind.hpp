// Options bound to the fields of an options struct. A declaration names the
// field its value lands in, so a command reads typed fields, never a value
// by its key (a mistyped field does not compile), and the field's initial
// value is the option's one stated default.
//
// Field types: bool is a flag; int, long long and double take numbers;
// std::string text; std::optional<T> is an option without a default (not
// given: nullopt); std::vector<std::string> a repeatable option, or a
// positional taking several values. An empty initial string is no default.
#pragma once

#include "layers.hpp"

#include "engine/argparse.hpp"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace zivodozu::engine::argparse {

namespace bound {

template <class T>
struct Unwrapped {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

template <class T>
inline constexpr bool is_list = false;
template <class T>
inline constexpr bool is_list<std::vector<T>> = true;

template <class T>
constexpr Type type_of() {
  if constexpr (std::is_floating_point_v<T>) return Type::Float;
  else if constexpr (std::is_integral_v<T>) return Type::Int;
  else return Type::String;
}

template <class T>
constexpr Type element_type() {
  if constexpr (is_list<T>) return type_of<typename T::value_type>();
  else return type_of<T>();
}

// The parsed value as the field holds it; null leaves the field as it is.
template <class T>
void assign(T& field, const Value& v) {
  if (v.is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    field = v.is_boolean() && v.get<bool>();
  } else if constexpr (Unwrapped<T>::optional) {
    typename Unwrapped<T>::type inner{};
    assign(inner, v);
    field = std::move(inner);
  } else if constexpr (is_list<T>) {
    T list;
    for (const auto& item : v) list.push_back(item.template get<typename T::value_type>());
    field = std::move(list);
  } else {
    field = v.get<T>();
  }
}

// The default the parser writes for a field's initial value; null for none.
template <class T>
Value default_of(const T& initial) {
  if constexpr (Unwrapped<T>::optional || is_list<T>) return Value();
  else if constexpr (std::is_same_v<T, std::string>) return initial.empty() ? Value() : Value(initial);
  else return Value(initial);
}

}  // namespace bound

template <class Options>
class Binder;

// Turns parsed values into an options struct; it keeps nothing between
// reads, so one reader serves runs on any thread.
template <class Options>
class Reader {
 public:
  Options read(const Value& args) const {
    Options options{};
    fill(options, args);
    return options;
  }
  void fill(Options& options, const Value& args) const {
    for (const auto& assign : m_assigns) assign(options, args);
  }

 private:
  friend class Binder<Options>;
  std::vector<std::function<void(Options&, const Value&)>> m_assigns;
};

template <class Options>
class Binder {
 public:
  explicit Binder(Parser& parser) : m_parser(parser) {}

  Parser& parser() { return m_parser; }

  // `field` may be a member of a base the options struct shares with
  // other commands (a group of options).
  template <class T, class Owner>
    requires std::is_base_of_v<Owner, Options>
  Option& option(std::vector<std::string> names, T Owner::*member) {
    T Options::*field = member;
    Option& o = m_parser.add_option(std::move(names));
    using Inner = typename bound::Unwrapped<T>::type;
    if constexpr (std::is_same_v<T, bool>) {
      o.flag();
    } else {
      o.type(bound::element_type<Inner>());
      if constexpr (bound::is_list<T>) o.repeatable();
      o.default_value(bound::default_of(Options{}.*field));
    }
    add_assign(o.dest_name(), field);
    return o;
  }

  template <class T, class Owner>
    requires std::is_base_of_v<Owner, Options>
  Positional& positional(std::string dest, T Owner::*member) {
    T Options::*field = member;
    Positional& p = m_parser.add_positional(std::move(dest));
    using Inner = typename bound::Unwrapped<T>::type;
    p.type(bound::element_type<Inner>());
    if constexpr (bound::is_list<T>) p.nargs(Nargs::OneOrMore);
    if constexpr (bound::Unwrapped<T>::optional) p.nargs(Nargs::Optional);
    p.default_value(bound::default_of(Options{}.*field));
    add_assign(p.dest_name(), field);
    return p;
  }

  // The level of commands below; `field` receives the chosen command's name.
  void command_slot(std::string dest, std::string metavar, bool required, std::string Options::*field) {
    m_parser.add_command_slot(dest, std::move(metavar), required);
    add_assign(std::move(dest), field);
  }

  const Reader<Options>& reader() const { return m_reader; }

 private:
  // The key is the one the option's names give; a bound option keeps it.
  template <class T>
  void add_assign(std::string key, T Options::*field) {
    m_reader.m_assigns.push_back([key = std::move(key), field](Options& options, const Value& args) {
      auto it = args.find(key);
      if (it != args.end()) bound::assign(options.*field, *it);
    });
  }

  Parser& m_parser;
  Reader<Options> m_reader;
};

}  // namespace zivodozu::engine::argparse
