/*
 * Builds and sends the account's messages. A text is wrapped as JSON and offered for encryption;
 * the resulting chunks, or the plain text when there are none, go into a message skeleton. Sending
 * gives it a sequence number, runs the request through the keys' client call and records the
 * answered id as seen, before the answer becomes the host's record.
 */
#include "bridge/account/send.h"

#include <chrono>
#include <string>

#include "base/json.h"
#include "lineproto/e2ee/manager.h"
#include "lineproto/line/talk.h"

namespace ferrovane::bridge {

using BaseError = base::Error;
using base::Errorf;
using base::Result;

// A kind other than room or group, even an unknown one, counts as 0.
int32_t toTypeOf(std::string_view chatId) {
  std::string_view kind = chatKind(chatId);
  if (kind == "room") return 1;
  if (kind == "group") return 2;
  return 0;
}

line::Message baseMessage(std::string_view chatId, int32_t contentType, std::string_view me,
                          int64_t nowMs) {
  line::Message m;
  // Unique only to the millisecond: two messages built at 1700000000000 both get
  // "local-1700000000000".
  m.ID = "local-" + std::to_string(nowMs);
  m.From = std::string(me);
  m.To = std::string(chatId);
  m.ToType = toTypeOf(chatId);
  m.CreatedTime = std::to_string(nowMs);
  m.ContentType = contentType;
  return m;
}

int64_t Sender::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch())
      .count();
}

line::Message Sender::baseMessage(std::string_view chatId, int32_t contentType) const {
  return bridge::baseMessage(chatId, contentType, session.me, nowMs());
}

Result<std::vector<std::string>> Sender::encryptFor(std::string_view recipient, int32_t contentType,
                                                    std::string_view plaintext) const {
  return bridge::encryptFor(keys, session, recipient, contentType, plaintext);
}

Result<line::Message> Sender::send(const line::Message& m) const {
  // Tracked, so that the push listener drops the echo of this send. A retry after a token
  // refresh sends the same number and the same message.
  int64_t seq = nextReqSeq(true);
  line::Message sent;
  BaseError err = keys.call([&](line::Client& c) -> BaseError {
    auto r = line::SendMessage(c, seq, m);
    if (!r.ok()) return r.error();
    sent = std::move(r).value();
    return {};
  });
  if (err) return err;
  // Reached only on success: the id comes from the answer, while m still carries its local one.
  firstSeen(sent.ID);
  return sent;
}

Result<Message> Sender::SendText(std::string_view chatId, std::string_view text,
                                 std::string_view replyTo) const {
  std::string payload = "{\"text\":";
  base::AppendJsonString(payload, text, true);
  payload += '}';
  auto chunks = encryptFor(chatId, 0, payload);
  if (!chunks.ok()) return Errorf("encrypt: {}", base::W(chunks.error()));
  line::Message m = baseMessage(chatId, 0);
  // Empty chunks without an error mean a plain chat. A failed encryption has already returned, so
  // it never falls back to plain text.
  if (!chunks->empty()) {
    // The version is read first, since the next line moves the chunks away.
    m.ContentMetadata["e2eeVersion"] = std::to_string(e2ee::ChunksVersion(*chunks));
    m.Chunks = std::move(*chunks);
  } else {
    m.Text = std::string(text);
  }
  if (!replyTo.empty()) {
    m.RelatedMessageID = std::string(replyTo);
    m.MessageRelationType = 3;
    m.RelatedMessageServiceCode = 1;
  }
  FV_ASSIGN_OR_RETURN(line::Message sent, send(m));
  // The text is passed separately because an encrypted message left m.Text unset.
  return sentWire(chatId, sent, text, std::nullopt, session.me, nowMs());
}

}  // namespace ferrovane::bridge
