// The Talk calls that distribute E2EE keys ("/S4", compact): a peer's public key by id, a peer's
// current key, the current keys of a chat's members, a group shared key by id or the latest one,
// and the registration of a new group key. Calls run under the client's request context (the
// login attempt's during a login, otherwise one that never ends). Decoding failures wrap one of
// the E2EE sentinels of errors.h so that the predicates recognise them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "lineproto/line/client.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::line {

// A peer's public key (JSON "keyId", "publicKey", "e2eeVersion", "expired", "createdTime",
// "renewalCount"). The decoders leave Expired and RenewalCount at false and 0.
struct E2EEPublicKey {
  std::string KeyID;      // decimal
  std::string PublicKey;  // standard base64 of the 32-byte key
  int32_t E2EEVersion = 0;
  bool Expired = false;
  std::string CreatedTime;  // decimal
  int32_t RenewalCount = 0;
  friend bool operator==(const E2EEPublicKey&, const E2EEPublicKey&) = default;
};

// One member's current key (JSON "keyId", "keyData").
struct E2EEPeerPublicKey {
  int32_t KeyID = 0;
  std::string KeyData;  // standard base64, empty when absent
  friend bool operator==(const E2EEPeerPublicKey&, const E2EEPeerPublicKey&) = default;
};

// One member's copy of a group key (JSON names in the comments; Thrift field ids in front).
struct E2EEGroupSharedKey {
  int32_t KeyVersion = 0;             // 1 "keyVersion"
  int32_t GroupKeyID = 0;             // 2 "groupKeyId"
  std::string Creator;                // 3 "creator"
  int32_t CreatorKeyID = 0;           // 4 "creatorKeyId"
  std::string Receiver;               // 5 "receiver"
  int32_t ReceiverKeyID = 0;          // 6 "receiverKeyId"
  std::string EncryptedSharedKey;     // 7 "encryptedSharedKey", standard base64
  std::vector<int32_t> AllowedTypes;  // 8 "allowedTypes"
  int32_t SpecVersion = 0;            // 9 "specVersion"; 1 selects the older sealing format
  friend bool operator==(const E2EEGroupSharedKey&, const E2EEGroupSharedKey&) = default;
};

// JSON forms, members in declared order.
std::string E2EEPublicKeyJSON(const E2EEPublicKey& k);
std::string E2EEPeerPublicKeyJSON(const E2EEPeerPublicKey& k);
std::string E2EEGroupSharedKeyJSON(const E2EEGroupSharedKey& k);

// "getE2EEPublicKey": the key of mid with that id; a version of 0 in the reply becomes
// key_version.
base::Result<E2EEPublicKey> GetE2EEPublicKey(const Client& c, std::string_view mid,
                                             int32_t key_version, int32_t key_id);
// "negotiateE2EEPublicKey": the peer's current key. A peer with letter sealing off fails with an
// error that wraps both ErrNoUsableE2EEPublicKey and ErrLetterSealingDisabled.
base::Result<E2EEPublicKey> NegotiateE2EEPublicKey(const Client& c, std::string_view mid);
// "getLastE2EEPublicKeys": member mid -> current key. A reply without a map is an empty map.
base::Result<std::map<std::string, E2EEPeerPublicKey>> GetLastE2EEPublicKeys(
    const Client& c, std::string_view chat_mid);
// "getE2EEGroupSharedKey" / "getLastE2EEGroupSharedKey"; call errors go through
// classifyGroupKeyError.
base::Result<E2EEGroupSharedKey> GetE2EEGroupSharedKey(const Client& c, std::string_view chat_mid,
                                                       int32_t group_key_id);
base::Result<E2EEGroupSharedKey> GetLastE2EEGroupSharedKey(const Client& c,
                                                           std::string_view chat_mid);
// "registerE2EEGroupKey": members[i] gets wrapped_keys[i] (standard base64) for its key_ids[i].
// A wrapped key that is not base64 fails before anything is sent.
base::Error RegisterE2EEGroupKey(const Client& c, int32_t key_version, std::string_view chat_mid,
                                 const std::vector<std::string>& members,
                                 const std::vector<int32_t>& key_ids,
                                 const std::vector<std::string>& wrapped_keys);

// Maps the TalkExceptions of the group-key fetches onto the sentinels: code 5 "not found" ->
// ErrGroupKeyNotFound, 98 "member settings off" -> ErrNoUsableE2EEGroupKey and
// ErrMemberSettingsOff, 100 "exceed max member" -> ErrNoUsableE2EEGroupKey. Anything else is
// returned unchanged.
base::Error classifyGroupKeyError(std::string_view method, const base::Error& err);

// The public key struct of the two key replies (1 version, 2 key id, 4 key data, 5 created).
base::Result<E2EEPublicKey> decodeE2EEPublicKeyStruct(const thrift::Struct& s,
                                                      int32_t default_version);
// The success value of "negotiateE2EEPublicKey" (null: absent or not a struct).
base::Result<E2EEPublicKey> decodeNegotiateE2EEPublicKeyReply(const thrift::Struct* result);
// The success value of "getLastE2EEPublicKeys"; entries that are not structs are skipped.
std::map<std::string, E2EEPeerPublicKey> decodeLastE2EEPublicKeys(const thrift::Value* result);
// Never fails: missing fields stay empty or zero.
E2EEGroupSharedKey decodeE2EEGroupSharedKey(const thrift::Struct& s);

}  // namespace ferrovane::line
