/*
 * Carries a password login from the first request to the final token. LoginContext opens a
 * LoginAttempt on the client, encrypts the credentials under a fetched RSA key and sends loginV2,
 * with a second try without E2EE if the service refuses it. WaitForLogin then polls for the
 * confirmation, and the login is usually completed by another loginV2 that carries a verifier.
 * Both halves share the client's LoginAttempt: its Runner made the secret of the first request and
 * must still be open when ConfirmE2EELogin derives the hash. A failure in either half closes the
 * attempt.
 */
#include "lineproto/line/password_login.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "lineproto/line/errors.h"
#include "lineproto/line/password/password.h"

namespace ferrovane::line {

using base::Context;
using base::Error;
using base::Result;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;
using Json = nlohmann::json;

// Attached to the errors of both polls, so that a caller can tell an expired confirmation from
// other failures.
const Error ErrLoginVerificationExpired = Error::New("LINE login verification expired");

namespace {

// Bytes of an unexpected /Q answer quoted in the error; the rest is cut off.
constexpr size_t kErrorBodyLimit = 512;
// A poll's JSON answer is small; anything near this is not one.
constexpr int64_t kMaxPollBytes = 1 << 20;

// Object member lookup as the service's own clients do it: the exact key, else one equal
// ignoring ASCII case.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The first match that differs in case is only remembered, because an exact key may still
  // follow: with "CODE" and "code" present, a lookup of "code" returns the latter. The json type
  // iterates in key order, not in the order of the text. The returned pointer lies inside obj and
  // is valid only as long as obj is.
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && base::EqualFoldASCII(it.key(), key)) folded = &it.value();
  }
  return folded;
}

// A string member into out; false when present with another type (null counts as absent).
bool ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Member(obj, key);
  // Success without touching out: the caller's initial value stands for an absent member.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// An integer member; false when present and not an integral number.
bool ReadInt(const Json& obj, std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Member(obj, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) return false;  // beyond int64
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A float counts only when it is whole: 410.0 is read as 410, while 410.5 is refused.
    if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

// An object member (null or absent: nullptr with success).
bool ReadObject(const Json& obj, std::string_view key, const Json*& out) {
  const Json* v = Member(obj, key);
  // Cleared before any check, so that the caller never keeps an older pointer after a failure or
  // an absent member.
  out = nullptr;
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = v;
  return true;
}

Result<Json> ParseObject(std::string_view body) {
  // The last argument turns exceptions off; malformed or empty text then comes back as a discarded
  // value.
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_object()) return Error::New("not a JSON object");
  return j;
}

// An expired confirmation: the HTTP failure and the marker, texts joined by ": ".
Error Expired(int status, std::string text) {
  Error http = newHTTPError(status, text);
  return Error::Make(text + ": " + ErrLoginVerificationExpired.Text(),
                     {http, ErrLoginVerificationExpired});
}

}  // namespace

// Strict about types but lenient about absence: a body without "result" or "metadata" decodes to a
// result with empty strings, which waitForLoginLF1 takes as leave to complete with the verifier it
// polled with.
Result<LoginPollingResult> decodeLoginPollingResult(std::string_view body) {
  FV_ASSIGN_OR_RETURN(Json j, ParseObject(body));
  LoginPollingResult r;
  const Json* result = nullptr;
  const Json* meta = nullptr;
  // Receives members whose value nobody needs; they are read only so that a wrong type fails the
  // whole answer.
  std::string unused;
  auto bad = [] { return Error::New("a member of the wrong type"); };
  if (!ReadObject(j, "result", result)) return bad();
  if (!ReadString(j, "timestamp", unused) || !ReadString(j, "authPhase", unused)) return bad();
  if (result && !ReadObject(*result, "metadata", meta)) return bad();
  if (meta) {
    if (!ReadString(*meta, "errorCode", unused) || !ReadString(*meta, "pinCode", unused) ||
        !ReadString(*meta, "encryptedKeyChain", r.EncryptedKeyChain) ||
        !ReadString(*meta, "e2eeVersion", r.E2EEVersion) || !ReadString(*meta, "keyId", r.KeyID) ||
        !ReadString(*meta, "publicKey", r.PublicKey) ||
        !ReadString(*meta, "authToken", r.AuthToken) ||
        !ReadString(*meta, "certificate", r.Certificate)) {
      return bad();
    }
  }
  return r;
}

