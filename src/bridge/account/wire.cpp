/*
 * Turns the service's message records into the host's Message and writes that as JSON. A received
 * record goes through wire(), which fills in the identity fields, opens the content with the
 * caller's decrypt function and then derives text or media by content type. A sent one goes
 * through sentWire(), which takes text and media from the caller instead. Both JSON writers work
 * from the resulting Message and have to agree on what is left out.
 */
#include "bridge/account/wire.h"

#include <fmt/format.h>

#include "base/json.h"
#include "lineproto/line/decimal_text.h"

namespace ferrovane::bridge {

namespace {

// Text that ParseDecimal refuses gives 0: the JSON writers leave out a media number of 0, and
// sentWire() replaces a creation time of 0 with nowMs.
int64_t ParseInt64(std::string_view s) {
  int64_t v = 0;
  return line::text::ParseDecimal(s, &v) ? v : 0;
}

// The reference points into m's metadata or at the static empty string, so m must outlive it. A
// missing key and an empty value look the same to the caller.
const std::string& MetaValue(const line::Message& m, const char* key) {
  static const std::string empty;
  auto it = m.ContentMetadata.find(key);
  return it == m.ContentMetadata.end() ? empty : it->second;
}

// "MEDIA_CONTENT_INFO": an object with integer "width" and "height"; anything that does not read
// leaves both 0.
void ReadContentInfo(const std::string& text, Media& media) {
  if (text.empty()) return;
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next test covers both cases.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  // Collected here first so that a bad value leaves both members untouched: width 800 with height
  // "x" gives 0 and 0, while width 800 with height missing or null gives 800 and 0.
  int32_t wh[2] = {0, 0};
  const char* keys[2] = {"width", "height"};
  for (int i = 0; i < 2; ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end() || it->is_null()) continue;
    // Tested before is_number_integer(), which is true for unsigned values too:
    // 18446744073709551615 read as int64_t would become -1 and pass the range check below.
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      if (u > INT32_MAX) return;
      wh[i] = static_cast<int32_t>(u);
    } else if (it->is_number_integer()) {
      int64_t v = it->get<int64_t>();
      if (v < INT32_MIN || v > INT32_MAX) return;
      wh[i] = static_cast<int32_t>(v);
    } else {
      return;
    }
  }
  media.Width = wh[0];
  media.Height = wh[1];
}

// The key is written without escaping, so it must be a plain literal.
void Key(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

void Str(std::string& out, const char* key, std::string_view v) {
  Key(out, key);
  base::AppendJsonString(out, v, false);
}

}  // namespace

std::string_view chatKind(std::string_view id) {
  if (id.empty()) return "user";
  switch (id[0]) {
    case 'c':
    case 'C':
      return "group";
    case 'r':
    case 'R':
      return "room";
    default:
      return "user";
  }
}

// In a one-to-one chat the chat is the other party: a message from u1 to me and one from me to u1
// both give u1. The id's first letter still finds a group or room when ToType is neither 1 nor 2.
std::string chatIDOf(const line::Message& m, std::string_view me) {
  if (m.ToType == 1 || m.ToType == 2) return m.To;
  if (chatKind(m.To) != "user") return m.To;
  return m.From != me ? m.From : m.To;
}

std::string_view kindOf(int32_t content_type) {
  switch (content_type) {
    case 0:
      return "text";
    case 1:
      return "image";
    case 2:
      return "video";
    case 3:
      return "audio";
    case 6:
      return "call";
    case 7:
      return "sticker";
    case 13:
      return "contact";
    case 14:
      return "file";
    case 15:
      return "location";
    case 18:
      return "system";
    default:
      return "unsupported";
  }
}

// Valid JSON that is not an object counts as plain text too: 42 becomes {"text":"42"}.
nlohmann::json payloadOf(std::string_view plaintext) {
  nlohmann::json j = nlohmann::json::parse(plaintext, nullptr, false);
  if (j.is_object()) return j;
  return nlohmann::json{{"text", std::string(plaintext)}};
}

