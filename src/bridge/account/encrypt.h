// Sealing outgoing payloads: the peer's current key is negotiated before every one-to-one send, a
// group without a key gets one registered (wrapped for every member), and a chat that cannot
// receive sealed messages, or a session without keys, sends in plain text.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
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

// One group-key registration per chat at a time. Concurrent first sends into a keyless group
// all see "not found"; the first registers and the others take its result instead of each
// registering a key of its own.
class GroupKeyRegistrations {
 public:
  GroupKeyRegistrations();
  // Taken before a send fetches the chat's key: a registration that ends after it was made
  // concurrently with that fetch, so its result answers the fetch's "not found" too.
  uint64_t Ticket() const;
  // Runs registerKey for the chat, unless a registration of the chat is in flight (its result
  // is waited for) or ended after the ticket (its result is returned). A wait ends early with
  // the error of ctx; the registration itself goes on.
  base::Error Register(const base::Context& ctx, std::string_view chatMid, uint64_t ticket,
                       const std::function<base::Error()>& registerKey);

 private:
  struct Flight {
    bool done = false;
    base::Error err;
  };
  struct Chat {
    std::shared_ptr<Flight> running;
    uint64_t endedAt = 0;  // 0: none ended yet
    base::Error lastErr;
  };
  // Shared with the wake-ups that a context's end runs, which may outlive a wait.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t ended = 0;  // registrations ended so far, all chats
    std::map<std::string, Chat, std::less<>> chats;
  };
  std::shared_ptr<State> s_;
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