namespace {

// One confirmation poll: GET baseURL + path with the verifier as the access header.
Result<std::unique_ptr<net::StreamingResponse>> Poll(const Client& c, std::string_view path,
                                                     std::string_view verifier,
                                                     std::chrono::milliseconds announced,
                                                     base::Duration limit) {
  // The HTTP status is not judged here; both callers do that, since 408 and 410 have a meaning of
  // their own.
  if (!c.HTTPClient.valid()) return Error::New("poll: the client has no HTTP client");
  net::Request req;
  req.method = "GET";
  req.url = c.baseURL() + std::string(path);
  if (Error err = net::ValidateURL(req.url)) return err;
  req.max_body_bytes = kMaxPollBytes;
  c.setLEGYHeaders(req, "GET", false);
  req.headers.push_back({"x-line-access", std::string(verifier)});
  // announced goes out as a header in milliseconds, while limit bounds the request on this side.
  req.headers.push_back({"x-lst", std::to_string(announced.count())});
  return c.HTTPClient.WithTimeout(limit).Send(c.requestContext(), std::move(req));
}

// Completes with the verifier and adopts the token the completion hands out.
void AdoptToken(Client& c, LoginResult& r) {
  // An access token from the V3 issue result takes precedence over AuthToken. A reply without
  // either, such as one that still waits for confirmation, leaves the client's current token in
  // place.
  if (r.TokenV3IssueResult && !r.TokenV3IssueResult->AccessToken.empty())
    r.AuthToken = r.TokenV3IssueResult->AccessToken;
  if (!r.AuthToken.empty()) c.AccessToken = r.AuthToken;
}

Result<LoginResult> FirstRequest(Client& c, const Context& ctx, LoginAttempt& attempt,
                                 std::string_view email, std::string_view password,
                                 std::string_view certificate, const LoginLog& log) {
  // Key name, session key, modulus and exponent have to come from the same reply: the credentials
  // are encrypted with them, and the request names the key that was used.
  Result<RSAKeyInfo> key = GetRSAKeyInfo(c, attempt.Context);
  if (!key.ok()) return base::Errorf("failed to get RSA key info: {}", base::W(key.error()));
  Result<std::string> encrypted =
      password::EncryptPassword(email, password, key->SessionKey, key->NValue, key->EValue);
  if (!encrypted.ok())
    return base::Errorf("failed to encrypt password: {}", base::W(encrypted.error()));
  Result<gen::SecretResult> secret = attempt.Runner->GenerateE2EESecret();
  if (!secret.ok())
    return base::Errorf("failed to generate e2ee secret: {}", base::W(secret.error()));

  Result<LoginResult> r = loginV2RPC(c, attempt.Context, kLoginTypeWithSecret, key->KeyName,
                                     *encrypted, certificate, "", secret->Secret);
  bool lsoff = false;
  // Only this one Talk error code leads to the second try, and not once the caller's context has
  // ended. Any other failure is returned as it is.
  if (!r.ok() && parseTalkException(r.error()).Code == kCodeE2EELoginNotSupported && !ctx.Done()) {
    if (log) log("[LINE] E2EE login not supported, retrying without secret (LSOFF)");
    lsoff = true;
    // The second try starts over with freshly fetched key info and a new encryption rather than
    // reusing the first ciphertext.
    Result<RSAKeyInfo> again = GetRSAKeyInfo(c, attempt.Context);
    if (!again.ok())
      return base::Errorf("failed to get RSA key info for LSOFF retry: {}", base::W(again.error()));
    Result<std::string> enc2 =
        password::EncryptPassword(email, password, again->SessionKey, again->NValue, again->EValue);
    if (!enc2.ok())
      return base::Errorf("failed to encrypt password for LSOFF retry: {}", base::W(enc2.error()));
    // Certificate, verifier and secret are all empty here, so loginRequest leaves out fields 8, 9
    // and 10.
    r = loginV2RPC(c, attempt.Context, kLoginTypeWithoutE2EE, again->KeyName, *enc2, "", "", "");
  }
  if (!r.ok()) return base::Errorf("login failed: {}", base::W(r.error()));

  LoginResult out = std::move(*r);
  // The PIN of the reply wins; without one, the PIN made together with the secret is shown. NoE2EE
  // records which kind of login succeeded, and WaitForLogin needs the same choice in its no_e2ee
  // argument.
  out.Pin = !out.PinCode.empty() ? out.PinCode : secret->Pin;
  out.NoE2EE = lsoff;
  // No key chain comes for a login without E2EE: the login key is not kept.
  if (lsoff) attempt.Runner->Close();
  AdoptToken(c, out);
  return out;
}

}  // namespace

