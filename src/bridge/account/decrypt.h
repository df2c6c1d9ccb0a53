// Opening received messages: the peer keys and group keys a sealed message names are fetched from
// the key service when the E2EE manager does not know them, then the manager opens the chunks.
// Sealing for sending builds on the same two key helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "bridge/account/wire.h"
#include "lineproto/line/client.h"
#include "lineproto/line/message.h"

namespace ferrovane::e2ee {
class Manager;
}  // namespace ferrovane::e2ee

namespace ferrovane::bridge {

// One service call with the account's token upkeep (the account's call).
using CallFunc = std::function<base::Error(const std::function<base::Error(line::Client&)>&)>;

class GroupKeyRegistrations;

// What the key helpers work with: the account's manager and its call path; for sending, the
// account's registrations in flight (none: every send registers on its own) and the context
// that ends a wait for another send's registration.
struct KeyGlue {
  e2ee::Manager& mgr;
  CallFunc call;
  GroupKeyRegistrations* registrations = nullptr;
  base::Context ctx = base::Context();
  // Tests: runs between a send's group-key fetch and its sealing with that key.
  std::function<void(std::string_view chatMid, int64_t groupKeyID)> beforeGroupSeal = nullptr;
};

// Makes sure the public key with that raw id of mid is known (0 and own keys need nothing).
base::Error ensurePeerKeyByID(const KeyGlue& g, std::string_view mid, int64_t keyID);
// Fetches and unwraps a group key (0: the latest, fetched every time); *unwrapped gets the id of
// the key the service gave.
base::Error ensureGroupKey(const KeyGlue& g, std::string_view chatMid, int64_t groupKeyID,
                           int64_t* unwrapped = nullptr);
// Opens a message: {"text": Text} for a plain one; the sealed payload object (or {"text": the
// plaintext} when it is not an object) otherwise. encrypted is true whenever there are chunks.
Decrypted decrypt(const KeyGlue& g, const line::Message& m);

}  // namespace ferrovane::bridge
