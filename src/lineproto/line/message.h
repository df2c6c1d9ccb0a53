// The service's message record: the form the Talk calls return, the push stream carries inside
// operations, the E2EE layer fills with sealed chunks and the bridge converts for the host.
// On the wire it is a Thrift struct (decodeMessage / encodeMessage); between the push stream and
// its listener it travels as JSON text (AppendMessageJSON / MessageFromJSON).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "lineproto/thrift/value.h"

namespace ferrovane::line {

// Thrift struct of field 11.
struct MessageLocation {
  std::string Title;    // 1 STRING, "title"
  std::string Address;  // 2 STRING, "address"
  double Latitude = 0;  // 3 DOUBLE, "latitude"
  double Longitude = 0;
  friend bool operator==(const MessageLocation&, const MessageLocation&) = default;
};

// A reaction bought in the sticker shop.
struct PaidReactionType {
  std::string ProductID;     // 1, "productId"
  std::string EmojiID;       // 2, "emojiId"
  int32_t ResourceType = 0;  // 3, "resourceType", left out when 0
  int64_t Version = 0;       // 4, "version", left out when 0
  friend bool operator==(const PaidReactionType&, const PaidReactionType&) = default;
};

// Predefined reaction numbers.
inline constexpr int32_t kReactionLike = 2;      // U+1F44D
inline constexpr int32_t kReactionLove = 3;      // U+2764 U+FE0F
inline constexpr int32_t kReactionLaugh = 4;     // U+1F606
inline constexpr int32_t kReactionSurprise = 5;  // U+1F62E
inline constexpr int32_t kReactionSad = 6;       // U+1F622
inline constexpr int32_t kReactionAngry = 7;     // U+1F621

struct ReactionType {
  int32_t PredefinedReactionType = 0;                      // 1, left out when 0
  std::optional<line::PaidReactionType> PaidReactionType;  // 2, left out when absent
  friend bool operator==(const ReactionType&, const ReactionType&) = default;
};

// Items of field 27; decoded only, never sent.
struct MessageReaction {
  std::string FromUserMID;          // 1, "fromUserMid"
  std::string AtMillis;             // 2, decimal, "atMillis"
  line::ReactionType ReactionType;  // 3, "reactionType"
  friend bool operator==(const MessageReaction&, const MessageReaction&) = default;
};

// A lenient JSON integer: null, "" and texts that are not integers leave it unset.
struct FlexInt {
  int64_t Val = 0;
  bool Set = false;
  friend bool operator==(const FlexInt&, const FlexInt&) = default;
};

// Fields in record order; Thrift id and JSON key beside each.
struct Message {
  std::string ID;             // 4 STRING, "id"
  std::string From;           // 1 STRING, "from"
  std::string To;             // 2 STRING, "to"
  int32_t ToType = 0;         // 3 I32, "toType": 0 user, 1 room, 2 group
  int32_t SessionID = 0;      // 19 BYTE, "sessionId", left out when 0
  std::string CreatedTime;    // 5 I64, "createdTime" (Unix ms)
  std::string DeliveredTime;  // 6 I64, "deliveredTime", left out when empty
  int32_t ContentType = 0;    // 15 I32, "contentType"
  bool HasContent = false;    // 14 BOOL, "hasContent", left out when false
  std::map<std::string, std::string> ContentMetadata;  // 18 MAP, "contentMetadata"
  std::string Text;                                    // 10 STRING, "text", left out when empty
  std::optional<MessageLocation> Location;             // 11 STRUCT, "location"
  std::vector<std::string> Chunks;                     // 20 LIST of binary; standard base64 here
  std::string RelatedMessageID;                        // 21 STRING, "relatedMessageId"
  int32_t MessageRelationType = 0;                     // 22 I32, left out when 0
  int32_t RelatedMessageServiceCode = 0;               // 24 I32, left out when 0
  std::vector<MessageReaction> Reactions;              // 27 LIST of STRUCT, decoded only
  friend bool operator==(const Message&, const Message&) = default;
};

// The record from a message struct. Never fails: unexpected types give empty or zero fields.
Message decodeMessage(const thrift::Struct& s);

// The fields of the message struct in ascending id order. Fails only on a chunk that is not
// standard base64: "decode message chunk[%d]: %w".
base::Result<thrift::FieldList> encodeMessage(const Message& m);

// The reaction type of a reaction struct's field 3.
ReactionType decodeReactionType(const thrift::Struct& s);

// The JSON number grammar: what a decimal-string field must hold to be written bare.
bool IsJSONNumber(std::string_view s);

// JSON form. Decimal-string fields are written as bare numbers (an empty one as 0); writing fails
// when one is not a JSON number or a coordinate is not finite.
base::Error AppendMessageJSON(std::string& out, const Message& m);
base::Result<std::string> MessageJSON(const Message& m);

// Reads the JSON form; unknown keys are ignored, null leaves a field as it is, a value of the
// wrong type fails. A paid reaction's "version" is read leniently (FlexInt).
base::Result<Message> MessageFromJSON(std::string_view text);
// The same from a value of an already validated JSON text (an operation's "message" member).
base::Result<Message> MessageFromJSONValue(base::RawValue value);
// Whether AppendMessageJSON writes m and MessageFromJSON of that text gives back an equal
// Message (false for invalid UTF-8, an empty creation time or reaction time, and whatever the
// writer refuses).
bool MessageJSONRoundTrips(const Message& m);

// The FlexInt reading of one JSON value.
FlexInt ParseFlexInt(base::RawValue value);

// Go's float text in JSON: shortest digits, plain between 1e-6 and 1e21, exponent form outside.
// Fails on NaN and infinities.
base::Error AppendJSONFloat(std::string& out, double f);

}  // namespace ferrovane::line