Result<RSAKeyInfo> GetRSAKeyInfo(const Client& c) {
  return GetRSAKeyInfo(c, c.requestContext());
}

Result<RSAKeyInfo> GetRSAKeyInfo(const Client& c, const Context& ctx) {
  FV_ASSIGN_OR_RETURN(thrift::Struct reply,
                      c.callThrift(ctx, kRSAKeyPath, kProtocolCompact, "getRSAKeyInfo",
                                   FieldList{Field{2, Type::kI32, int32_t{1}}},
                                   {{"x-line-access", ""}}, base::Duration::zero()));
  // Field 0 of a Thrift reply struct holds the return value, so its absence means that the call
  // returned no result.
  const thrift::Struct* s = reply.Nested(0);
  if (!s) return Error::New("getRSAKeyInfo returned empty result");
  // Filled by position: reply fields 1 to 4 must stay in the order in which RSAKeyInfo takes its
  // values.
  return RSAKeyInfo{s->Str(1), s->Str(2), s->Str(3), s->Str(4)};
}

// Builds the request for each stage of the login: credentials with or without a secret, or a
// verifier alone. Fields 8, 9 and 10 are left out when empty, whereas field 6 is sent as an empty
// string. The secret must already be raw bytes here, not base64.
FieldList loginRequest(const DeviceProfile& device, int type, std::string_view key_name,
                       std::string_view encrypted, std::string_view certificate,
                       std::string_view verifier, const std::string& secret) {
  FieldList req{
      Field{1, Type::kI32, int32_t(type)},
      Field{2, Type::kI32, int32_t{1}},
      Field{3, Type::kString, std::string(key_name)},
      Field{4, Type::kString, std::string(encrypted)},
      Field{5, Type::kBool, true},
      Field{6, Type::kString, std::string()},
      Field{7, Type::kString, device.Name},
  };
  if (!certificate.empty()) req.push_back(Field{8, Type::kString, std::string(certificate)});
  if (!verifier.empty()) req.push_back(Field{9, Type::kString, std::string(verifier)});
  if (!secret.empty()) req.push_back(Field{10, Type::kString, thrift::Binary(secret)});
  req.push_back(Field{11, Type::kI32, int32_t{1}});
  req.push_back(Field{12, Type::kString, device.ModelName});
  return req;
}

Result<LoginResult> loginV2RPC(const Client& c, const Context& ctx, int type,
                               std::string_view key_name, std::string_view encrypted,
                               std::string_view certificate, std::string_view verifier,
                               std::string_view secret) {
  std::string raw;
  // The secret arrives as base64 text and travels as binary, so it is decoded first. An empty one
  // leaves raw empty, and with it the request without field 10.
  if (!secret.empty()) {
    Result<std::string> decoded = base::Base64Decode(secret);
    if (!decoded.ok()) return base::Errorf("decode login secret: {}", base::W(decoded.error()));
    raw = std::move(*decoded);
  }
  FieldList req = loginRequest(c.device(), type, key_name, encrypted, certificate, verifier, raw);
  FV_ASSIGN_OR_RETURN(
      thrift::Struct reply,
      c.callAuth(ctx, "loginV2", FieldList{Field{2, Type::kStruct, std::move(req)}}));
  const thrift::Struct* s = reply.Nested(0);
  if (!s) return Error::New("loginV2 returned empty result");
  return decodeLoginResult(*s);
}

