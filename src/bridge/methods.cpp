// The method table: parameters, checks and dispatch of every host method.
#include "bridge/methods.h"

#include <locale.h>
#include <wctype.h>

#include <set>

#include "base/format.h"
#include "bridge/bridge.h"
#include "bridge/record.h"
#include "lineproto/ltsm/secret.h"

namespace ferrovane::bridge {

using namespace std::chrono_literals;

namespace {

// Account methods get a request context with this limit.
constexpr base::Duration kRequestLimit = 180s;

// Methods that work without an account. The set is allocated once and never freed, so references
// and views into it hold until the process ends.
const std::set<std::string, std::less<>>& GeneralMethods() {
  static const auto* set = new std::set<std::string, std::less<>>{
      "ping", "state", "logout", "login.qr", "login.cancel", "login.password", "rpc.discover"};
  return *set;
}

// Methods that need a current account; handle sends them to handleAccount. A name must be in one
// of the two sets to be dispatched at all.
const std::set<std::string, std::less<>>& AccountMethods() {
  static const auto* set = new std::set<std::string, std::less<>>{
      "chats.list", "messages.list", "send.text",   "send.image",   "send.file", "read",
      "media.get",  "avatar.get",    "sticker.get", "contacts.get", "refresh"};
  return *set;
}

base::Error BadParams(std::string_view message) {
  return NewError(code::kBadParams, message);
}

// Decoding failures carry the reader's description as a "BAD_PARAMS" message.
base::Error DecodeParams(const RecordDecoder& dec, std::string_view params) {
  if (params.empty()) return {};  // absent: every member at its zero value
  if (base::Error err = dec.Decode(params)) return BadParams(err.Text());
  return {};
}

Json PathResult(const std::string& path) {
  Json j = Json::object();
  j["path"] = path;
  return j;
}

}  // namespace

// The views point into the strings of the two sets, which are never freed. The general methods
// come first, and each group is in the sorted order of its set.
const std::vector<std::string_view>& methodNames() {
  static const auto* names = [] {
    auto* v = new std::vector<std::string_view>;
    for (const auto* set : {&GeneralMethods(), &AccountMethods()}) {
      for (const std::string& name : *set) v->push_back(name);
    }
    return v;
  }();
  return *names;
}

// One type letter and 32 hex digits, both in either case: "u" followed by 32 digits passes, 31 or
// 33 digits fail on the length.
bool validChatID(std::string_view id) {
  if (id.size() != 33) return false;
  char c = id[0];
  if (c != 'u' && c != 'c' && c != 'r' && c != 'U' && c != 'C' && c != 'R') return false;
  for (char h : id.substr(1)) {
    bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  return base::TrimSpace(s);
}

// Compares code point by code point, with a separate position in each string because two matching
// characters may differ in byte length. ASCII pairs are settled without the locale; "É" and "é"
// need it.
bool equalFold(std::string_view a, std::string_view b) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    uint32_t ra = base::DecodeRune(a, i, &la);
    uint32_t rb = base::DecodeRune(b, j, &lb);
    i += la;
    j += lb;
    if (ra == rb) continue;
    if (ra < 0x80 && rb < 0x80) {
      if (std::tolower(static_cast<int>(ra)) == std::tolower(static_cast<int>(rb))) continue;
      return false;
    }
    // Without the locale, characters beyond ASCII match only when identical, which the test above
    // has already covered.
    if (utf8 == static_cast<locale_t>(0)) return false;
    auto wa = static_cast<wint_t>(ra), wb = static_cast<wint_t>(rb);
    // Either mapping may match: the two small Greek sigmas "σ" and "ς" stay different in lower
    // case but share the capital "Σ".
    if (towlower_l(wa, utf8) == towlower_l(wb, utf8) ||
        towupper_l(wa, utf8) == towupper_l(wb, utf8))
      continue;
    return false;
  }
  // Both strings must be used up: "ab" against "abc" leaves the loop with a letter over and is not
  // equal.
  return i == a.size() && j == b.size();
}

