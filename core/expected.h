// A small value-or-error type with std::expected's member names; clang 14 cannot compile
// <expected>, and failures travel as values across every module boundary.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tesvo {

// Wraps an error so that the converting constructor of Expected can tell a failure from a value,
// even when T and E are the same type, such as both std::string.
template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

// Lets Unexpected(std::move(err)) take E from its argument, as the BufferedReader methods do when
// they pass on a source's error.
template <typename E>
Unexpected(E) -> Unexpected<E>;

// Builds the common case, a failure described by a text.
inline Unexpected<std::string> fail(std::string message) {
  return Unexpected<std::string>(std::move(message));
}

template <typename T, typename E = std::string>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Offered only when T is default-constructible; the result holds a value-initialized T and
  // counts as success.
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT: implicit by design
  Expected(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Any Unexpected<G> whose error converts to E is accepted, so the Unexpected<std::string> from
  // fail() becomes a failure of an Expected of any T.
  template <typename G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // The assert checks only in builds without NDEBUG; otherwise std::get throws
  // std::bad_variant_access when the error is held.
  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

 private:
  // Alternative 0 is the value and 1 the error; has_value reads only the index.
  std::variant<T, E> v_;
};

// The void form: success carries nothing.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  // Default construction is success; error_ stays value-initialized and is readable only after
  // construction from an Unexpected.
  Expected() = default;
  template <typename G>
  Expected(Unexpected<G> u) : error_(std::move(u).error()), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }

  E& error() & {
    assert(!ok_);
    return error_;
  }
  const E& error() const& {
    assert(!ok_);
    return error_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace tesvo