Result<LoginResult> LoginContext(Client& c, const Context& ctx, std::string_view email,
                                 std::string_view password, std::string_view certificate,
                                 const LoginLog& log) {
  // A client has one attempt at a time: the previous one is closed before the new one takes its
  // place.
  if (c.LoginAttempt) c.LoginAttempt->Close();
  std::shared_ptr<LoginAttempt> attempt = LoginAttempt::New(ctx);
  SetLoginAttempt(c, attempt);
  Result<LoginResult> r = FirstRequest(c, ctx, *attempt, email, password, certificate, log);
  // Checked after the request, so that an ended context wins over whatever came back, even a
  // success; the attempt is then closed like after any failure.
  if (ctx.Done()) r = ctx.Err();
  if (!r.ok()) {
    attempt->Close();
    return r;
  }
  // On success the attempt stays open and travels with the result, because the confirmation still
  // needs its Runner.
  r->Attempt = attempt;
  return r;
}

// Completes a confirmed login: the verifier replaces key name, credentials and certificate, and a
// token in the reply becomes the client's access token.
Result<LoginResult> LoginV2WithVerifier(Client& c, std::string_view verifier) {
  FV_ASSIGN_OR_RETURN(LoginResult r, loginV2RPC(c, c.requestContext(), kLoginTypeVerifier, "", "",
                                                "", verifier, ""));
  AdoptToken(c, r);
  return r;
}

Result<LoginResult> WaitForLogin(Client& c, std::string_view verifier, bool no_e2ee) {
  // The local shared_ptr keeps this attempt alive during the long poll, even if the client is
  // given another one meanwhile. It may be null: the poll still runs, but a path that reaches
  // ConfirmE2EELogin then fails.
  std::shared_ptr<LoginAttempt> attempt = c.LoginAttempt;
  Result<LoginResult> r = no_e2ee ? waitForLoginJQ(c, verifier) : waitForLoginLF1(c, verifier);
  // The end of the attempt's context replaces any outcome of the poll, so a cancelled login
  // reports the cancellation and not the transport error it caused.
  if (attempt && attempt->Context.Done()) r = attempt->Context.Err();
  if (!r.ok()) {
    if (attempt) attempt->Close();
    return r;
  }
  r->Attempt = attempt;
  r->NoE2EE = no_e2ee;
  return r;
}

// Confirmation without E2EE: one poll of /Q, then completion with the verifier from the answer,
// not with the one that was polled.
Result<LoginResult> waitForLoginJQ(Client& c, std::string_view verifier) {
  FV_ASSIGN_OR_RETURN(auto resp, Poll(c, "/Q", verifier, kJQAnnounced, kJQLimit));
  Result<std::string> body = resp->ReadAll();
  if (!body.ok())
    return base::Errorf("failed to read Q polling response: {}", base::W(body.error()));
  int status = resp->status();
  // Both statuses mean that the confirmation ran out, and they yield the expiry marker instead of
  // a plain HTTP error.
  if (status == 408 || status == 410)
    return Expired(status, fmt::format("login Q polling expired ({})", status));
  if (status != 200) {
    std::string_view shown(body->data(), std::min(body->size(), kErrorBodyLimit));
    return newHTTPError(status, fmt::format("login Q polling failed: HTTP {}: {}", status, shown));
  }
  std::string phase, next;
  Result<Json> j = ParseObject(*body);
  const Json* result = nullptr;
  Error parse = j.ok() ? Error() : j.error();
  // result points into the parsed document, so j has to live until phase and next are read.
  if (!parse &&
      (!ReadObject(*j, "result", result) || (result && (!ReadString(*result, "authPhase", phase) ||
                                                        !ReadString(*result, "verifier", next))))) {
    parse = Error::New("a member of the wrong type");
  }
  if (parse) return base::Errorf("failed to parse login Q polling response: {}", base::W(parse));
  // An answer without "result" or "authPhase" leaves phase empty and fails here as well.
  if (phase != "QRCODE_VERIFIED")
    return base::Errorf("login Q polling: unexpected authPhase {}", base::Quote(phase));
  if (next.empty()) return Error::New("login Q polling returned an empty verifier");
  Result<LoginResult> done = LoginV2WithVerifier(c, next);
  if (!done.ok())
    return base::Errorf("non-E2EE login finalization failed: {}", base::W(done.error()));
  done->NoE2EE = true;
  return done;
}

