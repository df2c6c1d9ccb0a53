// LINE's password login: the password goes out encrypted under an RSA key the service hands out,
// together with an E2EE login secret made from a fresh login key. The service either answers with
// tokens at once or asks for a confirmation on the phone, where the user enters the PIN the device
// shows; one long poll then waits for it, an E2EE login proves it can read the key chain the phone
// sent, and the verifier completes the login. An account that refuses E2EE logins (code 89) is
// logged in once more without the secret.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "lineproto/line/client.h"
#include "lineproto/line/login_attempt.h"
#include "lineproto/line/login_records.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::line {

inline constexpr char kRSAKeyPath[] = "/api/v4/TalkService.do";

// Login types of "loginV2".
inline constexpr int kLoginTypeWithoutE2EE = 0;
inline constexpr int kLoginTypeVerifier = 1;
inline constexpr int kLoginTypeWithSecret = 2;

// TalkException code of an account that does not allow an E2EE login.
inline constexpr int kCodeE2EELoginNotSupported = 89;

// The confirmation polls: what is announced to the service ("x-lst") and the request's limit.
inline constexpr std::chrono::milliseconds kJQAnnounced{180000};
inline constexpr std::chrono::seconds kJQLimit{200};
inline constexpr std::chrono::milliseconds kLF1Announced{110000};
inline constexpr std::chrono::seconds kLF1Limit{120};

// The user did not confirm on the phone in time ("LINE login verification expired").
extern const base::Error ErrLoginVerificationExpired;

struct RSAKeyInfo {
  std::string KeyName;
  std::string NValue;  // modulus, hexadecimal
  std::string EValue;  // exponent, hexadecimal
  std::string SessionKey;
};

// What a successful "/LF1" poll says (its "result"."metadata" members).
struct LoginPollingResult {
  std::string EncryptedKeyChain, E2EEVersion, KeyID, PublicKey, AuthToken, Certificate;
};
// The body of a successful "/LF1" poll; members of the wrong JSON type fail.
base::Result<LoginPollingResult> decodeLoginPollingResult(std::string_view body);

// Receives the protocol's few log lines; may be unset.
using LoginLog = std::function<void(std::string_view)>;

// The password-encryption key, under the client's request context.
base::Result<RSAKeyInfo> GetRSAKeyInfo(const Client& c);
base::Result<RSAKeyInfo> GetRSAKeyInfo(const Client& c, const base::Context& ctx);

// The first request: closes an earlier attempt of the client, starts a new one bound to ctx and
// logs in. The result carries the attempt and either an AuthToken, or a Verifier and the Pin to
// show, or neither (a step this client does not know).
base::Result<LoginResult> LoginContext(Client& c, const base::Context& ctx, std::string_view email,
                                       std::string_view password, std::string_view certificate,
                                       const LoginLog& log = {});

// One "loginV2" call. secret: standard base64, empty for none.
base::Result<LoginResult> loginV2RPC(const Client& c, const base::Context& ctx, int type,
                                     std::string_view key_name, std::string_view encrypted,
                                     std::string_view certificate, std::string_view verifier,
                                     std::string_view secret);

// The completion with a verifier; sets the client's AccessToken when a token comes back.
base::Result<LoginResult> LoginV2WithVerifier(Client& c, std::string_view verifier);

// The confirmation poll ("/Q" without E2EE, "/LF1" with it) and the completion, on a client whose
// LoginAttempt is the first request's.
base::Result<LoginResult> WaitForLogin(Client& c, std::string_view verifier, bool no_e2ee);
base::Result<LoginResult> waitForLoginJQ(Client& c, std::string_view verifier);
base::Result<LoginResult> waitForLoginLF1(Client& c, std::string_view verifier);

// Proves that the login key opens the key chain; returns the verifier of the completion.
base::Result<std::string> ConfirmE2EELogin(const Client& c, std::string_view verifier,
                                           std::string_view server_public_key,
                                           std::string_view encrypted_key_chain);

// The failure of a poll answered with a status other than 200, 408 and 410.
base::Error loginPollingFailure(int status, std::string_view body);
// The refusal reasons the host may see; every other text becomes empty.
std::string safeLoginPollingReason(std::string_view text);

// The request struct of "loginV2" (argument field 2).
thrift::FieldList loginRequest(const DeviceProfile& device, int type, std::string_view key_name,
                               std::string_view encrypted, std::string_view certificate,
                               std::string_view verifier, const std::string& secret);

}  // namespace ferrovane::line
