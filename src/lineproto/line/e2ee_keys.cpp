/*
 * Builds the Thrift requests for E2EE keys and turns the replies into key records whose binary
 * parts are base64 text. Each fetch sends its field list through callKeys, takes field 0 of the
 * reply as the success value and hands it to a decoder; the registration looks at the error alone.
 * The two group-key fetches share groupKeyReply, which passes call errors through
 * classifyGroupKeyError before any decoding. The decoders work on plain Thrift values and make no
 * calls, and nothing is kept between calls.
 */
#include "lineproto/line/e2ee_keys.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "lineproto/line/errors.h"

namespace ferrovane::line {

using base::Error;
using base::Errorf;
using base::Result;
using base::W;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;
using thrift::Value;

namespace {

// Lowers the text but not the needle, so the needle must be given in lower case. Bytes outside
// A-Z, UTF-8 included, pass through unchanged.
bool containsLowerASCII(std::string_view text, std::string_view needle) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(needle) != std::string::npos;
}

Result<thrift::Struct> callKeys(const Client& c, std::string_view method, FieldList fields) {
  return c.callTalk(c.requestContext(), method, fields);
}

// A failed call must be classified before the reply is touched, since there is no struct to read
// then. A reply without a struct in field 0 becomes an error, but a struct with missing fields
// still counts as success.
Result<E2EEGroupSharedKey> groupKeyReply(std::string_view method,
                                         const Result<thrift::Struct>& reply) {
  if (!reply.ok()) return classifyGroupKeyError(method, reply.error());
  const thrift::Struct* s = reply->Nested(0);
  if (!s) return Errorf("{}: empty response", W(ErrNoUsableE2EEGroupKey));
  return decodeE2EEGroupSharedKey(*s);
}

}  // namespace

std::string E2EEPublicKeyJSON(const E2EEPublicKey& k) {
  // ordered_json writes members in the order they are assigned, so moving these lines changes the
  // output text.
  nlohmann::ordered_json j;
  j["keyId"] = k.KeyID;
  j["publicKey"] = k.PublicKey;
  j["e2eeVersion"] = k.E2EEVersion;
  j["expired"] = k.Expired;
  j["createdTime"] = k.CreatedTime;
  j["renewalCount"] = k.RenewalCount;
  return base::DumpJson(j, base::JsonStyle::kChannel);
}

std::string E2EEPeerPublicKeyJSON(const E2EEPeerPublicKey& k) {
  nlohmann::ordered_json j;
  j["keyId"] = k.KeyID;
  j["keyData"] = k.KeyData;
  return base::DumpJson(j, base::JsonStyle::kChannel);
}

std::string E2EEGroupSharedKeyJSON(const E2EEGroupSharedKey& k) {
  nlohmann::ordered_json j;
  j["keyVersion"] = k.KeyVersion;
  j["groupKeyId"] = k.GroupKeyID;
  j["creator"] = k.Creator;
  j["creatorKeyId"] = k.CreatorKeyID;
  j["receiver"] = k.Receiver;
  j["receiverKeyId"] = k.ReceiverKeyID;
  j["encryptedSharedKey"] = k.EncryptedSharedKey;
  j["allowedTypes"] = k.AllowedTypes;
  j["specVersion"] = k.SpecVersion;
  return base::DumpJson(j, base::JsonStyle::kChannel);
}

Result<E2EEPublicKey> decodeE2EEPublicKeyStruct(const thrift::Struct& s, int32_t default_version) {
  const int32_t key_id = s.I32(2);
  const std::string& data = s.Bytes(4);
  // Both parts are required, and the data is tested as raw bytes before encoding.
  // IsNoUsableE2EEPublicKey also searches for this wording: empty data with id 0 gives "missing
  // fields (pub=false keyID=0)", so keep the two in step.
  if (data.empty() || key_id == 0) {
    return Errorf("{}: missing fields (pub={} keyID={})", W(ErrNoUsableE2EEPublicKey),
                  !data.empty(), key_id);
  }
  E2EEPublicKey k;
  k.KeyID = std::to_string(key_id);
  k.PublicKey = base::Base64Encode(data);
  const int32_t version = s.I32(1);
  // With default_version 2, a reply version of 0 is stored as 2, while a reply version of 1 stays
  // 1.
  k.E2EEVersion = version != 0 ? version : default_version;
  k.CreatedTime = std::to_string(s.I64(5));
  return k;
}

