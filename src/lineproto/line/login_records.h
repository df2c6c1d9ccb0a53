// The outcome records of the login calls (QR login, password login, token refresh) and their
// decoders from the generic reply structs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lineproto/thrift/value.h"

namespace ferrovane::line {

class LoginAttempt;

// What the service says about a QR code.
struct QRCodeResponse {
  std::string CallbackURL;  // after StartQRLogin: with "secret" and "e2eeVersion" added
  int LongPollingMaxCount = 0;
  int LongPollingIntervalSeconds = 0;
  std::string Nonce;
  friend bool operator==(const QRCodeResponse&, const QRCodeResponse&) = default;
};

// Carried, not acted on.
struct RefreshApiRetryPolicy {
  std::string InitialDelayInMillis;  // decimal
  std::string MaxDelayInMillis;      // decimal
  double Multiplier = 0;
  double JitterRate = 0;
  friend bool operator==(const RefreshApiRetryPolicy&, const RefreshApiRetryPolicy&) = default;
};

struct TokenV3IssueResult {
  std::string AccessToken;
  std::string RefreshToken;
  std::string DurationUntilRefreshSec;  // decimal seconds
  std::optional<line::RefreshApiRetryPolicy> RefreshApiRetryPolicy;
  std::string LoginSessionID;
  std::string TokenIssueTimeEpochSec;  // decimal Unix seconds
  friend bool operator==(const TokenV3IssueResult&, const TokenV3IssueResult&) = default;
};

// The outcome of any login step.
struct LoginResult {
  std::shared_ptr<LoginAttempt> Attempt;  // may be absent; its runner holds the login key
  std::string AuthToken;
  std::string Certificate;
  std::string Verifier;
  std::string PinCode;
  std::string Pin;
  int Type = 0;
  std::string Param;
  std::string Message;
  std::optional<line::TokenV3IssueResult> TokenV3IssueResult;
  std::string Mid;
  std::string LastPrimaryBindTime;  // decimal, as sent
  std::string EncryptedKeyChain;
  std::string E2EEPublicKey;
  std::string E2EEVersion;
  std::string E2EEKeyID;
  bool NoE2EE = false;
};

// The result struct of a password login call.
LoginResult decodeLoginResult(const thrift::Struct& s);
// The token struct of a login reply.
TokenV3IssueResult decodeTokenV3IssueResult(const thrift::Struct& s);

// Fills the still-empty E2EE fields of r from one metadata map of a QR login reply: its
// "encryptedKeyChain", "publicKey", "e2eeVersion", "keyId" members, then, while the key chain or
// the public key is missing, the JSON object in its "e2eeInfo" member.
void applyQRE2EEMeta(LoginResult& r, const std::map<std::string, std::string>& meta);

}  // namespace ferrovane::line
