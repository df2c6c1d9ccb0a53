// Typed service errors, sentinels and the predicates that tell callers what a failed call means.
// Every predicate looks for the typed form anywhere in the error's chain first, then searches the
// error's text (failures that arrive only as JSON inside a text).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrovane::line {

// A declared exception of a Thrift service.
struct TalkExceptionError {
  std::string Service;  // "TalkException", "ChannelException" or "ShopException"
  std::string Method;
  int32_t Code = 0;
  std::string Reason;
  std::map<std::string, std::string> ParameterMap;  // empty when absent

  std::string Text() const;
  base::Error ToError() const;
};

// A failed QR login call.
struct QRError {
  std::string Method;
  int HTTPStatus = 0;
  int Code = 0;  // 10052 expired long poll, 10051 exception reply
  int StatusCode = 0;
  std::string Name;
  int ExceptionCode = 0;
  std::string Reason;
  std::string AlertMessage;
  bool poll = false;  // the failed call was a long poll

  std::string Text() const;
  base::Error ToError() const;
};

// The service rejected a token refresh; ErrorCode 1000 means the device was logged out.
struct RefreshExceptionError {
  int32_t ErrorCode = 0;
  int64_t ReasonCode = 0;

  std::string Text() const;
  base::Error ToError() const;
};

extern const base::Error ErrNoUsableE2EEPublicKey;  // "no usable E2EE public key"
extern const base::Error ErrNoUsableE2EEGroupKey;   // "no usable E2EE group key"
extern const base::Error ErrGroupKeyNotFound;       // "group key not found"
extern const base::Error ErrLetterSealingDisabled;  // "letter sealing is disabled"
extern const base::Error ErrMemberSettingsOff;      // "member settings off"
// The push stream's idle time-out ("SSE idle timeout"), wrapped as "%w after %s" by the stream.
extern const base::Error ErrSSEIdleTimeout;

// The first TalkExceptionError in the chain, or nullptr.
const TalkExceptionError* asTalkExceptionError(const base::Error& err);

struct TalkExceptionInfo {
  std::string Name;
  std::string Message;
  int64_t Code = 0;
  std::string Reason;
  bool Found = false;
};
// A TalkException from the chain, or from a JSON error body in the text.
TalkExceptionInfo parseTalkException(const base::Error& err);

bool hasResponseErrorCode(std::string_view text);
bool hasJSONCode(std::string_view text, int64_t code);

struct LogoutInfo {
  int64_t Code = 0;
  std::string Reason;
  bool Found = false;
};
// The code (7 or 8) and reason with which the service ended the session, if the error says so.
LogoutInfo LogoutReason(const base::Error& err);

bool IsTalkException(const base::Error& err);
bool IsRefreshRequired(const base::Error& err);
bool IsLoggedOut(const base::Error& err);
bool IsInvalidSenderKey(const base::Error& err);
bool IsRequestNeedLogin(const base::Error& err);
bool IsUnauthorizedStatus(const base::Error& err);
bool IsAuthError(const base::Error& err);
bool IsNoUsableE2EEPublicKey(const base::Error& err);
bool IsGroupKeyNotFound(const base::Error& err);
bool IsE2EEGroupMemberMismatch(const base::Error& err);
bool IsMemberSettingsOff(const base::Error& err);
bool IsTalkExceptionNotFound(const base::Error& err);
bool IsTalkExceptionRateLimited(const base::Error& err);
bool IsSSEIdleTimeout(const base::Error& err);

// The host's code for a service failure: "LOGGED_OUT", "RATE_LIMITED", "NOT_FOUND", "NETWORK"
// (the HTTP client did not complete a request, or a deadline passed), or empty for anything else.
std::string ClassifyCode(const base::Error& err);

}  // namespace ferrovane::line