// Confirmation with E2EE: one poll of /LF1 with three possible continuations, tried in order. A
// key chain with a public key is confirmed first, a token or certificate is returned directly, and
// an answer with none of these completes with the polled verifier.
Result<LoginResult> waitForLoginLF1(Client& c, std::string_view verifier) {
  FV_ASSIGN_OR_RETURN(auto resp, Poll(c, "/LF1", verifier, kLF1Announced, kLF1Limit));
  Result<std::string> body = resp->ReadAll();
  if (!body.ok())
    return base::Errorf("failed to read LF1 polling response: {}", base::W(body.error()));
  int status = resp->status();
  if (status == 408 || status == 410)
    return Expired(status, fmt::format("LF1 polling failed: API error {}", status));
  if (status != 200) return loginPollingFailure(status, *body);
  Result<LoginPollingResult> poll = decodeLoginPollingResult(*body);
  if (!poll.ok())
    return base::Errorf("failed to parse LF1 polling response: {}", base::W(poll.error()));
  const LoginPollingResult& m = *poll;
  // Both values are needed to derive the confirm hash; with only one of them the answer is treated
  // as one without a key chain.
  if (!m.EncryptedKeyChain.empty() && !m.PublicKey.empty()) {
    Result<std::string> next = ConfirmE2EELogin(c, verifier, m.PublicKey, m.EncryptedKeyChain);
    if (!next.ok())
      return base::Errorf("E2EE login confirmation failed: {}", base::W(next.error()));
    Result<LoginResult> done = LoginV2WithVerifier(c, *next);
    if (!done.ok())
      return base::Errorf("E2EE login finalization failed: {}", base::W(done.error()));
    // The completion builds its result from its own reply, so the key chain data of the poll is
    // copied in by hand.
    done->EncryptedKeyChain = m.EncryptedKeyChain;
    done->E2EEPublicKey = m.PublicKey;
    done->E2EEVersion = m.E2EEVersion;
    done->E2EEKeyID = m.KeyID;
    return done;
  }
  // The answer itself ends the login: no second loginV2 is sent, and the token is handed back in
  // the result without passing through AdoptToken.
  if (!m.AuthToken.empty() || !m.Certificate.empty()) {
    LoginResult r;
    r.AuthToken = m.AuthToken;
    r.Certificate = m.Certificate;
    return r;
  }
  Result<LoginResult> done = LoginV2WithVerifier(c, verifier);
  if (!done.ok()) return base::Errorf("login finalization failed: {}", base::W(done.error()));
  return done;
}

Result<std::string> ConfirmE2EELogin(const Client& c, std::string_view verifier,
                                     std::string_view server_public_key,
                                     std::string_view encrypted_key_chain) {
  // The Runner must be the one that generated the secret sent in the first request, since the hash
  // is derived from that login's key and the server's public key. After a login without E2EE it is
  // already closed.
  if (!c.LoginAttempt) return Error::New("missing E2EE login attempt");
  Result<std::string> hash =
      c.LoginAttempt->Runner->GenerateConfirmHash(server_public_key, encrypted_key_chain);
  if (!hash.ok()) return base::Errorf("failed to derive confirm hash: {}", base::W(hash.error()));
  // The Runner returns the hash as base64 text, but the call takes the raw bytes.
  Result<std::string> raw = base::Base64Decode(*hash);
  if (!raw.ok()) return base::Errorf("failed to decode confirm hash: {}", base::W(raw.error()));
  FV_ASSIGN_OR_RETURN(thrift::Struct reply,
                      c.callAuth(c.requestContext(), "confirmE2EELogin",
                                 FieldList{Field{1, Type::kString, std::string(verifier)},
                                           Field{2, Type::kString, thrift::Binary(*raw)}}));
  std::string next;
  // A missing return value or one of another type leaves next empty and is reported as an empty
  // verifier below.
  if (const thrift::Value* v = reply.Get(0)) {
    if (const std::string* s = thrift::AsBytes(*v)) next = *s;
  }
  if (next.empty()) return Error::New("confirmE2EELogin returned an empty verifier");
  return next;
}