HandlerResult Bridge::handle(const std::string& method, std::string_view params) {
  // A branch below whose name the table lacks stays unreachable, so the list is the whole truth.
  if (AccountMethods().count(method) != 0) return handleAccount(method, params);
  // Refused before params are looked at, so an unknown name gets this error even when its
  // parameters are malformed.
  if (GeneralMethods().count(method) == 0) return NewError(code::kUnknownMethod, method);
  if (method == "ping") {
    Json j = Json::object();
    j["ok"] = true;
    j["version"] = opt.Version;
    return std::optional<Json>(std::move(j));
  }
  if (method == "state") return std::optional<Json>(stateInfo().toJson());
  if (method == "rpc.discover") {
    // Parsed once; a build whose document does not parse answers INTERNAL (a test stops that).
    static const auto* doc = new Json(Json::parse(interfaceDescription(), nullptr, false));
    if (doc->is_discarded()) return NewError(code::kInternal, "the interface description");
    return std::optional<Json>(*doc);
  }
  if (method == "logout") {
    std::optional<bool> remote;
    FV_TRY(DecodeParams(RecordDecoder("params").OptBool("remote", &remote), params));
    // A missing "remote" counts as true; only an explicit false turns it off.
    FV_TRY(logout(remote.value_or(true)));
    return NoResult();
  }
  if (method == "login.qr") {
    // Stays empty when no QR login is configured. The login is then still accepted, and loginTask
    // reports it as failed.
    LoginFunc fn;
    if (logins.qr) {
      fn = [self = shared_from_this()](const base::Context& c) {
        return self->logins.qr(*self, c);
      };
    }
    // Returns once the login is accepted or refused; the empty result says nothing about its
    // success, which the "login" notifications tell.
    FV_TRY(startLogin("qr", std::move(fn)));
    return NoResult();
  }
  if (method == "login.cancel") {
    cancelLogin();
    return NoResult();
  }
  if (method == "login.password") {
    std::string email;
    // Shared by every copy of the login function and wiped once the login has used it, or when
    // the last copy goes (a refused login).
    auto password = std::make_shared<base::SecretText>();
    FV_TRY(DecodeParams(
        RecordDecoder("params").Str("email", &email).Secret("password", password.get()), params));
    std::string trimmed(trimSpace(email));
    // Sizes are in bytes. The email is measured after trimming, while the password is taken as it
    // came, spaces included.
    if (trimmed.empty() || trimmed.size() > 254 || password->empty() || password->size() > 256) {
      return BadParams("email and password are required");
    }
    // Settled now, against the email stored at this moment, ignoring case. It later decides
    // whether loginPassword offers the stored certificate.
    bool same = st->Read([&](const State& s) { return equalFold(trimmed, s.Email); });
    LoginFunc fn;
    if (logins.password) {
      // Holds the bridge and the password by shared pointer, since the function runs on the login
      // task after this call has returned.
      fn = [self = shared_from_this(), trimmed, password, same](const base::Context& c) {
        base::Error err = self->logins.password(*self, c, trimmed, *password, same);
        password->Wipe();
        return err;
      };
    }
    FV_TRY(startLogin("password", std::move(fn), trimmed));
    return NoResult();
  }
  // Reached only by a name that is in the general set but has no branch above.
  return NewError(code::kUnknownMethod, method);
}

