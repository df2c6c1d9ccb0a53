// The password login's confirmation polls answer JSON from the service: the success body, the
// refusal with its reason filter, and the reasons alone must take any bytes without crashing, and
// a rewritten refusal must stay readable by the error predicates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lineproto/line/errors.h"
#include "lineproto/line/password_login.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  (void)line::decodeLoginPollingResult(body);
  base::Error err = line::loginPollingFailure(400 + static_cast<int>(size % 200), body);
  (void)line::IsTalkException(err);
  (void)line::parseTalkException(err);
  std::string reason = line::safeLoginPollingReason(body);
  if (!reason.empty() && line::safeLoginPollingReason(reason) != reason) __builtin_trap();
  return 0;
}
