/*
 * Implements Talk service calls in one pattern: build a list of numbered fields, send it with
 * callTalk, and read the result from field 0 of the reply. Failed calls pass their error on, but a
 * missing result is treated differently by each kind of call. Single records and the revision
 * report it as an error, while contacts, chats, message boxes and message lists come back empty.
 * Functions without a context parameter use the client's requestContext.
 */
#include "lineproto/line/talk.h"

#include "lineproto/line/decimal_text.h"

namespace ferrovane::line {

using base::Context;
using base::Error;
using base::Result;
using thrift::Field;
using thrift::FieldList;
using thrift::Type;
using thrift::Value;

namespace {

// The argument's low 32 bits.
int32_t I32(int64_t v) {
  // Going through unsigned types makes large values wrap instead of being rejected: 4294967297
  // becomes 1 and 4294967295 becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

Value StringList(const std::vector<std::string>& items) {
  // The element type is stated up front, so even an empty list carries it.
  thrift::List l{Type::kString, {}};
  l.Items.reserve(items.size());
  for (const std::string& s : items) l.Items.emplace_back(s);
  return l;
}

// Shared by the two message calls, whose field 0 is a list rather than a struct. A failed call
// keeps its error; a missing field or another type gives an empty list.
Result<std::vector<Message>> MessageListReply(const Result<thrift::Struct>& reply) {
  if (!reply.ok()) return reply.error();
  const Value* v = reply->Get(0);
  const thrift::ValueList* items = v ? v->If<thrift::ValueList>() : nullptr;
  if (!items) return std::vector<Message>{};
  return decodeMessageList(*items);
}

}  // namespace

Result<Profile> GetProfileContext(const Client& c, const Context& ctx) {
  FV_ASSIGN_OR_RETURN(thrift::Struct reply,
                      c.callTalk(ctx, "getProfile", FieldList{Field{1, Type::kI32, int32_t{2}}}));
  const thrift::Struct* s = reply.Nested(0);
  // An absent profile is reported, because decoding nothing would look like an account with empty
  // fields.
  if (!s) return Error::New("getProfile returned empty result");
  return decodeProfile(*s);
}

// The returned message is decoded from the service's reply, not copied from the argument, so use
// it for whatever the service filled in.
Result<Message> SendMessage(const Client& c, int64_t req_seq, const Message& m) {
  // Encoding comes first, so a message that cannot be encoded fails before anything is sent.
  FV_ASSIGN_OR_RETURN(FieldList fields, encodeMessage(m));
  FV_ASSIGN_OR_RETURN(thrift::Struct reply,
                      c.callTalk(c.requestContext(), "sendMessage",
                                 FieldList{Field{1, Type::kI32, I32(req_seq)},
                                           Field{2, Type::kStruct, std::move(fields)}}));
  const thrift::Struct* s = reply.Nested(0);
  if (!s) return Error::New("sendMessage returned empty message");
  return decodeMessage(*s);
}

// Only the outcome of the call matters here; the content of the reply is not looked at.
Error SendChatChecked(const Client& c, int64_t req_seq, std::string_view chat_id,
                      std::string_view message_id) {
  return c
      .callTalk(c.requestContext(), "sendChatChecked",
                FieldList{Field{1, Type::kI32, I32(req_seq)},
                          Field{2, Type::kString, std::string(chat_id)},
                          Field{3, Type::kString, std::string(message_id)},
                          Field{4, Type::kByte, int8_t{0}}})
      .error();
}

// The mids are wrapped in a struct of their own, in field 1, with the number beside it in field 2.
// A mid without a usable entry in the reply is missing from the result and raises no error.
Result<ContactsResponse> GetContactsV2(const Client& c, const std::vector<std::string>& mids) {
  FV_ASSIGN_OR_RETURN(
      thrift::Struct reply,
      c.callTalk(
          c.requestContext(), "getContactsV2",
          FieldList{Field{1, Type::kStruct, FieldList{Field{1, Type::kList, StringList(mids)}}},
                    Field{2, Type::kI32, int32_t{2}}}));
  return decodeContactsResponse(reply.Nested(0));
}

// The same call as GetChatsContext, under the client's own request context.
Result<GetChatsResponse> GetChats(const Client& c, const std::vector<std::string>& chat_mids,
                                  bool with_members, bool with_invitees) {
  return GetChatsContext(c, c.requestContext(), chat_mids, with_members, with_invitees);
}

Result<GetChatsResponse> GetChatsContext(const Client& c, const Context& ctx,
                                         const std::vector<std::string>& chat_mids,
                                         bool with_members, bool with_invitees) {
  FV_ASSIGN_OR_RETURN(
      thrift::Struct reply,
      c.callTalk(ctx, "getChats",
                 FieldList{Field{1, Type::kStruct,
                                 FieldList{Field{1, Type::kList, StringList(chat_mids)},
                                           Field{2, Type::kBool, with_members},
                                           Field{3, Type::kBool, with_invitees}}},
                           Field{2, Type::kI32, int32_t{2}}}));
  return decodeGetChatsResponse(reply.Nested(0));
}

Result<int64_t> GetLastOpRevision(const Client& c) {
  return GetLastOpRevisionContext(c, c.requestContext());
}

Result<int64_t> GetLastOpRevisionContext(const Client& c, const Context& ctx) {
  FV_ASSIGN_OR_RETURN(thrift::Struct reply, c.callTalk(ctx, "getLastOpRevision", {}));
  // The result is a bare integer, so presence is tested separately: a revision of 0 is a valid
  // answer, while a missing one must not be mistaken for it.
  if (!reply.Has(0)) return Error::New("getLastOpRevision returned empty data");
  return reply.I64(0);
}

// The digit in each flag and number parameter is its field number inside the request struct. The
// parameters are not in that order: flag7 directly follows flag3, and swapping these two bools
// would still compile.
Result<MessageBoxesResponse> GetMessageBoxes(const Client& c, std::string_view start_chat_id,
                                             bool flag3, bool flag7, int64_t number4, bool flag5,
                                             int64_t number6) {
  FieldList req;
  // An empty start id leaves field 1 out altogether instead of sending an empty string.
  if (!start_chat_id.empty()) req.push_back(Field{1, Type::kString, std::string(start_chat_id)});
  req.push_back(Field{3, Type::kBool, flag3});
  req.push_back(Field{4, Type::kI32, I32(number4)});
  req.push_back(Field{5, Type::kBool, flag5});
  req.push_back(Field{6, Type::kI32, I32(number6)});
  req.push_back(Field{7, Type::kBool, flag7});
  FV_ASSIGN_OR_RETURN(thrift::Struct reply,
                      c.callTalk(c.requestContext(), "getMessageBoxes",
                                 FieldList{Field{2, Type::kStruct, std::move(req)},
                                           Field{3, Type::kI32, int32_t{2}}}));
  return decodeMessageBoxesResponse(reply.Nested(0));
}

// A count beyond 32 bits wraps in I32, so callers should keep it within that range.
Result<std::vector<Message>> GetRecentMessagesV2(const Client& c, std::string_view chat_id,
                                                 int64_t count) {
  return MessageListReply(c.callTalk(
      c.requestContext(), "getRecentMessagesV2",
      FieldList{Field{2, Type::kString, std::string(chat_id)}, Field{3, Type::kI32, I32(count)}}));
}

// Asks for messages relative to an anchor made of a delivery time and a message id. Both arrive as
// decimal text, the form MessageIDWrapper holds, so the LastDeliveredMessageID of a decoded
// message box can supply them directly.
Result<std::vector<Message>> GetPreviousMessagesV2WithRequest(const Client& c, const Context& ctx,
                                                              std::string_view chat_id,
                                                              std::string_view delivered_time,
                                                              std::string_view message_id,
                                                              int64_t count) {
  // Converted back to 64-bit integers in the order decodeMessageBox reads them: the time in field
  // 1, the id in field 2.
  FieldList anchor{Field{1, Type::kI64, text::ParseDecimalOrZero(delivered_time)},
                   Field{2, Type::kI64, parseInt64String(message_id)}};
  FieldList req{Field{1, Type::kString, std::string(chat_id)},
                Field{2, Type::kStruct, std::move(anchor)}, Field{3, Type::kI32, I32(count)}};
  // Unlike the recent-messages call, this one runs under the caller's context, so the caller can
  // cancel it.
  return MessageListReply(c.callTalk(
      ctx, "getPreviousMessagesV2WithRequest",
      FieldList{Field{2, Type::kStruct, std::move(req)}, Field{3, Type::kI32, int32_t{0}}}));
}

}  // namespace ferrovane::line
