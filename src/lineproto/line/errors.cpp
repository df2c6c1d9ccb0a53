/*
 * Builds the typed service errors and answers questions about an error: logged out, refresh
 * needed, rate limited, not found and so on. The typed structs become a base::Error that carries
 * both a readable text and the struct as payload. The predicates look for a sentinel or a payload
 * in the chain where they know one, and fall back to searching the text, which still works when an
 * error has been reduced to its message. Message wording is therefore part of the contract:
 * changing a text here or where an error is made can change an answer. ClassifyCode sits on top
 * and reduces an error to one short label.
 */
#include "lineproto/line/errors.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <sstream>

#include "base/context.h"
#include "base/format.h"
#include "net/engine.h"

namespace ferrovane::line {

using base::Error;

const Error ErrNoUsableE2EEPublicKey = Error::New("no usable E2EE public key");
const Error ErrNoUsableE2EEGroupKey = Error::New("no usable E2EE group key");
// IsGroupKeyNotFound also looks for this text followed by ": not found", so rewording it breaks
// that fallback.
const Error ErrGroupKeyNotFound = Error::New("group key not found");
const Error ErrLetterSealingDisabled = Error::New("letter sealing is disabled");
const Error ErrMemberSettingsOff = Error::New("member settings off");
const Error ErrSSEIdleTimeout = Error::New("SSE idle timeout");

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which UTF-8 bytes can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Whether any payload of type T in the chain satisfies pred.
template <class T, class Pred>
bool AnyPayload(const Error& err, const Pred& pred) {
  if (!err) return false;
  // A payload of the right type that fails pred does not end the search; the causes below it are
  // still tried.
  if (const T* p = err.PayloadIf<T>(); p && pred(*p)) return true;
  // An error can wrap several causes, as an Errorf with two W arguments does, so the chain is a
  // tree and is walked depth first.
  for (const Error& cause : err.Causes()) {
    if (AnyPayload<T>(cause, pred)) return true;
  }
  return false;
}

// Object member lookup as encoding/json does it: the exact key, else a key equal ignoring case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    // Remembers the first key that differs in case alone, while the loop goes on because an exact
    // key still wins: {"CODE":1,"code":2} yields 2 for "code".
    if (!folded && base::EqualFoldASCII(it.key(), key)) folded = &it.value();
  }
  return folded;
}

// Reads a member into out; false when its JSON type does not fit (a null leaves out unchanged).
bool ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const nlohmann::json* v = Member(obj, key);
  if (!v || v->is_null()) return true;
  // nlohmann::json stores parsed non-negative integers as unsigned, so numbers such as -5 take
  // this branch and 5 takes the next one.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // 9223372036854775808 is one above INT64_MAX and is refused instead of wrapping to a negative
    // number. Fractions and quoted numbers are refused too.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// The TalkException JSON body embedded in a text, when it is one.
std::optional<TalkExceptionInfo> ParseTalkExceptionJSON(const std::string& text) {
  // Parsing starts at the first brace, so a prefix such as "api error 400: " is skipped. If the
  // prefix itself holds a brace, the parse starts there.
  size_t brace = text.find('{');
  if (brace == std::string::npos) return std::nullopt;
  nlohmann::json doc;
  try {
    std::istringstream in(text.substr(brace));
    in >> doc;  // one value; whatever follows it is ignored
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  int64_t code = 0;
  std::string message;
  TalkExceptionInfo info;
  // Absent members pass here and keep their defaults; the check at the end turns them down. A
  // member of the wrong JSON type rejects the body at once.
  if (!ReadInt(doc, "code", code) || !ReadString(doc, "message", message)) return std::nullopt;
  if (const nlohmann::json* data = Member(doc, "data"); data && !data->is_null()) {
    if (!data->is_object()) return std::nullopt;
    if (!ReadString(*data, "name", info.Name) || !ReadString(*data, "message", info.Message) ||
        !ReadInt(*data, "code", info.Code) || !ReadString(*data, "reason", info.Reason))
      return std::nullopt;
  }
  // The outer code and message mark the envelope, and data.name marks the exception. A body
  // without data fails here because Name is still empty. The code handed out is the inner one:
  // outer 10051 with data.code 7 gives info.Code 7.
  if (code != 10051 || !base::EqualFoldASCII(message, "RESPONSE_ERROR") ||
      !base::EqualFoldASCII(info.Name, "TalkException"))
    return std::nullopt;
  info.Found = true;
  return info;
}

}  // namespace

std::string TalkExceptionError::Text() const {
  // The conditional yields a temporary string, which the const reference keeps alive until the
  // function returns. With no Service and no Reason, method "m" and code 4 read "LINE m
  // TalkException failed: TalkException code 4".
  const std::string& name = Service.empty() ? std::string("TalkException") : Service;
  if (!Reason.empty())
    return fmt::format("LINE {} {} failed: {} code {}: {}", Method, name, name, Code, Reason);
  return fmt::format("LINE {} {} failed: {} code {}", Method, name, name, Code);
}

Error TalkExceptionError::ToError() const {
  return Error::WithPayload(Text(), *this);
}