Wired wire(const line::Message& m, std::string_view me, const DecryptFunc& decrypt,
           const LogFunc& log) {
  Wired w;
  Message& out = w.msg;
  out.ID = m.ID;
  out.ChatID = chatIDOf(m, me);
  out.From = m.From;
  out.FromMe = m.From == me;
  out.At = ParseInt64(m.CreatedTime);
  out.Kind = kindOf(m.ContentType);
  if (m.MessageRelationType == 3 && !m.RelatedMessageID.empty()) out.ReplyTo = m.RelatedMessageID;

  // These types return before decrypt is called, so their payload stays unset and E2EE stays
  // false.
  switch (m.ContentType) {
    case 6:
    case 18:
      return w;
    case 7:
      out.Sticker = Sticker{MetaValue(m, "STKPKGID"), MetaValue(m, "STKID")};
      return w;
    default:
      break;
  }

  Decrypted d = decrypt(m);
  out.E2EE = d.encrypted;
  // The host still gets the message with its ids, time and kind, but without text, media facts or
  // payload.
  if (d.err) {
    if (log) log(fmt::format("decrypt {}: {}", m.ID, d.err.Text()));
    out.Error = kDecryptFailed;
    return w;
  }
  const nlohmann::json& p = d.payload;
  if (p.is_object()) {
    auto t = p.find("text");
    if (t != p.end() && t->is_string()) {
      const std::string& s = t->get_ref<const std::string&>();
      if (m.ContentType == 0 || !s.empty()) out.Text = s;
    }
  }

  switch (m.ContentType) {
    case 1:
    case 2:
    case 3:
    case 14: {
      Media media;
      // Media facts come from the record's metadata, not from the opened payload.
      media.Name = MetaValue(m, "FILE_NAME");
      media.Size = ParseInt64(MetaValue(m, "FILE_SIZE"));
      media.Duration = ParseInt64(MetaValue(m, "DURATION"));
      ReadContentInfo(MetaValue(m, "MEDIA_CONTENT_INFO"), media);
      out.Media = media;
      break;
    }
    case 15: {
      auto loc = p.is_object() ? p.find("location") : p.end();
      if (p.is_object() && loc != p.end() && loc->is_object()) {
        auto title = loc->find("title");
        // A title replaces any text taken from the payload, and the address follows on its own
        // line: "Cafe" and "1 Main St" give "Cafe\n1 Main St". An address with no text before it
        // gets no leading line break.
        if (title != loc->end() && title->is_string()) out.Text = title->get<std::string>();
        auto addr = loc->find("address");
        if (addr != loc->end() && addr->is_string() &&
            !addr->get_ref<const std::string&>().empty()) {
          if (!out.Text.empty()) out.Text += '\n';
          out.Text += addr->get_ref<const std::string&>();
        }
      } else if (m.Location) {
        out.Text = m.Location->Title;
      }
      break;
    }
    default:
      break;
  }
  // Moved only now, because p and the iterators above refer into d.payload.
  w.payload = std::move(d.payload);
  return w;
}

Message sentWire(std::string_view chatId, const line::Message& returned, std::string_view text,
                 const std::optional<Media>& media, std::string_view me, int64_t nowMs) {
  Message out;
  out.ID = returned.ID;
  out.ChatID = std::string(chatId);
  out.From = std::string(me);
  out.FromMe = true;
  out.At = ParseInt64(returned.CreatedTime);
  if (out.At == 0) out.At = nowMs;
  out.Kind = kindOf(returned.ContentType);
  out.Text = std::string(text);
  // Judged by what the service returned: a record with chunks counts as sealed.
  out.E2EE = !returned.Chunks.empty();
  out.Media = media;
  if (returned.MessageRelationType == 3) out.ReplyTo = returned.RelatedMessageID;
  return out;
}

// Members such as id and e2ee are written unconditionally, so an optional one can put its comma in
// front without checking what came before.
void Message::appendJSON(std::string& out) const {
  out += '{';
  Str(out, "id", ID);
  out += ',';
  Str(out, "chatId", ChatID);
  out += ',';
  Str(out, "from", From);
  out += ',';
  Key(out, "fromMe");
  out += FromMe ? "true" : "false";
  out += ',';
  Key(out, "at");
  out += std::to_string(At);
  out += ',';
  Str(out, "kind", Kind);
  if (!Text.empty()) {
    out += ',';
    Str(out, "text", Text);
  }
  out += ',';
  Key(out, "e2ee");
  out += E2EE ? "true" : "false";
  if (Media) {
    out += ",\"media\":{";
    // Every media member is optional, so the comma depends on whether one was already written.
    // Width 800 and height 600 alone give {"width":800,"height":600}; no facts at all give {}.
    bool first = true;
    auto sep = [&] {
      if (!first) out += ',';
      first = false;
    };
    if (!Media->Name.empty()) {
      sep();
      Str(out, "name", Media->Name);
    }
    auto num = [&](const char* key, int64_t v) {
      if (v == 0) return;
      sep();
      Key(out, key);
      out += std::to_string(v);
    };
    num("size", Media->Size);
    num("width", Media->Width);
    num("height", Media->Height);
    num("duration", Media->Duration);
    out += '}';
  }
  if (Sticker) {
    out += ",\"sticker\":{";
    Str(out, "packageId", Sticker->PackageID);
    out += ',';
    Str(out, "stickerId", Sticker->StickerID);
    out += '}';
  }
  if (!ReplyTo.empty()) {
    out += ',';
    Str(out, "replyTo", ReplyTo);
  }
  if (!Error.empty()) {
    out += ',';
    Str(out, "error", Error);
  }
  out += '}';
}

// Leaves out the same members as appendJSON(), so a member added to one must be added to the
// other. A Media that is set but holds no facts still gives an empty object in both.
Json Message::toJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["chatId"] = ChatID;
  j["from"] = From;
  j["fromMe"] = FromMe;
  j["at"] = At;
  j["kind"] = Kind;
  if (!Text.empty()) j["text"] = Text;
  j["e2ee"] = E2EE;
  if (Media) {
    Json mj = Json::object();
    if (!Media->Name.empty()) mj["name"] = Media->Name;
    if (Media->Size) mj["size"] = Media->Size;
    if (Media->Width) mj["width"] = Media->Width;
    if (Media->Height) mj["height"] = Media->Height;
    if (Media->Duration) mj["duration"] = Media->Duration;
    j["media"] = std::move(mj);
  }
  if (Sticker) {
    j["sticker"] = Json{{"packageId", Sticker->PackageID}, {"stickerId", Sticker->StickerID}};
  }
  if (!ReplyTo.empty()) j["replyTo"] = ReplyTo;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

}  // namespace ferrovane::bridge
