// Error values: failures are values, cheap to copy, empty meaning "no error".
//
// An error has its full text (built once, when it is made), zero or more causes, an optional typed
// payload and an identity. Is() walks the cause tree depth first comparing identities; As<T>()
// returns the first payload of type T in the same order. Sentinels are error constants made once
// and compared by identity, never by text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ferrovane::base {

class Error;

namespace detail {
struct ErrorImpl;
}  // namespace detail

class Error {
 public:
  Error() = default;

  // A new error with its own identity (errors.New).
  static Error New(std::string text);

  // An error with a text, causes and no payload.
  static Error Make(std::string text, std::vector<Error> causes);

  // An error carrying a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string text, T payload, std::vector<Error> causes = {}) {
    auto holder = std::make_shared<const T>(std::move(payload));
    return Make(std::move(text), std::move(causes), std::move(holder), &typeid(T));
  }

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  // The full text; empty for the empty error.
  const std::string& Text() const noexcept;
  const std::vector<Error>& Causes() const noexcept;

  // Same identity (not the same text).
  bool SameAs(const Error& other) const noexcept { return impl_ == other.impl_; }

  // The payload of exactly type T on this error itself (not its causes).
  template <class T>
  const T* PayloadIf() const noexcept {
    return static_cast<const T*>(RawPayload(typeid(T)));
  }

 private:
  static Error Make(std::string text, std::vector<Error> causes,
                    std::shared_ptr<const void> payload, const std::type_info* type);
  const void* RawPayload(const std::type_info& type) const noexcept;

  std::shared_ptr<const detail::ErrorImpl> impl_;
};

// Depth-first search of err and its causes for the identity of target.
bool Is(const Error& err, const Error& target) noexcept;

// Depth-first search for the first payload of type T.
template <class T>
const T* As(const Error& err) noexcept {
  if (!err) return nullptr;
  if (const T* p = err.PayloadIf<T>()) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// Marks an error argument of Errorf as wrapped (%w): its text is printed and it becomes a cause.
// A plain Error argument is printed as text only (%v).
struct Wrapped {
  const Error& err;
};
inline Wrapped W(const Error& err) {
  return Wrapped{err};
}

namespace detail {
inline void CollectCause(std::vector<Error>& causes, const Wrapped& w) {
  if (w.err) causes.push_back(w.err);
}
template <class T>
inline void CollectCause(std::vector<Error>&, const T&) {}
}  // namespace detail

// fmt-style formatting of an error text; W(err) arguments become causes, in argument order.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Make(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// "prefix: <cause text>" with the cause kept (fmt.Errorf("prefix: %w", err)).
Error Wrap(const Error& cause, std::string_view prefix);

}  // namespace ferrovane::base

template <>
struct fmt::formatter<ferrovane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ferrovane::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};

template <>
struct fmt::formatter<ferrovane::base::Wrapped> : fmt::formatter<std::string_view> {
  auto format(const ferrovane::base::Wrapped& w, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(w.err.Text(), ctx);
  }
};