std::string QRError::Text() const {
  std::string s = fmt::format("QR {} failed: HTTP {}, code {}, status {}", Method, HTTPStatus, Code,
                              StatusCode);
  // Either a name or a non-zero code is enough: no name and code 3 append ", exception code 3".
  if (!Name.empty() || ExceptionCode != 0)
    s += fmt::format(", {} code {}", Name.empty() ? "exception" : Name, ExceptionCode);
  if (!Reason.empty()) s += ", reason " + base::Quote(Reason);
  if (!AlertMessage.empty()) s += ", alert " + base::Quote(AlertMessage);
  return s;
}

Error QRError::ToError() const {
  return Error::WithPayload(Text(), *this);
}

std::string RefreshExceptionError::Text() const {
  // IsLoggedOut searches for V3_TOKEN_CLIENT_LOGGED_OUT, so code 1000 is still recognised when
  // just the text of this error survives.
  if (ErrorCode == 1000) {
    return fmt::format(
        "refresh rejected: INVALID_REQUEST (code {}, reason {}): V3_TOKEN_CLIENT_LOGGED_OUT",
        ErrorCode, ReasonCode);
  }
  return fmt::format("refresh rejected: code {} (reason {})", ErrorCode, ReasonCode);
}

Error RefreshExceptionError::ToError() const {
  return Error::WithPayload(Text(), *this);
}

const TalkExceptionError* asTalkExceptionError(const Error& err) {
  return base::As<TalkExceptionError>(err);
}

TalkExceptionInfo parseTalkException(const Error& err) {
  if (!err) return {};
  // A payload wins over the text. It has a single reason, which fills both Message and Reason.
  if (const TalkExceptionError* te = asTalkExceptionError(err))
    return {te->Service, te->Reason, te->Code, te->Reason, true};
  if (auto info = ParseTalkExceptionJSON(err.Text())) return *info;
  return {};
}

// The search is case-sensitive; callers that lower the text first still match because the patterns
// are in lower case.
bool hasResponseErrorCode(std::string_view text) {
  return Contains(text, "\"code\":10051") || Contains(text, "\"code\": 10051") ||
         Contains(text, "code 10051");
}

bool hasJSONCode(std::string_view text, int64_t code) {
  std::string n = std::to_string(code);
  for (const char* prefix : {"\"code\":", "\"code\": "}) {
    // A delimiter must follow the number, so that looking for 10004 does not match 100045.
    for (const char* suffix : {",", "}", " ", "\t", "\r", "\n"}) {
      if (Contains(text, std::string(prefix) + n + suffix)) return true;
    }
  }
  return false;
}

LogoutInfo LogoutReason(const Error& err) {
  if (!err) return {};
  if (const TalkExceptionError* te = asTalkExceptionError(err)) {
    // Another code falls through, but parseTalkException then returns this same payload, so the
    // answer is "not found" without the text being read.
    if (te->Code == 7 || te->Code == 8) return {te->Code, te->Reason, true};
  }
  TalkExceptionInfo info = parseTalkException(err);
  if (info.Found && (info.Code == 7 || info.Code == 8)) return {info.Code, info.Reason, true};
  return {};
}

bool IsTalkException(const Error& err) {
  if (!err) return false;
  if (asTalkExceptionError(err)) return true;
  std::string lower = Lower(err.Text());
  return hasResponseErrorCode(lower) && Contains(lower, "talkexception");
}

bool IsRefreshRequired(const Error& err) {
  if (!err) return false;
  // With a payload the answer is final and the text is not consulted.
  if (const TalkExceptionError* te = asTalkExceptionError(err))
    return te->Code == 119 || Contains(Lower(te->Reason), "access token refresh required");
  std::string lower = Lower(err.Text());
  return Contains(lower, "\"code\":119") || Contains(lower, "access token refresh required");
}

bool IsLoggedOut(const Error& err) {
  if (!err) return false;
  // Searches the whole tree for a rejected refresh with code 1000; other refresh codes do not
  // count as a logout.
  if (AnyPayload<RefreshExceptionError>(
          err, [](const RefreshExceptionError& r) { return r.ErrorCode == 1000; }))
    return true;
  if (LogoutReason(err).Found) return true;
  if (Contains(err.Text(), "V3_TOKEN_CLIENT_LOGGED_OUT")) return true;
  // A rejected sender key and a login demand count as logged out as well, so IsAuthError and
  // ClassifyCode treat them alike.
  return IsInvalidSenderKey(err) || IsRequestNeedLogin(err);
}

bool IsInvalidSenderKey(const Error& err) {
  if (!err) return false;
  // Code 83 alone is not enough; the reason must say so too. Without a payload, the text must show
  // the response error, the exception name, the code and the reason together.
  if (const TalkExceptionError* te = asTalkExceptionError(err))
    return te->Code == 83 && Contains(Lower(te->Reason), "invalid sender key");
  std::string lower = Lower(err.Text());
  return hasResponseErrorCode(lower) && Contains(lower, "talkexception") &&
         Contains(lower, "\"code\":83") && Contains(lower, "invalid sender key");
}

