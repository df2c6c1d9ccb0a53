// Writes the seed corpora of the fuzz targets: fuzz_seeds OUT [TESTDATA]. Each target gets the
// folder OUT/<target> with files "seed-<label>", made from the reference vectors (TESTDATA,
// else $FERROVANE_TESTDATA, else the vector folder beside the source tree) and from records
// shaped like the unit tests' fixtures. Files the fuzzer added earlier are left alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include "../support/fixed_keys.h"

#include "base/encoding.h"
#include "bridge/store.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/e2ee_keys.h"
#include "lineproto/line/push.h"
#include "lineproto/thrift/binary.h"
#include "lineproto/thrift/compact.h"

using namespace ferrovane;
using nlohmann::json;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;
using thrift::Value;
using thrift::ValueList;

namespace {

std::filesystem::path g_out;
std::filesystem::path g_vectors;
int g_failures = 0;

void Fail(const std::string& why) {
  std::cerr << "fuzz_seeds: " << why << "\n";
  ++g_failures;
}

void Seed(const std::string& target, const std::string& label, std::string_view bytes) {
  std::filesystem::path dir = g_out / target;
  std::filesystem::create_directories(dir);
  std::string name;
  for (char c : label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  std::ofstream f(dir / ("seed-" + name), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) Fail("cannot write " + (dir / name).string());
}

json Load(const std::string& file) {
  std::ifstream in(g_vectors / file);
  if (!in) {
    Fail("cannot open " + (g_vectors / file).string());
    return json::object();
  }
  return json::parse(in, nullptr, false);
}

std::string Unhex(const json& j) {
  auto r = base::HexDecode(j.is_string() ? j.get<std::string>() : std::string());
  if (!r.ok()) Fail("bad hex in the vectors");
  return r.ok() ? *r : std::string();
}

std::string BE32(int64_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(static_cast<uint64_t>(v) >> (24 - 8 * i));
  return out;
}

std::string Counted(std::string_view s) {
  return std::string(1, static_cast<char>(s.size())) + std::string(s);
}

// ---- records ----

Field Str(int16_t id, std::string s) {
  return Field{id, Type::kString, std::move(s)};
}
Field I64(int16_t id, int64_t v) {
  return Field{id, Type::kI64, v};
}
Field I32(int16_t id, int32_t v) {
  return Field{id, Type::kI32, v};
}
Field Bool(int16_t id, bool v) {
  return Field{id, Type::kBool, v};
}
Field Sub(int16_t id, FieldList f) {
  return Field{id, Type::kStruct, std::move(f)};
}
Field StructList(int16_t id, std::initializer_list<FieldList> items) {
  ValueList v;
  for (const FieldList& f : items) v.emplace_back(f);
  return Field{id, Type::kList, thrift::List{Type::kStruct, std::move(v)}};
}
Field StrMap(int16_t id, std::initializer_list<std::pair<std::string, std::string>> kv) {
  thrift::EntryList e;
  for (const auto& [k, v] : kv) e.push_back({Value(k), Value(v)});
  return Field{id, Type::kMap, thrift::Map{Type::kString, Type::kString, std::move(e)}};
}

FieldList MessageFields(const std::string& id) {
  return {Str(1, "u16f79676c394e0a517df91d73831e673"),
          Str(2, "c8786985cde9049e099e9d8da98fd4743"),
          I32(3, 2),
          Str(4, id),
          I64(5, 1700000000000),
          I64(6, 1700000000123),
          Str(10, "hello"),
          Sub(11, {Str(1, "Tokyo"), Str(2, "Chiyoda"), Field{3, Type::kDouble, 35.68},
                   Field{4, Type::kDouble, 139.76}}),
          Bool(14, true),
          I32(15, 0),
          StrMap(18, {{"e2eeVersion", "2"}, {"STKID", "52002734"}}),
          Field{19, Type::kByte, int8_t{3}},
          Field{20, Type::kList,
                thrift::List{Type::kString, ValueList{Value("abc"), Value(std::string(16, '\1'))}}},
          Str(21, "612344"),
          I32(22, 3),
          I32(24, 1)};
}

// The records in the order of the target's decoder numbers.
std::vector<std::pair<std::string, FieldList>> Records() {
  FieldList profile = {Str(1, "u1"),          Str(3, "alice"), Str(12, "JP"),
                       Str(20, "Alice"),      Str(24, "hi"),   Bool(31, true),
                       Bool(32, false),       Str(33, "/p/1"), StrMap(36, {{"a", "b"}}),
                       Bool(38, true),        Str(40, "pid"),  Field{41, Type::kByte, int8_t{3}},
                       I64(42, 1700000000000)};
  FieldList contact = {Str(1, "u-other"), Str(22, "Bob"), Str(27, "Bobby"), Str(26, "s"),
                       Str(37, "/b")};
  thrift::EntryList members{{Value("u1"), Value(int64_t{1})}, {Value("u2"), Value(int64_t{2})}};
  FieldList chat = {
      I32(1, 1),
      Str(2, "c8786985cde9049e099e9d8da98fd4743"),
      I64(3, 1700000000000),
      Bool(4, true),
      I64(5, 0),
      Str(6, "Team"),
      Str(7, "/g/1"),
      Sub(8, {Sub(1, {Str(1, "u1"), Bool(2, false), Str(3, "ticket"),
                      Field{4, Type::kMap, thrift::Map{Type::kString, Type::kI64, members}},
                      Field{5, Type::kMap, thrift::Map{Type::kString, Type::kI64, {}}},
                      Bool(6, true), Bool(7, false), Bool(8, true)})})};
  FieldList box = {Str(1, "c8786985cde9049e099e9d8da98fd4743"),
                   I32(2, 1),
                   Sub(4, {I64(1, 1700000000123), I64(2, 612345)}),
                   I64(5, 612340),
                   I64(6, 3),
                   StructList(7, {MessageFields("612345")})};
  FieldList messages = {StructList(1, {MessageFields("612345"), MessageFields("612346")})};
  thrift::EntryList contacts{{Value("u-key"), Value(FieldList{Sub(3, contact)})},
                             {Value("u-none"), Value(FieldList{Sub(2, {Str(1, "x")})})}};
  FieldList contacts_response = {
      Field{1, Type::kMap, thrift::Map{Type::kString, Type::kStruct, contacts}}};
  FieldList chats_response = {StructList(1, {chat, {I32(1, 0), Str(2, "u1")}})};
  FieldList boxes_response = {StructList(1, {box}), Bool(2, true)};
  FieldList token = {Str(1, "access"),
                     Str(2, "refresh"),
                     I64(3, 3600),
                     Sub(4, {I64(1, 1000), I64(2, 60000), Field{3, Type::kDouble, 2.0},
                             Field{4, Type::kDouble, 0.1}}),
                     Str(5, "session"),
                     I64(6, 1700000000)};
  FieldList login = {Str(1, "auth"),
                     Str(2, "cert"),
                     Str(3, "verifier"),
                     Str(4, "123456"),
                     I32(5, 1),
                     Str(6, "param"),
                     Str(7, "message"),
                     Sub(9, token),
                     Str(10, "u1"),
                     I64(11, 1700000000000),
                     Sub(4, {Str(1, "chain"), Str(2, "pub"), I32(3, 1), I64(4, 7)})};
  return {{"profile", profile},
          {"contact", contact},
          {"chat", chat},
          {"message_box", box},
          {"message_list", messages},
          {"contacts_response", contacts_response},
          {"chats_response", chats_response},
          {"message_boxes_response", boxes_response},
          {"login_result", login},
          {"token_set", token}};
}

void RecordSeeds() {
  const std::string t = "fuzz_line_records";
  auto records = Records();
  for (size_t d = 0; d < records.size(); ++d) {
    const auto& [name, fields] = records[d];
    const char sel = static_cast<char>(d);
    // A bare struct: a call message without its header (0x82, type and version, sequence id,
    // name length, name "x").
    auto call = thrift::WriteCompactCall("x", fields);
    if (!call.ok()) {
      Fail(name + ": " + call.error().Text());
      continue;
    }
    Seed(t, name + "_bare", std::string(1, sel) + call->substr(5));
    FieldList wrapped;
    if (name == "message_list") {
      wrapped = {Field{0, Type::kList, fields[0].Value}};
    } else {
      wrapped = {Sub(0, fields)};
    }
    auto reply = thrift::WriteCompactCall("getX", wrapped);
    auto binary = thrift::WriteBinaryCall("getX", 0, wrapped);
    if (!reply.ok() || !binary.ok()) {
      Fail(name + ": cannot write the reply");
      continue;
    }
    Seed(t, name + "_compact_reply", std::string(1, static_cast<char>(0x10 | d)) + *reply);
    Seed(t, name + "_binary_reply", std::string(1, static_cast<char>(0x20 | d)) + *binary);
  }
  // The codec vectors, each with one of the decoders in turn.
  size_t n = 0;
  auto add = [&](const std::string& label, int form, const std::string& bytes) {
    char sel = static_cast<char>(form << 4 | static_cast<int>(n++ % records.size()));
    Seed(t, label, std::string(1, sel) + bytes);
  };
  json c = Load("thrift_compact.json");
  for (const char* group : {"calls", "replies", "decode_only"}) {
    for (const json& v : c.value(group, json::array())) {
      add(std::string("compact_") + group + "_" + v.value("name", ""), 1, Unhex(v["bytes"]));
    }
  }
  for (const json& v : c.value("bare_structs", json::array())) {
    add("compact_bare_" + v.value("name", ""), 0, Unhex(v["bytes"]));
  }
  json b = Load("thrift_binary.json");
  for (const char* group : {"calls", "replies"}) {
    for (const json& v : b.value(group, json::array())) {
      add(std::string("binary_") + group + "_" + v.value("name", ""), 2, Unhex(v["bytes"]));
    }
  }
  json m = Load("more_compact.json");
  for (const json& v : m.value("cases", json::array())) {
    add("packed_" + v.value("name", ""), 3, Unhex(v["payload"]));
  }
}

// ---- the QR login's callback URL ----

void CallbackSeeds() {
  const std::string t = "fuzz_line_qr_callback";
  const char* urls[] = {
      "https://line.me/R/au/lgn/sq/SIM000001abcdef",
      "https://line.me/R/au/g/abc?x=1&y=two+words&secret=old#frag",
      "line://au/q/abc?e2eeVersion=2&z=%41%42",
      "https://user:pw@[::1]:8443/p/a%20th?;bad=1&ok&=v#f?g",
  };
  int i = 0;
  for (const char* u : urls) Seed(t, "url" + std::to_string(i++), u);
}

// ---- sealed messages, group keys, key chains ----

void SealedSeeds() {
  const std::string t = "fuzz_sealed_open";
  json l = Load("ltsm.json");
  for (const char* group : {"v1_seal", "v1_open_errors"}) {
    for (const json& v : l.value(group, json::array())) {
      std::string sealed = Unhex(v["sealed"]);
      std::string name = std::string(group) + "_" + v.value("name", "");
      Seed(t, name, std::string(1, '\0') + sealed);
      Seed(t, name + "_b64", std::string(1, '\x80') + v.value("sealed_b64", ""));
      // Without its tag, for the operation that supplies a fitting one.
      if (sealed.size() >= 24)
        Seed(t, name + "_retag", "\1" + sealed.substr(0, sealed.size() - 16));
    }
  }
  auto v2 = [&](const std::string& name, const json& args, const std::string& sealed) {
    std::string rest = Counted(Unhex(args["recipient_id_hex"])) +
                       Counted(Unhex(args["sender_id_hex"])) +
                       BE32(args.value("sender_key_id", int64_t{0})) +
                       BE32(args.value("receiver_key_id", int64_t{0})) +
                       BE32(args.value("content_type", int64_t{0}));
    Seed(t, name, "\2" + rest + sealed);
  };
  for (const json& v : l.value("v2_seal", json::array())) {
    std::string sealed = Unhex(v["sealed"]);
    v2("v2_seal_" + v.value("name", ""), v, sealed);
    int i = 0;
    for (const json& o : v.value("open_variants", json::array())) {
      v2("v2_seal_" + v.value("name", "") + "_variant" + std::to_string(i++), o, sealed);
    }
  }
  for (const json& v : l.value("v2_open_errors", json::array())) {
    v2("v2_open_errors_" + v.value("name", ""), v, Unhex(v["sealed"]));
  }
  for (const json& v : l.value("group_key_unwrap", json::array())) {
    Seed(t, "group_key_unwrap_" + v.value("name", ""), "\3" + Unhex(v["wrapped"]));
  }
  for (const json& v : l.value("group_key_wrap", json::array())) {
    if (v.value("shared_secret", "") != l["channel"].value("shared_secret", "")) continue;
    Seed(t, "group_key_wrap_" + v.value("name", ""), "\3" + Unhex(v["wrapped"]));
  }
  for (const json& v : l.value("key_chain", json::array())) {
    Seed(t, "key_chain_" + v.value("name", ""), "\4" + Unhex(v["encrypted"]));
  }
}

// ---- media files ----

void MediaSeeds() {
  const std::string t = "fuzz_media_decrypt";
  json f = Load("file_encryption.json");
  for (const char* group : {"cases", "tampered", "errors"}) {
    for (const json& v : f.value(group, json::array())) {
      std::string name = std::string(group) + "_" + v.value("name", "");
      std::string stored = Unhex(v["stored"]);
      auto key = base::Base64Decode(v.value("key_material_b64", ""));
      if (key.ok() && key->size() == 32) Seed(t, name, std::string(1, '\0') + *key + stored);
      Seed(t, name + "_text", "\1" + Counted(v.value("key_material_b64", "")) + stored);
    }
  }
}

// ---- the host channel ----

void FramingSeeds() {
  const std::string t = "fuzz_line_framing";
  const std::string requests =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n\n\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"state\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"logout\",\"params\":{\"remote\":false}}";
  Seed(t, "real_limits", std::string("\0\0\0\x07", 4) + requests);
  Seed(t, "small_buffer", "\x01\x03\x40\x2a" + requests);
  Seed(t, "read_failure", "\x05\x10\xff\x11" + requests);
  Seed(t, "cap", "\x02\x01\x08\x05" + std::string("1234567\n12345678\nabc"));
}

// ---- the command line ----

void CommandLineSeeds() {
  const std::string t = "fuzz_command_line";
  const std::vector<std::vector<std::string>> lines = {
      {"--data", "/d", "--proxy", "socks5://alice:hunter2@proxy:1080"},
      {"-data=/d", "--proxy=http://alice:hunter2@host:8x", "-gateway=https://g"},
      {"--data=/d", "--proxy=https://proxy", "--gateway", "https://127.0.0.1:8443/", "--obs",
       "http://[::1]:80/", "--profile-cdn=https://p.example/x/", "--sticker-cdn", "https://s"},
      {"--data", "/d", "--proxy", "socks5h://[fe80::1%25eth0]:99999"},
      {"--data", "/d", "--gateway", "https://u@h/?q#f"},
      {"--version=false", "--data", "/d", "--", "--x"},
      {"--version"},
      {"-h"},
      {"--data"},
      {"---data=/d"},
      {"--ca-file", "/no/such/file.pem", "-data", "/d"},
  };
  int i = 0;
  for (const auto& args : lines) {
    std::string bytes;
    for (size_t k = 0; k < args.size(); ++k) bytes += (k ? std::string(1, '\0') : "") + args[k];
    Seed(t, "args" + std::to_string(i++), bytes);
  }
}

// ---- state.json ----

void StateSeeds() {
  const std::string t = "fuzz_state_start";
  bridge::State s;
  s.Mid = "u0123456789abcdef0123456789abcdef";
  s.AccessToken = "access";
  s.RefreshToken = "refresh";
  s.Certificate = "cert";
  s.DurationUntilRefreshSec = "3600";
  s.TokenIssueTimeEpochSec = "1766210000";
  s.LastPrimaryBindTime = "1766210000000";
  s.E2EEPublicKey = "pub";
  s.EncryptedKeyChain = "chain";
  s.E2EEVersion = "1";
  s.E2EEKeyID = "1418844";
  s.ExportedKeyMap = {{"1418844", "TEtFWQ"}};
  s.LoginMethod = "qr";
  s.Email = "me@example.com";
  s.LocalRev = 42;
  auto at = bridge::Time::Parse("2025-03-01T12:00:05.123456789+01:00");
  if (at.ok()) s.LastRevAt = s.LoggedInAt = s.LastRefreshAt = *at;
  Seed(t, "logged_in", bridge::encodeState(s));
  bridge::State out;
  out.Mid = s.Mid;
  out.Certificate = s.Certificate;
  out.Email = s.Email;
  Seed(t, "logged_out", bridge::encodeState(out));
  // An issue time whose expiry in milliseconds is beyond 64 bits.
  s.TokenIssueTimeEpochSec = "9223372036854775";
  Seed(t, "huge_issue_time", bridge::encodeState(s));
  Seed(t, "empty", "{}");
  Seed(t, "unknown_members", R"({"mid":"u","unknown":[1,{"x":2}],"localRev":null})");
  Seed(t, "bad_type", R"({"localRev":"5"})");
  Seed(t, "bad_time", R"({"lastRevAt":"yesterday"})");
  Seed(t, "cut", R"({"mid":"u")");
}

// ---- sealed message chunks ----

// The peer's manager over the fixed keys: the peer's own key loaded and both public keys known.
// False, after saying so, when the key does not load.
bool LoadPeerSide(e2ee::Manager& p, const fuzzing::FixedKey& own, const fuzzing::FixedKey& peer) {
  if (p.LoadMyKey(peer.exported)) {
    Fail("cannot load the peer key");
    return false;
  }
  p.RegisterPeerPublicKey(fuzzing::kOwnKeyID, own.public_b64);
  p.RegisterPeerPublicKey(fuzzing::kPeerKeyID, peer.public_b64);
  return true;
}

// The group key the peer wraps for both fixed keys, unwrapped into the peer's manager for the
// group: the two wrapped copies (the own key's first), or none after saying why.
std::vector<std::string> ShareGroupKey(e2ee::Manager& p, const fuzzing::FixedKey& own,
                                       const fuzzing::FixedKey& peer) {
  auto wrapped = p.WrapRegistrationGroupKey({own.public_b64, peer.public_b64});
  if (!wrapped.ok() || wrapped->size() != 2) {
    Fail("wrap the group key");
    return {};
  }
  line::E2EEGroupSharedKey k;
  k.GroupKeyID = fuzzing::kGroupKeyID;
  k.Creator = fuzzing::kPeerMid;
  k.CreatorKeyID = fuzzing::kPeerKeyID;
  k.ReceiverKeyID = fuzzing::kPeerKeyID;
  k.EncryptedSharedKey = (*wrapped)[1];
  if (base::Error e = p.UnwrapGroupSharedKey(fuzzing::kGroupMid, k).Err) {
    Fail("unwrap the group key: " + e.Text());
    return {};
  }
  return *std::move(wrapped);
}

// The peer's side of the fixed keys: it seals for the own key, one-to-one and in the group.
void ChunkSeeds() {
  const std::string t = "fuzz_e2ee_chunks";
  fuzzing::FixedKey own = fuzzing::MakeFixedKey(fuzzing::kOwnKeyID);
  fuzzing::FixedKey peer = fuzzing::MakeFixedKey(fuzzing::kPeerKeyID);
  e2ee::Manager p;
  if (!LoadPeerSide(p, own, peer)) return;
  auto my = p.MyKeyIDs();
  if (!my.ok()) return Fail("peer key ids: " + my.error().Text());
  auto join = [](const std::vector<std::string>& chunks) {
    std::string out;
    for (size_t i = 0; i < chunks.size(); ++i) out += (i ? "\n" : "") + chunks[i];
    return out;
  };
  const char* texts[] = {R"({"text":"hello"})", "not an object"};
  int i = 0;
  for (const char* text : texts) {
    auto one = p.EncryptMessageV2Raw(fuzzing::kOwnMid, fuzzing::kPeerMid, my->KeyID, own.public_b64,
                                     fuzzing::kPeerKeyID, fuzzing::kOwnKeyID, 0, text);
    if (!one.ok()) return Fail("seal: " + one.error().Text());
    Seed(t, "one_to_one" + std::to_string(i++), join(*one));
  }
  std::vector<std::string> wrapped = ShareGroupKey(p, own, peer);
  if (wrapped.empty()) return;
  auto group = p.EncryptGroupMessageRaw(fuzzing::kGroupMid, fuzzing::kPeerMid, 0, texts[0]);
  if (!group.ok()) return Fail("seal for the group: " + group.error().Text());
  Seed(t, "group", "group:" + wrapped[0] + "\n" + join(*group));
  Seed(t, "group_unknown_key", join(*group));
}

// ---- the push stream ----

Field Strs(int16_t id, std::vector<std::string> items) {
  ValueList v;
  for (std::string& s : items) v.emplace_back(std::move(s));
  return Field{id, Type::kList, thrift::List{Type::kString, std::move(v)}};
}

FieldList Operation(int64_t rev, int32_t type, std::initializer_list<Field> extra) {
  FieldList f = {I64(1, rev), I64(2, 1700000000000 + rev), I32(3, type), I32(4, 0)};
  f.insert(f.end(), extra);
  return f;
}

// One data frame whose payload ends request id 1's reply (or, unfinished, is its first piece).
std::string DataFrame(std::string_view reply, bool last = true) {
  std::string p =
      std::string(1, static_cast<char>(last ? 0x80 : 0x00)) + '\x01' + std::string(reply);
  std::string f;
  f += static_cast<char>(p.size() >> 8);
  f += static_cast<char>(p.size() & 0xFF);
  f += '\x03';
  return f + p;
}

void PushSeeds() {
  const std::string t = "fuzz_push_stream";
  FieldList plain = MessageFields("612345");
  plain.erase(std::remove_if(plain.begin(), plain.end(), [](const Field& f) { return f.ID == 20; }),
              plain.end());
  FieldList media = plain;
  for (Field& f : media) {
    if (f.ID == 4) f.Value = Value(std::string("612347"));
    if (f.ID == 15) f.Value = Value(int32_t{1});
  }
  FieldList sealed = MessageFields("612346");
  for (Field& f : sealed) {
    if (f.ID == 20) f = Strs(20, {"AQ==", "Ag==", "Aw==", "AAAAAg==", "AAAAAQ=="});
  }
  auto ops = [&](std::initializer_list<FieldList> list, bool more, int64_t full) {
    ValueList v;
    for (const FieldList& f : list) v.emplace_back(f);
    FieldList success = {Sub(1, {Field{1, Type::kList, thrift::List{Type::kStruct, std::move(v)}},
                                 Bool(2, more), Sub(3, {I64(2, 9)}), Sub(4, {I64(2, 8)})})};
    if (full > 0) success.push_back(Sub(2, {I64(2, full)}));
    return FieldList{Sub(0, success)};
  };
  auto reply = [&](const FieldList& fields) {
    auto r = thrift::writeCompactMessage("sync", thrift::kMessageReply, 1, fields);
    if (!r.ok()) Fail("sync reply: " + r.error().Text());
    return r.ok() ? *r : std::string();
  };
  const std::string ping("\x00\x03\x01\x02\x00\x07", 6);
  const std::string ack("\x00\x06\x04\x02\x00\x01\x00\x00\x05", 9);
  std::string messages =
      reply(ops({Operation(101, 25, {Sub(20, plain)}), Operation(102, 26, {Sub(20, sealed)}),
                 Operation(103, 43, {Sub(20, media)})},
                true, 0));
  std::string events = reply(ops({Operation(104, 40, {Str(10, "c1"), Str(11, "612345")}),
                                  Operation(105, 55, {Str(10, "c1"), Str(11, "u2"), Str(12, "m")}),
                                  Operation(106, 65, {Str(10, "c1"), Str(11, "612345")}),
                                  Operation(107, 124, {Str(10, "\xff\xfe not UTF-8")})},
                                 false, 0));
  std::string full = reply(ops({}, false, 200));
  std::string exception = reply({Sub(1, {I32(1, 8), Str(2, "expired"), StrMap(3, {{"k", "v"}})})});
  // Byte 0 chooses the handlers (bit 0: decoded operations); the rest is the body.
  for (char mode : {'\0', '\1'}) {
    std::string m(1, mode);
    std::string tag = mode ? "_decoded" : "_text";
    Seed(t, "messages" + tag, m + ping + DataFrame(messages));
    Seed(t, "events" + tag, m + ack + DataFrame(events));
    Seed(t, "pieces" + tag,
         m + DataFrame(std::string_view(messages).substr(0, 20), false) +
             DataFrame(std::string_view(messages).substr(20)));
  }
  Seed(t, "full_sync", std::string(1, '\1') + DataFrame(full));
  Seed(t, "exception", std::string(1, '\0') + DataFrame(exception));
}

// ---- host requests ----

void RequestSeeds() {
  const std::string t = "rpc_fuzz";
  const std::string chat = "u0123456789abcdef0123456789abcdef";
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"ping", ""},
      {"state", ""},
      {"chats.list", ""},
      {"messages.list",
       R"({"chatId":")" + chat + R"(","beforeId":"612345","beforeAt":1700000000000,"limit":20})"},
      {"send.text", R"({"chatId":")" + chat + R"(","text":"hi","replyTo":"612345"})"},
      {"send.image", R"({"chatId":")" + chat + R"(","path":"/tmp/a.jpg"})"},
      {"send.file", R"({"chatId":")" + chat + R"(","path":"/tmp/a.pdf","name":"a.pdf"})"},
      {"read", R"({"chatId":")" + chat + R"(","messageId":"612345"})"},
      {"media.get", R"({"chatId":")" + chat + R"(","messageId":"612345"})"},
      {"avatar.get", R"({"mid":")" + chat + R"("})"},
      {"sticker.get", R"({"stickerId":"52002734"})"},
      {"contacts.get", R"({"mids":[")" + chat + R"(","u2"]})"},
      {"refresh", "{}"},
      {"nope", "[]"},
  };
  int id = 1;
  for (const auto& [method, params] : calls) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":")" +
                       method + "\"" + (params.empty() ? "" : ",\"params\":" + params) + "}";
    Seed(t, method, line + "\n");
  }
}

