// The account's read side: its calls through call(), its contact cache and member counts.
#include "bridge/account/account.h"
#include "bridge/account/chats.h"
#include "lineproto/line/talk.h"

namespace ferrovane::bridge {

using base::Result;

namespace {

// The read side's calls on the gateway, each through the account's call path.
class AccountReadCalls final : public ReadCalls {
 public:
  // Keeps only a reference, so the account must outlive this object; the methods below create one
  // on the stack for each operation.
  explicit AccountReadCalls(LineAccount& a) : a_(a) {}

  Result<line::ContactsResponse> getContacts(const std::vector<std::string>& mids) override {
    return through([&](line::Client& c) { return line::GetContactsV2(c, mids); });
  }
  Result<line::GetChatsResponse> getChats(const std::vector<std::string>& ids) override {
    // The member lists requested here are what the contact cache counts for the chat list.
    return through([&](line::Client& c) { return line::GetChats(c, ids, true, false); });
  }
  Result<line::MessageBoxesResponse> getMessageBoxes(const std::string& startId) override {
    return through([&](line::Client& c) {
      // Ten pages of this size are just enough for the 1000 chats that ReadSide::ListChats allows.
      return line::GetMessageBoxes(c, startId, true, false, 100, true, 1);
    });
  }
  Result<std::vector<line::Message>> recentMessages(const std::string& chatId,
                                                    int64_t count) override {
    return through([&](line::Client& c) { return line::GetRecentMessagesV2(c, chatId, count); });
  }
  Result<std::vector<line::Message>> previousMessages(const base::Context& ctx,
                                                      const std::string& chatId,
                                                      const std::string& time,
                                                      const std::string& id,
                                                      int64_t count) override {
    // call() takes no context, so ctx is captured and handed to the request itself.
    return through([&](line::Client& c) {
      return line::GetPreviousMessagesV2WithRequest(c, ctx, chatId, time, id, count);
    });
  }
  base::Error sendChatChecked(int64_t reqSeq, const std::string& chatId,
                              const std::string& messageId) override {
    // The number is fixed before call() runs, so a retry after a token refresh sends the same one.
    return a_.call(
        [&](line::Client& c) { return line::SendChatChecked(c, reqSeq, chatId, messageId); });
  }

 private:
  // Carries a typed result through call(), which itself passes on only an error.
  template <class Fn>
  auto through(Fn&& fn) -> decltype(fn(std::declval<line::Client&>())) {
    using R = decltype(fn(std::declval<line::Client&>()));
    std::optional<R> out;
    base::Error err = a_.call([&](line::Client& c) -> base::Error {
      // A retry runs this again and emplace replaces the first outcome: an expired token's error
      // gives way to the second attempt's result.
      out.emplace(fn(c));
      // The error has to be returned as well as stored, because call() decides from it whether to
      // refresh and retry.
      return out->ok() ? base::Error{} : out->error();
    });
    // Checked before out is read: out is still empty if call() fails without having run the
    // lambda.
    if (err) return err;
    return std::move(*out);
  }

  LineAccount& a_;
};

}  // namespace

// Defined ahead of its callers because the auto return type must be deduced before use. The read
// side lives only for this call, so fn must not return anything that refers to it.
template <class Fn>
auto LineAccount::withReadSide(Fn&& fn) {
  AccountReadCalls calls(*this);
  // The initialisers follow the member order of ReadSide. The cache and counts are the account's
  // own and persist between calls.
  ReadSide side{calls,
                contacts,
                memberCount,
                [this](const line::Message& m) { return wire(m); },
                [this] { return nextReqSeq(false); },
                [this](const std::string& line) { warnf("{}", line); }};
  return fn(side);
}

Result<Json> LineAccount::ListChats() {
  FV_ASSIGN_OR_RETURN(std::vector<Chat> chats,
                      withReadSide([](ReadSide& s) { return s.ListChats(); }));
  return toJson(chats);
}

Result<Json> LineAccount::Messages(const base::Context& ctx, const std::string& chatId,
                                   const std::string& beforeId, int64_t beforeAt, int64_t limit) {
  FV_ASSIGN_OR_RETURN(std::vector<Message> msgs, withReadSide([&](ReadSide& s) {
                        return s.Messages(ctx, chatId, beforeId, beforeAt, limit);
                      }));
  return toJson(msgs);
}

base::Error LineAccount::MarkRead(const std::string& chatId, const std::string& messageId) {
  return withReadSide([&](ReadSide& s) { return s.MarkRead(chatId, messageId); });
}

// Needs no ReadSide, only the calls and the shared cache, so names fetched here also serve the
// next chat list.
std::map<std::string, Contact> LineAccount::lookup(const std::vector<std::string>& ids) {
  AccountReadCalls calls(*this);
  return contacts.lookup(ids, calls, [this](const std::string& line) { warnf("{}", line); });
}

// Never returns an error: ids that don't resolve are missing from the array. The order is by id
// and duplicates collapse, so a caller must match entries by "mid", not by position.
Result<Json> LineAccount::lookupContacts(const std::vector<std::string>& mids) {
  return toJson(lookup(mids));
}

}  // namespace ferrovane::bridge