E2EEGroupSharedKey decodeE2EEGroupSharedKey(const thrift::Struct& s) {
  E2EEGroupSharedKey k;
  k.KeyVersion = s.I32(1);
  k.GroupKeyID = s.I32(2);
  k.Creator = s.Str(3);
  k.CreatorKeyID = s.I32(4);
  k.Receiver = s.Str(5);
  k.ReceiverKeyID = s.I32(6);
  k.EncryptedSharedKey = base::Base64Encode(s.Bytes(7));
  for (int64_t t : s.IntList(8)) {
    // List items arrive as 64-bit numbers and keep their low 32 bits: 4294967297 becomes 1, and -1
    // stays -1.
    k.AllowedTypes.push_back(static_cast<int32_t>(static_cast<uint32_t>(t)));
  }
  k.SpecVersion = s.I32(9);
  return k;
}

Result<E2EEPublicKey> GetE2EEPublicKey(const Client& c, std::string_view mid, int32_t key_version,
                                       int32_t key_id) {
  FV_ASSIGN_OR_RETURN(
      thrift::Struct reply,
      callKeys(c, "getE2EEPublicKey",
               FieldList{Field{2, Type::kString, std::string(mid)},
                         Field{3, Type::kI32, key_version}, Field{4, Type::kI32, key_id}}));
  const thrift::Struct* s = reply.Nested(0);
  if (!s) return Errorf("{}: empty getE2EEPublicKey result", W(ErrNoUsableE2EEPublicKey));
  // The requested version doubles as the default for a reply that names none.
  return decodeE2EEPublicKeyStruct(*s, key_version);
}

Result<E2EEPublicKey> decodeNegotiateE2EEPublicKeyReply(const thrift::Struct* s) {
  if (!s) return Errorf("{}: empty negotiateE2EEPublicKey result", W(ErrNoUsableE2EEPublicKey));
  const size_t allowed = s->IntList(1).size();
  const int32_t spec = s->I32(3);
  // Letter sealing counts as off when field 3 is present, holds -1 and the list of allowed types
  // is empty. This must come before the missing-key test, which would otherwise report such a peer
  // without ErrLetterSealingDisabled. With -1 but one allowed type, the key is still looked for.
  if (s->Has(3) && spec == -1 && allowed == 0) {
    return Errorf("{}: {}", W(ErrNoUsableE2EEPublicKey), W(ErrLetterSealingDisabled));
  }
  const thrift::Struct* key = s->Nested(2);
  if (!key) {
    return Errorf("{}: missing publicKey in negotiateE2EEPublicKey", W(ErrNoUsableE2EEPublicKey));
  }
  // The negotiated spec fills in for a key struct without a version: spec 2 and key version 0 give
  // E2EEVersion 2.
  return decodeE2EEPublicKeyStruct(*key, spec);
}

Result<E2EEPublicKey> NegotiateE2EEPublicKey(const Client& c, std::string_view mid) {
  FV_ASSIGN_OR_RETURN(
      thrift::Struct reply,
      callKeys(c, "negotiateE2EEPublicKey", FieldList{Field{2, Type::kString, std::string(mid)}}));
  return decodeNegotiateE2EEPublicKeyReply(reply.Nested(0));
}

std::map<std::string, E2EEPeerPublicKey> decodeLastE2EEPublicKeys(const thrift::Value* v) {
  std::map<std::string, E2EEPeerPublicKey> out;
  // A null value and a value that is not a map both end as an empty result, so the caller cannot
  // tell them from a chat without keys.
  const thrift::EntryList* entries = v ? v->If<thrift::EntryList>() : nullptr;
  if (!entries) return out;
  for (const thrift::MapEntry& e : *entries) {
    const thrift::Struct* s = thrift::AsStruct(e.Value);
    if (!s) continue;
    E2EEPeerPublicKey k;
    k.KeyID = s->I32(2);
    // Unlike decodeE2EEPublicKeyStruct, this accepts a member without key data or with id 0;
    // callers have to check KeyData and KeyID before using the entry.
    if (s->Has(4)) k.KeyData = base::Base64Encode(s->Bytes(4));
    // If a member occurs twice in the reply, the later entry replaces the earlier one.
    out[thrift::AsString(e.Key)] = std::move(k);
  }
  return out;
}

