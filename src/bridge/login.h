// The login functions the login task runs: the QR login up to its result, and the finishing that
// turns any login result into the stored session.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/wipe.h"
#include "lineproto/line/client.h"
#include "lineproto/line/login_records.h"

namespace ferrovane::bridge {

class Bridge;

// A client for the login's calls: the default device, the configured gateway, a 40-second gateway
// client and an object-storage client without limit over the shared transport, a new token cache.
line::Client loginClient(Bridge& b, std::string accessToken = {});

// The QR steps ("qr", "scanned", "pin" notifications) up to the login result.
base::Result<line::LoginResult> loginQR(Bridge& b, const base::Context& ctx);

// The password steps ("pin" notification) up to the login result. email: trimmed; sameEmail:
// it equals the stored one, so the stored certificate is offered. The password is wiped once it
// has been encrypted into the request.
base::Result<line::LoginResult> loginPassword(Bridge& b, const base::Context& ctx,
                                              const std::string& email, base::SecretText& password,
                                              bool sameEmail);

// Reads the profile, unwraps the key chain into the key map, writes the session. The result's
// attempt is closed on every exit.
base::Error finishLogin(Bridge& b, const base::Context& ctx, const std::string& method,
                        line::LoginResult result);

// True when every stored key is older than the account's current key on the service. Any doubt
// (a failed call, an id that does not parse) counts as current.
bool storedKeysOutdated(const line::Client& c, const std::string& mid,
                        const std::map<std::string, std::string>& keyMap);

}  // namespace ferrovane::bridge
