#include "bridge/errors.h"

#include "base/context.h"

namespace ferrovane::bridge {

base::Error NewError(std::string_view code, std::string_view message) {
  Error e{std::string(code), std::string(message)};
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

Error classify(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return *e;
  // The service's own failure classes (logged out, rate limited, not found, HTTP client failures)
  // are recognised here, in this order, once the gateway client provides their predicates.
  if (base::Is(err, base::kDeadlineExceeded)) return Error{code::kNetwork, err.Text()};
  return Error{code::kInternal, err.Text()};
}

}  // namespace ferrovane::bridge
