// Sending messages for the host: the payload is sealed when the chat allows it, the message goes
// out with a tracked request sequence number (so that its echo on the push stream is dropped) and
// its service id is marked as delivered. Shared by sending text, images and files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "bridge/account/decrypt.h"
#include "bridge/account/encrypt.h"
#include "bridge/account/wire.h"
#include "lineproto/line/message.h"

namespace ferrovane::bridge {

// 1 for a room, 2 for a group, 0 for a user.
int32_t toTypeOf(std::string_view chatId);

// A new message from me to the chat, made at nowMs: local id "local-<nowMs>" (the service gives
// the real one), the creation time, the content type and empty metadata; nothing else is set.
line::Message baseMessage(std::string_view chatId, int32_t contentType, std::string_view me,
                          int64_t nowMs);

// What sending needs of its account, with a snapshot of the session taken when it was made.
struct Sender {
  KeyGlue keys;
  SealSession session;
  const base::Clock* clock = nullptr;
  // The account's request sequence numbers (tracked: remembered for the echo) and its
  // delivered-id bookkeeping.
  std::function<int64_t(bool track)> nextReqSeq;
  std::function<bool(const std::string&)> firstSeen;

  int64_t nowMs() const;
  line::Message baseMessage(std::string_view chatId, int32_t contentType) const;
  base::Result<std::vector<std::string>> encryptFor(std::string_view recipient, int32_t contentType,
                                                    std::string_view plaintext) const;
  // "sendMessage" with a tracked sequence number; the message as the service stored it.
  base::Result<line::Message> send(const line::Message& m) const;
  // A text, sealed when the chat allows it, optionally as a reply; the host's record of it.
  base::Result<Message> SendText(std::string_view chatId, std::string_view text,
                                 std::string_view replyTo) const;
};

}  // namespace ferrovane::bridge
