// LINE's QR login as a secondary device: open a login session, show the QR code's URL (with the
// login public key in its "secret" member), wait by long polls until the phone scans it, skip the
// PIN with the certificate of an earlier login or wait until the user enters the PIN on the phone,
// then exchange the session for the tokens and the E2EE key chain.
//
// The operations act on a Client and its LoginAttempt; one login runs its steps one after another
// on one task, and the attempt's context may be cancelled from any other task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "lineproto/line/client.h"
#include "lineproto/line/login_attempt.h"
#include "lineproto/line/login_records.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::line {

inline constexpr char kQRLoginPath[] = "/acct/lgn/sq/v1";
inline constexpr char kQRLongPollPath[] = "/acct/lp/lgn/sq/v1";

// Poll lengths used when the caller gives none, and the PIN wait.
inline constexpr std::chrono::seconds kQRDefaultPoll{30};
inline constexpr std::chrono::seconds kQRPinPoll{110};
// Added to a poll's length for the HTTP time limit of its request.
inline constexpr std::chrono::seconds kQRPollSlack{10};

// The session id and the code to show.
struct QRLoginStart {
  std::string Session;
  QRCodeResponse Code;
};

// True when the chain holds a QRError for a long poll that ran out (code 10052 with HTTP 408 or
// 410), or a long poll answered with exception code 100.
bool IsQRLoginPollExpired(const base::Error& err);

// The QR code's callback URL with "secret" (the login public key given in hex, as base64) and
// "e2eeVersion" set in its query; the rest of the URL stays as the service wrote it.
base::Result<std::string> CallbackWithSecret(const std::string& callback,
                                             std::string_view public_key_hex);

// Closes an earlier attempt of the client and starts a new one bound to ctx; returns the session
// and the QR code whose URL carries "secret" and "e2eeVersion".
base::Result<QRLoginStart> StartQRLogin(Client& c, const base::Context& ctx);

// One long poll ("checkQrCodeVerified") of the given length (30 s when not positive). Success
// means the code was scanned; a poll that ran out fails with IsQRLoginPollExpired true.
base::Error CheckQRCodeVerifiedContext(Client& c, const base::Context& ctx,
                                       std::string_view session, base::Duration poll);

// Offers the certificate of an earlier login. An exception reply means "not accepted" without an
// error; any other failure comes back as the error.
base::Result<bool> VerifyQRCertificate(Client& c, const base::Context& ctx,
                                       std::string_view session, std::string_view certificate);

// The PIN to show to the user.
base::Result<std::string> CreatePinCode(Client& c, const base::Context& ctx,
                                        std::string_view session);

// One long poll of 110 s ("checkPinCodeVerified"); success means the PIN was entered.
base::Error CheckPinCodeVerifiedContext(Client& c, const base::Context& ctx,
                                        std::string_view session);

// The final exchange; sets the client's AccessToken on success.
base::Result<LoginResult> QRCodeLoginV2(Client& c, const base::Context& ctx,
                                        std::string_view session);

// One QR login call. access: the session for a long poll (poll > 0), unused otherwise. Returns
// the reply's success struct (field 0), nothing when the reply has none.
base::Result<std::optional<thrift::Struct>> callQR(const Client& c, const base::Context& ctx,
                                                   std::string_view method, std::string_view access,
                                                   base::Duration poll,
                                                   const thrift::FieldList& fields);

}  // namespace ferrovane::line