// ---- the HTTP engine ----

std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += BE32(stream);
  return f + std::string(payload);
}

// A self-signed certificate in PEM form.
std::string PemCertificate() {
  std::string pem;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  BIO* bio = BIO_new(BIO_s_mem());
  if (key && cert && bio) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz CA"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (X509_sign(cert, key, nullptr) > 0 && PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<size_t>(n));
    }
  }
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (pem.empty()) Fail("cannot make a certificate");
  return pem;
}

void NetSeeds() {
  const std::string t = "fuzz_net";
  Seed(t, "headers_and_body",
       std::string("\0\0", 2) +
           "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: a/b\r\n"
           "  X-Odd :  v \r\nno colon\r\n\r\n" +
           std::string(1, '\x05') + "body bytes " + std::string(90, 'b'));
  Seed(t, "capped_whole", std::string("\0\3", 2) + "HTTP/2 200\r\n\r\n" + std::string(120, 'x'));
  // The server's side: its settings, the acknowledgement of ours, a response and its body.
  std::string settings = H2Frame(4, 0, 0, "") + H2Frame(4, 1, 0, "");
  std::string headers = H2Frame(1, 4, 1, std::string("\x88\x40\x01x\x01y", 6));
  std::string data = H2Frame(0, 0, 1, "push bytes") + H2Frame(0, 1, 1, "end");
  Seed(t, "h2_response", "\1" + settings + headers + data);
  Seed(t, "h2_trailers",
       "\1" + settings + headers + data.substr(0, 19) +
           H2Frame(1, 5, 1, std::string("\x40\x01t\x01v", 5)));
  Seed(t, "h2_reset", "\1" + settings + H2Frame(3, 0, 1, BE32(8)));
  Seed(t, "h2_goaway",
       "\1" + settings + H2Frame(8, 0, 1, std::string(8, '\0')) + H2Frame(6, 0, 0, "12345678") +
           H2Frame(8, 0, 0, BE32(0) + BE32(2)));
  std::string pem = PemCertificate();
  Seed(t, "ca_one", "\2" + pem);
  Seed(t, "ca_two", "\2" + pem + "junk between\n" + pem);
  Seed(t, "ca_cut", "\2" + pem.substr(0, pem.size() / 2));
}

