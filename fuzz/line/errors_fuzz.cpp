// Error texts carry service JSON (login polls, QR login): every predicate and parseTalkException
// must take any text, plain or wrapped around a typed error, without crashing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lineproto/line/errors.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  base::Error plain = base::Error::New(text);
  line::TalkExceptionError te{"TalkException", "m", static_cast<int32_t>(size % 200), text, {}};
  base::Error typed = base::Errorf("{}: {}", text, base::W(te.ToError()));
  for (const base::Error& err : {plain, typed}) {
    (void)line::parseTalkException(err);
    (void)line::LogoutReason(err);
    (void)line::IsAuthError(err);
    (void)line::IsTalkException(err);
    (void)line::IsNoUsableE2EEPublicKey(err);
    (void)line::IsGroupKeyNotFound(err);
    (void)line::IsE2EEGroupMemberMismatch(err);
    (void)line::IsMemberSettingsOff(err);
    (void)line::IsTalkExceptionNotFound(err);
    (void)line::IsTalkExceptionRateLimited(err);
    (void)line::ClassifyCode(err);
  }
  (void)line::hasJSONCode(text, static_cast<int64_t>(size));
  return 0;
}
