#include "bridge/errors.h"

#include "lineproto/line/errors.h"

namespace ferrovane::bridge {

base::Error NewError(std::string_view code, std::string_view message) {
  Error e{std::string(code), std::string(message)};
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

Error classify(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return *e;
  // Logged out, rate limited, not found, then failures of the HTTP client or a passed deadline.
  if (std::string c = line::ClassifyCode(err); !c.empty()) return Error{std::move(c), err.Text()};
  return Error{code::kInternal, err.Text()};
}

}  // namespace ferrovane::bridge
