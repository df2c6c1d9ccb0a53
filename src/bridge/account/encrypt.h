// Sealing outgoing payloads: the peer's current key is negotiated before every one-to-one send, a
// group without a key gets one registered (wrapped for every member), and a chat that cannot
// receive sealed messages, or a session without keys, sends in plain text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "bridge/account/decrypt.h"

namespace ferrovane::bridge {

// A peer's current key as negotiation gave it (and as the manager now knows it).
struct NegotiatedKey {
  int64_t KeyID = 0;
  std::string PublicKey;
};

// The session facts sealing reads: the own mid and whether the session holds E2EE keys.
struct SealSession {
  std::string me;
  bool hasKeys = false;
};

// "negotiateE2EEPublicKey" of mid; the key is registered with the manager. Call errors come back
// unchanged, so that "no usable E2EE public key" stays recognisable.
base::Result<NegotiatedKey> negotiatePeer(const KeyGlue& g, std::string_view mid);

// Registers a fresh group key for the chat, wrapped from the own current key for every member
// with letter sealing (me included). A member-count mismatch is retried once with freshly
// fetched member keys. The key is not kept: it is fetched back like any other group key.
base::Error registerGroupKey(const KeyGlue& g, std::string_view chatMid, std::string_view me);

// The chunks of the sealed plaintext for the recipient (user, group or room), or an empty list
// when the message is to go out in plain text: the session has no keys, the peer has letter
// sealing off, or the group cannot receive sealed messages. A sealed result always has five
// chunks, so an empty list is never a sealed one.
base::Result<std::vector<std::string>> encryptFor(const KeyGlue& g, const SealSession& s,
                                                  std::string_view recipient, int32_t contentType,
                                                  std::string_view plaintext);

}  // namespace ferrovane::bridge