// Without a current account the call ends on its first line, before the parameters are decoded, so
// that error wins over BAD_PARAMS.
HandlerResult Bridge::handleAccount(const std::string& method, std::string_view params) {
  FV_ASSIGN_OR_RETURN(std::shared_ptr<Account> a, current());
  auto [rctx, cancel] = base::WithTimeout(ctx, kRequestLimit);
  // Cancels rctx on every way out. It must not be handed to work that goes on after the return.
  base::ScopedCancel release(cancel);
  auto value = [](base::Result<Json> r) -> HandlerResult {
    if (!r.ok()) return r.error();
    return std::optional<Json>(std::move(*r));
  };

  if (method == "chats.list") return value(a->ListChats());
  if (method == "messages.list") {
    std::string chatId, beforeId;
    int64_t beforeAt = 0, limit = 0;
    FV_TRY(DecodeParams(RecordDecoder("params")
                            .Str("chatId", &chatId)
                            .Str("beforeId", &beforeId)
                            .Int64("beforeAt", &beforeAt)
                            .Int64("limit", &limit),
                        params));
    if (!validChatID(chatId)) return BadParams("chatId");
    // Zero also stands for an absent limit, so both give 50; other numbers go to Messages as they
    // are.
    if (limit == 0) limit = 50;
    return value(a->Messages(rctx, chatId, beforeId, beforeAt, limit));
  }
  if (method == "send.text") {
    std::string chatId, text, replyTo;
    FV_TRY(DecodeParams(
        RecordDecoder("params").Str("chatId", &chatId).Str("text", &text).Str("replyTo", &replyTo),
        params));
    // Trimming serves only to refuse blank text; what is sent keeps its outer spaces. The limit
    // counts bytes, not characters: 3,333 characters of three bytes each fit, 3,334 make 10,002
    // and are refused.
    if (!validChatID(chatId) || trimSpace(text).empty() || text.size() > 10000) {
      return BadParams("chatId and text are required");
    }
    return value(a->SendText(chatId, text, replyTo));
  }
  if (method == "send.image" || method == "send.file") {
    std::string chatId, path, name;
    RecordDecoder dec("params");
    dec.Str("chatId", &chatId).Str("path", &path);
    // The two methods share all but the name, which is declared to the decoder for "send.file"
    // alone.
    if (method == "send.file") dec.Str("name", &name);
    FV_TRY(DecodeParams(dec, params));
    // A relative path would depend on the bridge's working directory, which the host need not
    // know.
    if (!validChatID(chatId) || path.empty() || path[0] != '/') {
      return BadParams("chatId and an absolute path are required");
    }
    if (method == "send.image") return value(a->SendImage(chatId, path));
    return value(a->SendFile(chatId, path, name));
  }
  if (method == "read") {
    std::string chatId, messageId;
    FV_TRY(DecodeParams(RecordDecoder("params").Str("chatId", &chatId).Str("messageId", &messageId),
                        params));
    if (!validChatID(chatId) || messageId.empty()) {
      return BadParams("chatId and messageId are required");
    }
    FV_TRY(a->MarkRead(chatId, messageId));
    return NoResult();
  }
  if (method == "media.get") {
    std::string chatId, messageId;
    FV_TRY(DecodeParams(RecordDecoder("params").Str("chatId", &chatId).Str("messageId", &messageId),
                        params));
    if (!validChatID(chatId)) return BadParams("chatId");
    FV_ASSIGN_OR_RETURN(MediaFile m, a->FetchMedia(rctx, chatId, messageId));
    Json j = Json::object();
    j["mime"] = m.Mime;
    j["path"] = m.Path;
    return std::optional<Json>(std::move(j));
  }
  if (method == "avatar.get") {
    std::string mid;
    FV_TRY(DecodeParams(RecordDecoder("params").Str("mid", &mid), params));
    FV_ASSIGN_OR_RETURN(std::string path, a->Avatar(rctx, mid));
    return std::optional<Json>(PathResult(path));
  }
  if (method == "sticker.get") {
    std::string stickerId;
    FV_TRY(DecodeParams(RecordDecoder("params").Str("stickerId", &stickerId), params));
    FV_ASSIGN_OR_RETURN(std::string path, a->Sticker(rctx, stickerId));
    return std::optional<Json>(PathResult(path));
  }
  if (method == "contacts.get") {
    std::vector<std::string> mids;
    FV_TRY(DecodeParams(RecordDecoder("params").StrList("mids", &mids), params));
    // 500 entries still pass; the whole list is refused above that, not cut short.
    if (mids.size() > 500) return BadParams("at most 500 mids");
    return value(a->lookupContacts(mids));
  }
  // "refresh"
  std::string token = st->Read([](const State& s) { return s.AccessToken; });
  // Reached by falling through all branches, so a new name in AccountMethods needs a branch above
  // or it would run a refresh.
  base::Error err = a->refreshNow(token);
  // Comes before the error is returned, so this copy of the token is wiped after a failed refresh
  // as well.
  ltsm::WipeString(token);
  FV_TRY(err);
  return NoResult();
}

}  // namespace ferrovane::bridge
