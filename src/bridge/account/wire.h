// The host's view of a message: one chat id in the host's sense, a kind word per content type, the
// text after opening, media facts, the sticker, the reply target and a decryption-failure mark.
// Every message that reaches the host (pushed, listed, fetched as history, echoed after sending)
// is converted here from the service's record.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/rpc.h"
#include "lineproto/line/message.h"

namespace ferrovane::bridge {

// Every member is left out of the JSON when empty or 0.
struct Media {
  std::string Name;
  int64_t Size = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t Duration = 0;
  friend bool operator==(const Media&, const Media&) = default;
};

struct Sticker {
  std::string PackageID;
  std::string StickerID;
  friend bool operator==(const Sticker&, const Sticker&) = default;
};

// Members in JSON order.
struct Message {
  std::string ID;
  std::string ChatID;
  std::string From;
  bool FromMe = false;
  int64_t At = 0;  // Unix ms
  std::string Kind;
  std::string Text;  // left out when empty
  bool E2EE = false;
  std::optional<bridge::Media> Media;
  std::optional<bridge::Sticker> Sticker;
  std::string ReplyTo;  // left out when empty
  std::string Error;    // "DECRYPT_FAILED" when opening failed
  friend bool operator==(const Message&, const Message&) = default;

  Json toJson() const;
  // The same JSON text as toJson() written for the host channel, appended to out.
  void appendJSON(std::string& out) const;
};

inline constexpr char kDecryptFailed[] = "DECRYPT_FAILED";

// "group" for c/C, "room" for r/R, otherwise (the empty id too) "user".
std::string_view chatKind(std::string_view id);
// The chat as the host addresses it.
std::string chatIDOf(const line::Message& m, std::string_view me);
// The kind word of a content type.
std::string_view kindOf(int32_t content_type);

// What opening a message gave: the payload object (the plain text as {"text": …} when there was
// nothing to open), whether the message was sealed, and the failure.
struct Decrypted {
  nlohmann::json payload;
  bool encrypted = false;
  base::Error err;
};
using DecryptFunc = std::function<Decrypted(const line::Message&)>;
using LogFunc = std::function<void(const std::string&)>;

// A converted message and the payload it was opened into (none when nothing was opened).
struct Wired {
  Message msg;
  std::optional<nlohmann::json> payload;
};

// Converts a received message: me is the account's own mid; decrypt opens sealed content; log
// takes the line for a message that failed to open.
Wired wire(const line::Message& m, std::string_view me, const DecryptFunc& decrypt,
           const LogFunc& log);

// The host's record of a message just sent: the chat id the host used, the message the service
// returned, the text that was sent and the media facts of the send. nowMs is used when the
// service gave no creation time.
Message sentWire(std::string_view chatId, const line::Message& returned, std::string_view text,
                 const std::optional<Media>& media, std::string_view me, int64_t nowMs);

// The opened payload of a plaintext: the JSON object it holds, else {"text": plaintext}.
nlohmann::json payloadOf(std::string_view plaintext);

}  // namespace ferrovane::bridge