bool IsRequestNeedLogin(const Error& err) {
  if (!err) return false;
  // Works on the text alone, so a typed error matches through what its Text() prints, for example
  // a reason of "REQUEST_NEED_LOGIN".
  std::string lower = Lower(err.Text());
  return Contains(lower, "request_need_login") || hasJSONCode(lower, 10004);
}

bool IsUnauthorizedStatus(const Error& err) {
  if (!err) return false;
  if (const TalkExceptionError* te = asTalkExceptionError(err)) {
    // Other codes go on to the text search instead of ending in false.
    if (te->Code == 1 || te->Code == 13 || te->Code == 14 || te->Code == 17) return true;
  }
  std::string lower = Lower(err.Text());
  // The text has been lowered, so new entries must be in lower case and follow the wording of the
  // error they target. A QRError with HTTP status 401 prints "HTTP 401" and matches "http 401".
  for (const char* needle :
       {"api error 401", "api error 403", "http 401", "http 403", "sse error: 401",
        "sse error: 403", "obs upload failed (401)", "obs upload failed (403)",
        "obs object info failed (401)", "obs object info failed (403)", "obs download failed (401)",
        "obs download failed (403)"}) {
    if (Contains(lower, needle)) return true;
  }
  return false;
}

bool IsAuthError(const Error& err) {
  return IsRefreshRequired(err) || IsLoggedOut(err) || IsUnauthorizedStatus(err);
}

bool IsNoUsableE2EEPublicKey(const Error& err) {
  if (!err) return false;
  if (base::Is(err, ErrNoUsableE2EEPublicKey)) return true;
  const std::string& text = err.Text();
  // Same wording as decodeE2EEPublicKeyStruct produces, for errors that no longer carry the
  // sentinel.
  if (Contains(text, "missing fields (pub=false keyID=-1") ||
      Contains(text, "missing fields (pub=false keyID=0"))
    return true;
  // Recognises a raw JSON reply by the same signs decodeNegotiateE2EEPublicKeyReply uses: no
  // allowed types and spec version -1.
  return Contains(text, "\"allowedTypes\":[]") && Contains(text, "\"specVersion\":-1");
}

bool IsGroupKeyNotFound(const Error& err) {
  if (!err) return false;
  if (base::Is(err, ErrGroupKeyNotFound)) return true;
  // Code 5 is enough here whatever the reason, whereas IsTalkExceptionNotFound also compares the
  // reason.
  if (const TalkExceptionError* te = asTalkExceptionError(err)) return te->Code == 5;
  std::string lower = Lower(err.Text());
  if (Contains(lower, "group key not found: not found")) return true;
  return Contains(lower, "\"code\":10051") && Contains(lower, "talkexception") &&
         (Contains(lower, "\"code\":5,") || Contains(lower, "\"code\":5}"));
}

bool IsE2EEGroupMemberMismatch(const Error& err) {
  TalkExceptionInfo info = parseTalkException(err);
  return info.Found && info.Code == 99 &&
         base::EqualFoldASCII(base::TrimSpace(info.Reason), "member count mismatch");
}

bool IsMemberSettingsOff(const Error& err) {
  if (!err) return false;
  // Tested first because classifyGroupKeyError replaces the typed exception by sentinels, which
  // leaves parseTalkException nothing to find.
  if (base::Is(err, ErrMemberSettingsOff)) return true;
  TalkExceptionInfo info = parseTalkException(err);
  return info.Found && info.Code == 98 && Contains(Lower(info.Reason), "member settings off");
}

bool IsTalkExceptionNotFound(const Error& err) {
  if (!err) return false;
  if (const TalkExceptionError* te = asTalkExceptionError(err))
    return te->Code == 5 && base::EqualFoldASCII(base::TrimSpace(te->Reason), "not found");
  std::string lower = Lower(err.Text());
  return hasResponseErrorCode(lower) && Contains(lower, "talkexception") &&
         (Contains(lower, "\"code\":5,") || Contains(lower, "\"code\":5}") ||
          Contains(lower, "\"code\": 5,")) &&
         (Contains(lower, "\"reason\":\"not found\"") ||
          Contains(lower, "\"reason\": \"not found\""));
}

bool IsTalkExceptionRateLimited(const Error& err) {
  // An empty error needs no check of its own: parseTalkException returns an info that is not
  // Found.
  TalkExceptionInfo info = parseTalkException(err);
  return info.Found && info.Code == 4;
}

bool IsSSEIdleTimeout(const Error& err) {
  return err && base::Is(err, ErrSSEIdleTimeout);
}

std::string ClassifyCode(const Error& err) {
  if (!err) return "";
  // The first match wins, so the order ranks the labels: an error that looks both logged out and
  // like a transport failure is "LOGGED_OUT". An empty label means either no error or one that
  // fits no class.
  if (IsLoggedOut(err)) return "LOGGED_OUT";
  if (IsTalkExceptionRateLimited(err)) return "RATE_LIMITED";
  if (IsTalkExceptionNotFound(err)) return "NOT_FOUND";
  if (base::Is(err, base::kDeadlineExceeded) || net::IsTransportError(err)) return "NETWORK";
  return "";
}

}  // namespace ferrovane::line
