// The account operations that sending media brings. Until they are built, the
// account methods say that they are missing.
#include "bridge/account/account.h"
#include "bridge/errors.h"

namespace ferrovane::bridge {

using base::Result;

namespace {
base::Error Missing(const char* method) {
  return NewError(code::kInternal, std::string(method) + " is not available in this build");
}
}  // namespace

Result<Json> LineAccount::SendImage(const std::string&, const std::string&) {
  return Missing("send.image");
}

Result<Json> LineAccount::SendFile(const std::string&, const std::string&, const std::string&) {
  return Missing("send.file");
}

}  // namespace ferrovane::bridge
