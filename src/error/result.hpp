#pragma once
// A small value-or-error type: every fallible operation returns one.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace brenvik {

// Wraps an error value so that Result<T, E> can be built from it even when T
// and E could convert into each other.
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // A value is moved or copied once, straight into place.
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&> &&
                                              !std::is_constructible_v<T, U&&>>>
  Result(U&& error) : v_(std::in_place_index<1>, std::forward<U>(error)) {}
  template <class U>
  Result(Failure<U> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

}  // namespace brenvik
