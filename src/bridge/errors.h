// The bridge's coded error (`Error`: a machine code the host can tell apart, and a message) and
// the classification of any other failure into a code.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrovane::bridge {

// Machine codes the host sees in "error.data.code" (and in the "login" notification's "error").
namespace code {
inline constexpr char kBadParams[] = "BAD_PARAMS";
inline constexpr char kUnknownMethod[] = "UNKNOWN_METHOD";
inline constexpr char kNotLoggedIn[] = "NOT_LOGGED_IN";
inline constexpr char kLoginBusy[] = "LOGIN_BUSY";
inline constexpr char kLoggedOut[] = "LOGGED_OUT";
inline constexpr char kRateLimited[] = "RATE_LIMITED";
inline constexpr char kNotFound[] = "NOT_FOUND";
inline constexpr char kNetwork[] = "NETWORK";
inline constexpr char kInternal[] = "INTERNAL";
inline constexpr char kDecryptFailed[] = "DECRYPT_FAILED";
inline constexpr char kLoginExpired[] = "LOGIN_EXPIRED";
inline constexpr char kLoginFailed[] = "LOGIN_FAILED";
inline constexpr char kLoginCanceled[] = "LOGIN_CANCELED";
}  // namespace code

// The payload of a coded error. Its text is Code alone, or "Code: Message".
struct Error {
  std::string Code;
  std::string Message;
  std::string Text() const { return Message.empty() ? Code : Code + ": " + Message; }
};

// A base error carrying an Error payload, found again anywhere in a chain with base::As<Error>.
base::Error NewError(std::string_view code, std::string_view message = {});

// The coded error that reaches the host for a failure: an Error in the chain unchanged, else the
// first matching class, with the failure's full text as its message.
Error classify(const base::Error& err);

}  // namespace ferrovane::bridge