Result<std::map<std::string, E2EEPeerPublicKey>> GetLastE2EEPublicKeys(const Client& c,
                                                                       std::string_view chat_mid) {
  FV_ASSIGN_OR_RETURN(thrift::Struct reply,
                      callKeys(c, "getLastE2EEPublicKeys",
                               FieldList{Field{2, Type::kString, std::string(chat_mid)}}));
  return decodeLastE2EEPublicKeys(reply.Get(0));
}

Result<E2EEGroupSharedKey> GetE2EEGroupSharedKey(const Client& c, std::string_view chat_mid,
                                                 int32_t group_key_id) {
  return groupKeyReply("getE2EEGroupSharedKey",
                       callKeys(c, "getE2EEGroupSharedKey",
                                FieldList{Field{2, Type::kI32, int32_t{1}},
                                          Field{3, Type::kString, std::string(chat_mid)},
                                          Field{4, Type::kI32, group_key_id}}));
}

Result<E2EEGroupSharedKey> GetLastE2EEGroupSharedKey(const Client& c, std::string_view chat_mid) {
  return groupKeyReply("getLastE2EEGroupSharedKey",
                       callKeys(c, "getLastE2EEGroupSharedKey",
                                FieldList{Field{2, Type::kI32, int32_t{1}},
                                          Field{3, Type::kString, std::string(chat_mid)}}));
}

Error RegisterE2EEGroupKey(const Client& c, int32_t key_version, std::string_view chat_mid,
                           const std::vector<std::string>& members,
                           const std::vector<int32_t>& key_ids,
                           const std::vector<std::string>& wrapped_keys) {
  thrift::List wrapped{Type::kString, {}};
  wrapped.Items.reserve(wrapped_keys.size());
  // Decoding all wrapped keys comes first, so one bad text stops the registration with its index
  // in the error, counted from 0, and no request goes out.
  for (size_t i = 0; i < wrapped_keys.size(); ++i) {
    auto bytes = base::Base64Decode(wrapped_keys[i]);
    if (!bytes.ok()) return Errorf("decode encryptedSharedKey[{}]: {}", i, W(bytes.error()));
    // Thrift strings and binaries share one wire type, so the list is declared kString although
    // its items are raw bytes.
    wrapped.Items.emplace_back(thrift::Binary(std::move(*bytes)));
  }
  // Members, key ids and wrapped keys travel as three separate lists tied together by position
  // alone. The caller must pass them in the same order and with equal lengths.
  thrift::List member_list{Type::kString, {}};
  member_list.Items.reserve(members.size());
  for (const std::string& m : members) member_list.Items.emplace_back(m);
  thrift::List id_list{Type::kI32, {}};
  id_list.Items.reserve(key_ids.size());
  for (int32_t id : key_ids) id_list.Items.emplace_back(id);
  // The reply struct is dropped. Errors come back as callTalk made them, without going through
  // classifyGroupKeyError.
  return callKeys(c, "registerE2EEGroupKey",
                  FieldList{Field{2, Type::kI32, key_version},
                            Field{3, Type::kString, std::string(chat_mid)},
                            Field{4, Type::kList, std::move(member_list)},
                            Field{5, Type::kList, std::move(id_list)},
                            Field{6, Type::kList, std::move(wrapped)}})
      .error();
}

// Code and reason must both match before an error is replaced. The new error wraps the sentinel
// but not the original, so the TalkExceptionError payload is gone afterwards and callers must test
// for the sentinel.
Error classifyGroupKeyError(std::string_view method, const Error& err) {
  const TalkExceptionError* te = asTalkExceptionError(err);
  if (!te) return err;
  switch (te->Code) {
    case 5:
      // The whole trimmed reason is compared: " Not Found " matches, "user not found" does not and
      // is returned unchanged.
      if (base::EqualFoldASCII(base::TrimSpace(te->Reason), "not found")) {
        return Errorf("{}: {}", W(ErrGroupKeyNotFound), te->Reason);
      }
      break;
    case 98:
      // Here the phrase may stand anywhere in the reason, unlike in the other two cases.
      if (containsLowerASCII(te->Reason, "member settings off")) {
        return Errorf("{}: {}", W(ErrNoUsableE2EEGroupKey), W(ErrMemberSettingsOff));
      }
      break;
    case 100:
      if (base::EqualFoldASCII(base::TrimSpace(te->Reason), "exceed max member")) {
        return Errorf("{}: {}", W(ErrNoUsableE2EEGroupKey), te->Reason);
      }
      break;
    default:
      break;
  }
  return err;
}

}  // namespace ferrovane::line