// ---- the account over a loopback gateway ----

std::string Reply(const std::string& method, const FieldList& fields) {
  auto r = thrift::writeCompactMessage(method, thrift::kMessageReply, 0, fields);
  if (!r.ok()) Fail(method + ": " + r.error().Text());
  return r.ok() ? *r : std::string();
}

// Selector 0 (status 200), the length, the body.
std::string Answer(const std::string& body) {
  return std::string(1, '\0') + static_cast<char>(body.size() >> 8) +
         static_cast<char>(body.size() & 0xFF) + body;
}

std::string OperationText(int32_t type, const line::Message& m) {
  line::Operation op;
  op.Revision = "100";
  op.CreatedTime = "1700000000000";
  op.Type = type;
  op.Message = m;
  std::string out;
  if (line::AppendOperationJSON(out, op)) Fail("operation JSON");
  return out;
}

void AccountSeeds() {
  const std::string t = "fuzz_account";
  fuzzing::FixedKey own = fuzzing::MakeFixedKey(fuzzing::kOwnKeyID);
  fuzzing::FixedKey peer = fuzzing::MakeFixedKey(fuzzing::kPeerKeyID);
  e2ee::Manager p;
  if (!LoadPeerSide(p, own, peer)) return;
  auto my = p.MyKeyIDs();
  if (!my.ok()) return Fail("peer key ids: " + my.error().Text());
  std::vector<std::string> wrapped = ShareGroupKey(p, own, peer);
  if (wrapped.empty()) return;
  const std::string payload = R"({"text":"hello"})";
  auto one = p.EncryptMessageV2Raw(fuzzing::kOwnMid, fuzzing::kPeerMid, my->KeyID, own.public_b64,
                                   fuzzing::kPeerKeyID, fuzzing::kOwnKeyID, 0, payload);
  auto group = p.EncryptGroupMessageRaw(fuzzing::kGroupMid, fuzzing::kPeerMid, 0, payload);
  if (!one.ok() || !group.ok()) return Fail("seal for the account");

  auto raw = [](const std::string& b64) {
    auto r = base::Base64Decode(b64);
    return r.ok() ? *r : std::string();
  };
  std::string peer_key = Answer(
      Reply("getE2EEPublicKey",
            {Sub(0, {I32(1, 1), I32(2, static_cast<int32_t>(fuzzing::kPeerKeyID)),
                     Field{4, Type::kString, raw(peer.public_b64)}, I64(5, 1700000000000)})}));
  std::string group_key = Answer(
      Reply("getE2EEGroupSharedKey",
            {Sub(0, {I32(1, 1), I32(2, static_cast<int32_t>(fuzzing::kGroupKeyID)),
                     Str(3, fuzzing::kPeerMid), I32(4, static_cast<int32_t>(fuzzing::kPeerKeyID)),
                     Str(5, fuzzing::kOwnMid), I32(6, static_cast<int32_t>(fuzzing::kOwnKeyID)),
                     Field{7, Type::kString, raw(wrapped[0])},
                     Field{8, Type::kList, thrift::List{Type::kI32, ValueList{Value(int32_t{0})}}},
                     I32(9, 2)})}));
  auto exception = [](int32_t code) {
    return Answer(Reply("x", {Sub(1, {I32(1, code), Str(2, "reason"), StrMap(3, {{"k", "v"}})})}));
  };
  const std::string end = "\xff";

  line::Message m;
  m.ID = "612345";
  m.From = fuzzing::kPeerMid;
  m.To = fuzzing::kOwnMid;
  m.CreatedTime = "1700000000000";
  m.ContentType = 0;
  m.Chunks = *one;
  Seed(t, "push_one_to_one", std::string(1, '\0') + peer_key + end + OperationText(26, m));
  Seed(t, "push_key_refused", std::string(1, '\0') + exception(5) + end + OperationText(25, m));
  m.ID = "612346";
  m.To = fuzzing::kGroupMid;
  m.ToType = 2;
  m.Chunks = *group;
  Seed(t, "push_group", std::string(1, '\0') + peer_key + group_key + end + OperationText(25, m));
  Seed(t, "push_group_key_missing",
       std::string(1, '\0') + peer_key + exception(5) + end + OperationText(25, m));
  line::Message plain;
  plain.ID = "612347";
  plain.From = fuzzing::kPeerMid;
  plain.To = fuzzing::kOwnMid;
  plain.Text = "plain";
  Seed(t, "push_plain", std::string(1, '\0') + end + OperationText(25, plain));
  Seed(t, "push_read",
       std::string(1, '\0') + end +
           R"({"revision":5,"type":55,"reqSeq":0,"param1":"c1","param2":"u2",)"
           R"("param3":"612345","createdTime":1})");

  Seed(t, "refresh",
       "\1" +
           Answer(Reply("refresh",
                        {Sub(0, {Str(1, "new-access"), I64(2, 3600),
                                 Sub(3, {I64(1, 1000), I64(2, 60000), Field{3, Type::kDouble, 2.0},
                                         Field{4, Type::kDouble, 0.1}}),
                                 I64(4, 1700000000), Str(5, "new-refresh")})})));
  Seed(t, "refresh_refused",
       "\1" + Answer(Reply("refresh", {Sub(1, {I32(1, 1000), I64(2, 1700000000)})})));

  FieldList history = {Field{
      0, Type::kList,
      thrift::List{Type::kStruct,
                   ValueList{Value(MessageFields("612340")), Value(MessageFields("612341"))}}}};
  Seed(t, "history",
       "\2" + Answer(Reply("getPreviousMessagesV2WithRequest", history)) + end + "612345");
  line::Message sealed_history = m;
  sealed_history.To = fuzzing::kOwnMid;
  sealed_history.ToType = 0;
  sealed_history.Chunks = *one;
  auto sealed_fields = line::encodeMessage(sealed_history);
  if (!sealed_fields.ok()) return Fail("encode the sealed message");
  FieldList sealed_page = {
      Field{0, Type::kList, thrift::List{Type::kStruct, ValueList{Value(*sealed_fields)}}}};
  Seed(t, "history_sealed",
       "\2" + Answer(Reply("getPreviousMessagesV2WithRequest", sealed_page)) + peer_key + end +
           "612345");
  Seed(t, "history_auth_expired", "\2" + exception(8) + end + "612345");

  thrift::EntryList members{
      {Value(std::string(fuzzing::kPeerMid)),
       Value(FieldList{I32(2, 2), Field{4, Type::kString, raw(peer.public_b64)}})}};
  Seed(t, "key_replies",
       "\3" +
           Answer(Reply("negotiateE2EEPublicKey",
                        {Sub(0, {Field{1, Type::kList,
                                       thrift::List{Type::kI32, ValueList{Value(int32_t{1})}}},
                                 Sub(2, {I32(1, 1), I32(2, 2),
                                         Field{4, Type::kString, raw(peer.public_b64)}, I64(5, 1)}),
                                 I32(3, 1)})})) +
           Answer(
               Reply("getLastE2EEPublicKeys",
                     {Field{0, Type::kMap, thrift::Map{Type::kString, Type::kStruct, members}}})));
  for (int path = 0; path < 6; ++path) {
    Seed(t, "exception_path" + std::to_string(path),
         "\4" + exception(path == 5 ? 1000 : 10) + end + std::string(1, static_cast<char>(path)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: fuzz_seeds OUT [TESTDATA]\n";
    return 2;
  }
  g_out = argv[1];
  if (argc == 3) {
    g_vectors = argv[2];
  } else if (const char* env = std::getenv("FERROVANE_TESTDATA"); env && *env) {
    g_vectors = env;
  } else {
    g_vectors = FERROVANE_TESTDATA_DEFAULT;
  }
  RecordSeeds();
  CallbackSeeds();
  SealedSeeds();
  MediaSeeds();
  FramingSeeds();
  CommandLineSeeds();
  StateSeeds();
  ChunkSeeds();
  PushSeeds();
  RequestSeeds();
  NetSeeds();
  AccountSeeds();
  return g_failures == 0 ? 0 : 1;
}
