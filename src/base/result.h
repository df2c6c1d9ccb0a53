// Result<T>: a value or an error, with the shape of std::expected (which clang 14 cannot compile
// with libstdc++ 12). Functions without a value return a plain Error.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace ferrovane::base {

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    assert(err_ && "a failed Result needs an error");
    if (!err_) err_ = Error::New("unknown error");
  }

  bool ok() const noexcept { return !err_; }
  explicit operator bool() const noexcept { return ok(); }

  const Error& error() const noexcept { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace ferrovane::base

#define FV_CONCAT_INNER(a, b) a##b
#define FV_CONCAT(a, b) FV_CONCAT_INNER(a, b)

// Returns the error of an Error-valued expression.
#define FV_TRY(expr)                                                       \
  do {                                                                     \
    if (::ferrovane::base::Error fv_try_err_ = (expr)) return fv_try_err_; \
  } while (0)

// Returns the error of an Error-valued expression wrapped as "prefix: cause".
#define FV_TRY_WRAP(expr, prefix)                          \
  do {                                                     \
    if (::ferrovane::base::Error fv_try_err_ = (expr))     \
      return ::ferrovane::base::Wrap(fv_try_err_, prefix); \
  } while (0)

// lhs = value of a Result-valued expression, or return its error.
#define FV_ASSIGN_OR_RETURN(lhs, expr) \
  FV_ASSIGN_OR_RETURN_IMPL(FV_CONCAT(fv_result_, __LINE__), lhs, expr)
#define FV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return tmp.error();             \
  lhs = std::move(tmp).value()

// As FV_ASSIGN_OR_RETURN, the error wrapped as "prefix: cause".
#define FV_ASSIGN_OR_WRAP(lhs, expr, prefix) \
  FV_ASSIGN_OR_WRAP_IMPL(FV_CONCAT(fv_result_, __LINE__), lhs, expr, prefix)
#define FV_ASSIGN_OR_WRAP_IMPL(tmp, lhs, expr, prefix)                \
  auto tmp = (expr);                                                  \
  if (!tmp.ok()) return ::ferrovane::base::Wrap(tmp.error(), prefix); \
  lhs = std::move(tmp).value()
