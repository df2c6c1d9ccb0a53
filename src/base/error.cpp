/*
 * Stores an error as a shared, immutable node that is filled once in Make and then only read, so
 * copies of an Error point to the same node and compare equal by address. An empty Error has no
 * node, and the accessors answer for it with static empty values.
 */
#include "base/error.h"

namespace ferrovane::base {

namespace detail {
struct ErrorImpl {
  std::string text;
  std::vector<Error> causes;
  std::shared_ptr<const void> payload;
  const std::type_info* type = nullptr;
};
}  // namespace detail

namespace {
// Text() and Causes() return references, so the empty error needs objects that outlive the call.
const std::string kEmptyText;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) {
  return Make(std::move(text), {}, nullptr, nullptr);
}

Error Error::Make(std::string text, std::vector<Error> causes) {
  return Make(std::move(text), std::move(causes), nullptr, nullptr);
}

Error Error::Make(std::string text, std::vector<Error> causes, std::shared_ptr<const void> payload,
                  const std::type_info* type) {
  Error e;
  auto impl = std::make_shared<detail::ErrorImpl>();
  impl->text = std::move(text);
  impl->causes = std::move(causes);
  impl->payload = std::move(payload);
  impl->type = type;
  e.impl_ = std::move(impl);
  return e;
}

const std::string& Error::Text() const noexcept {
  return impl_ ? impl_->text : kEmptyText;
}

const std::vector<Error>& Error::Causes() const noexcept {
  return impl_ ? impl_->causes : kNoCauses;
}

// The pointer belongs to the error's node and stays valid only while some copy of that error
// exists.
const void* Error::RawPayload(const std::type_info& type) const noexcept {
  if (!impl_ || impl_->type == nullptr || *impl_->type != type) return nullptr;
  return impl_->payload.get();
}

// Two empty errors match each other, but an empty one does not match a real one. The walk
// recurses, so its depth is that of the cause tree.
bool Is(const Error& err, const Error& target) noexcept {
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error::Make(std::move(text), {cause});
}

}  // namespace ferrovane::base
