/*
 * Expected keeps a T at index 0 or an E at index 1 of one variant, and has_value() reads that
 * index. Access goes by index, so T and E may be the same type. A failure is returned wrapped in
 * Unexpected, which selects the error constructor.
 */
#pragma once

// A small value-or-error type. The native code keeps failures as typed values
// and turns them into text only at the command boundary; this is the carrier.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vqr {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&>>>
  Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Implicit, so a function can return an Unexpected directly; G may differ from E if E can be
  // built from it.
  template <class G>
  Expected(Unexpected<G> error) : v_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Check first: the wrong side trips the assert, and with NDEBUG std::get throws
  // std::bad_variant_access.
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
  // Moving the content out keeps the index, so has_value() does not change.
  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {};

// There is no default constructor, so success is returned as Unit{}.
template <class E>
using Status = Expected<Unit, E>;

}  // namespace vqr