// Lets only known reasons into error texts. The input is trimmed and compared without regard to
// case, and the match returns the table's own spelling: "  Blocked User " becomes "blocked user".
// Any other text gives an empty string, so nothing the server wrote is passed on.
std::string safeLoginPollingReason(std::string_view text) {
  // The cast matters: isspace is undefined for negative values, which bytes above 127 have where
  // char is signed.
  auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The left column must be lower case, because it is compared with the lowered input.
  static const std::pair<const char*, const char*> kKnown[] = {
      {"blocked user", "blocked user"},
      {"authentication failed", "authentication failed"},
      {"too many login attempts", "Too many login attempts"},
      {"failed to issue v3 token", "Failed to issue V3 token"},
      {"account id or password is invalid", "Account ID or password is invalid"},
  };
  for (const auto& [in, out] : kKnown) {
    if (lower == in) return out;
  }
  return {};
}

// Turns an /LF1 answer with an unexpected status into an error. Only codes, fixed texts and known
// reasons are quoted from the body; its raw text is never included.
Error loginPollingFailure(int status, std::string_view body) {
  std::optional<int64_t> code, dataCode, statusCode;
  std::string message, name, dataMessage, reason;
  bool decoded = false;
  if (Result<Json> j = ParseObject(body); j.ok()) {
    const Json* data = nullptr;
    // The chain stops at the first member of a wrong type. decoded is then false, and even a code
    // that was already read is ignored in the description.
    decoded =
        ReadInt(*j, "code", code) && ReadString(*j, "message", message) &&
        ReadObject(*j, "data", data) &&
        (!data || (ReadString(*data, "name", name) && ReadString(*data, "message", dataMessage) &&
                   ReadInt(*data, "code", dataCode) && ReadString(*data, "reason", reason)));
    // An expiry can also be reported inside the body: code 10052 with data.statusCode 410 gets the
    // marker whatever the HTTP status was. statusCode is read apart from the chain above, so that
    // a wrong type there only skips this branch.
    if (decoded && code == 10052) {
      const Json* d2 = nullptr;
      if (ReadObject(*j, "data", d2) && d2 && ReadInt(*d2, "statusCode", statusCode) &&
          statusCode == 410) {
        return base::Errorf(
            "LF1 polling failed: API error {}: LINE response code 10052, status "
            "410: {}",
            status, base::W(ErrLoginVerificationExpired));
      }
    }
  }
  std::string description = "LINE response without a valid code";
  if (decoded && code) description = fmt::format("LINE response code {}", *code);
  // This one case gives more detail than the bare code. An absent code makes the comparison false,
  // as an empty optional equals no number.
  if (decoded && code == 10051 && base::EqualFoldASCII(message, "RESPONSE_ERROR") &&
      base::EqualFoldASCII(name, "TalkException")) {
    // ordered_json keeps the order of insertion, so the text always starts with "code", then
    // "message", then "data". A reason that is not known appears as an empty string, and a missing
    // data code as 0.
    nlohmann::ordered_json out;
    out["code"] = 10051;
    out["message"] = "RESPONSE_ERROR";
    out["data"]["name"] = "TalkException";
    out["data"]["message"] = safeLoginPollingReason(dataMessage);
    out["data"]["code"] = dataCode.value_or(0);
    out["data"]["reason"] = safeLoginPollingReason(reason);
    description = out.dump();
  }
  // With HTTP status 400 and code 7, the text ends in "API error 400: LINE response code 7".
  return base::Errorf("LF1 polling failed: API error {}: {}", status, description);
}

}  // namespace ferrovane::line
